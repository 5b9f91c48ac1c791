#!/usr/bin/env python3
"""Writes an error-code header from a TSV of codes and a header template.

The TSV is the single source of the codes; the header is generated once, checked
into the tree, and regenerated whenever the TSV or the template changes:

    python3 scripts/gen_error_tables.py TEMPLATE TSV OUTPUT          # (re)write OUTPUT
    python3 scripts/gen_error_tables.py --check TEMPLATE TSV OUTPUT  # exit 1 if OUTPUT is stale

Further TEMPLATE OUTPUT pairs after the first split one TSV over several headers
(codes that many files need apart from tables that few do).

TSV: UTF-8, tab-separated, no quoting, first line names the columns. Required
columns: table, enum, code, name, english, simplified, traditional; any further
column is carried along and can be emitted by a ROWS placeholder. One line per
code:
  table   the table the row belongs to, or "-" for an enumerator without a row
  enum    the enumeration the enumerator belongs to, or "-" for a row without one
  code    the value (signed 32-bit decimal)
  name    the enumerator, or "-" when enum is "-"
  english, simplified, traditional   the three texts (required for table rows;
          kept byte for byte, leading, doubled and trailing blanks included)
Enumerators are emitted in file order per enumeration, rows in file order per
table. Two enumerators may share a value (aliases); within one table a code
occurs once.

Template placeholders (each enumeration and each table of the TSV must be used, by one
of the templates):
  @GENERATED@                   a line naming the generator and the TSV
  @ENUMERATORS <Enum>@          (alone on its line) "    NAME = value," lines
  @ROWS <Table>[ <columns>]@    (alone on its line) "    {a, b, ...}," lines;
                                columns default to code,english,simplified,traditional.
                                code is emitted as a number, english/simplified/
                                traditional and any column written as "col" as
                                string literals, other columns as they stand (an
                                identifier or a number); a row whose unquoted
                                extra column is empty is left out of that list.
  @COUNT <Table>@               (anywhere) the table's row count
"""

import argparse
import csv
import os
import re
import sys

REQUIRED = ["table", "enum", "code", "name", "english", "simplified", "traditional"]
TEXT_COLUMNS = {"english", "simplified", "traditional"}
DEFAULT_ROW_COLUMNS = ["code", "english", "simplified", "traditional"]
IDENT = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*$")
RAW_VALUE = re.compile(r"^(?:[A-Za-z_][A-Za-z0-9_]*|-?[0-9]+)$")
LINE_PLACEHOLDER = re.compile(r"^\s*@(ENUMERATORS|ROWS) ([A-Za-z_][A-Za-z0-9_]*)(?: ([^@]+))?@\s*$")
INLINE_PLACEHOLDER = re.compile(r"@(COUNT) ([A-Za-z_][A-Za-z0-9_]*)@|@GENERATED@")
INT32_MIN, INT32_MAX = -(2 ** 31), 2 ** 31 - 1


class TableError(Exception):
    pass


def read_tsv(path):
    """Returns (columns, records); each record is a dict plus its line number."""
    with open(path, encoding="utf-8", newline="") as f:
        reader = csv.reader(f, delimiter="\t", quoting=csv.QUOTE_NONE, strict=True)
        rows = list(reader)
    if not rows:
        raise TableError(f"{path}: empty")
    columns = rows[0]
    missing = [c for c in REQUIRED if c not in columns]
    if missing:
        raise TableError(f"{path}:1: missing columns {', '.join(missing)}")
    if len(set(columns)) != len(columns):
        raise TableError(f"{path}:1: a column is named twice")
    records = []
    for number, row in enumerate(rows[1:], start=2):
        if len(row) != len(columns):
            raise TableError(f"{path}:{number}: {len(row)} fields, expected {len(columns)}")
        record = dict(zip(columns, row))
        record["_line"] = number
        records.append(record)
    return columns, records


def validate(path, records):
    """Checks the records and returns (enums, tables): name -> list of records."""
    enums, tables = {}, {}
    names = set()
    codes_per_table = {}
    for r in records:
        where = f"{path}:{r['_line']}"
        try:
            code = int(r["code"], 10)
        except ValueError:
            raise TableError(f"{where}: code {r['code']!r} is not a decimal number")
        if not INT32_MIN <= code <= INT32_MAX or str(code) != r["code"]:
            raise TableError(f"{where}: code {r['code']!r} is not a canonical signed 32-bit value")
        r["_code"] = code
        for text in (r[c] for c in r if not c.startswith("_")):
            if any(ord(ch) < 0x20 for ch in text):
                raise TableError(f"{where}: control character in a field")
        if r["table"] == "-" and r["enum"] == "-":
            raise TableError(f"{where}: neither a table row nor an enumerator")
        if (r["enum"] == "-") != (r["name"] == "-"):
            raise TableError(f"{where}: enum and name must both be given or both be '-'")
        if r["enum"] != "-":
            for ident in (r["enum"], r["name"]):
                if not IDENT.match(ident):
                    raise TableError(f"{where}: {ident!r} is not an identifier")
            if r["name"] in names:
                raise TableError(f"{where}: enumerator {r['name']} defined twice")
            names.add(r["name"])
            enums.setdefault(r["enum"], []).append(r)
        if r["table"] != "-":
            if not IDENT.match(r["table"]):
                raise TableError(f"{where}: {r['table']!r} is not an identifier")
            seen = codes_per_table.setdefault(r["table"], set())
            if code in seen:
                raise TableError(f"{where}: code {code} occurs twice in {r['table']}")
            seen.add(code)
            for c in TEXT_COLUMNS:
                if r[c] == "":
                    raise TableError(f"{where}: table row without {c} text")
            tables.setdefault(r["table"], []).append(r)
    clash = names & (set(enums) | set(tables))
    if clash:
        raise TableError(f"{path}: names used both as enumerator and as type/table: {sorted(clash)}")
    return enums, tables


def c_string(text):
    out = ['"']
    for ch in text:
        if ch in '"\\':
            out.append("\\" + ch)
        else:
            out.append(ch)
    out.append('"')
    return "".join(out)


def render_rows(table, rows, spec, columns, where):
    fields = [f.strip() for f in spec.split(",")] if spec else DEFAULT_ROW_COLUMNS
    plan = []
    for f in fields:
        quoted = len(f) > 2 and f[0] == '"' and f[-1] == '"'
        name = f[1:-1] if quoted else f
        if name not in columns:
            raise TableError(f"{where}: unknown column {name!r} for {table}")
        if name == "code":
            plan.append(("code", name))
        elif quoted or name in TEXT_COLUMNS:
            plan.append(("string", name))
        else:
            plan.append(("raw", name))
    lines = []
    for r in rows:
        values = []
        for kind, name in plan:
            if kind == "code":
                values.append(str(r["_code"]))
            elif kind == "string":
                values.append(c_string(r[name]))
            else:
                if r[name] == "":
                    values = None
                    break
                if not RAW_VALUE.match(r[name]):
                    raise TableError(f"line {r['_line']}: {name} {r[name]!r} is neither identifier nor number")
                values.append(r[name])
        if values is not None:
            lines.append("    {" + ", ".join(values) + "},")
    return lines


def render(template_path, columns, enums, tables, note, used_enums, used_tables):
    with open(template_path, encoding="utf-8") as f:
        template = f.read().split("\n")
    out = []
    for number, line in enumerate(template, start=1):
        where = f"{template_path}:{number}"
        m = LINE_PLACEHOLDER.match(line)
        if m:
            kind, name, spec = m.groups()
            if kind == "ENUMERATORS":
                if name not in enums:
                    raise TableError(f"{where}: no enumeration {name} in the TSV")
                used_enums.add(name)
                out.extend(f"    {r['name']} = {r['_code']}," for r in enums[name])
            else:
                if name not in tables:
                    raise TableError(f"{where}: no table {name} in the TSV")
                used_tables.add(name)
                out.extend(render_rows(name, tables[name], spec, columns, where))
            continue

        def inline(match):
            if match.group(0) == "@GENERATED@":
                return note
            table = match.group(2)
            if table not in tables:
                raise TableError(f"{where}: no table {table} in the TSV")
            return str(len(tables[table]))

        line = INLINE_PLACEHOLDER.sub(inline, line)
        if re.search(r"@[A-Z]+[ @]", line):
            raise TableError(f"{where}: unknown placeholder in {line.strip()!r}")
        out.append(line)
    return "\n".join(out)


def generate(template_paths, tsv_path):
    """The text of each template, in order."""
    columns, records = read_tsv(tsv_path)
    enums, tables = validate(tsv_path, records)
    used_enums, used_tables = set(), set()
    note = (f"Generated by scripts/{os.path.basename(__file__)} from "
            f"{os.path.basename(tsv_path)}; edit the TSV, not this file.")
    texts = [render(path, columns, enums, tables, note, used_enums, used_tables)
             for path in template_paths]
    unused = sorted(set(enums) - used_enums) + sorted(set(tables) - used_tables)
    if unused:
        raise TableError(f"{', '.join(template_paths)}: not emitted: {', '.join(unused)}")
    return texts


def main(argv):
    parser = argparse.ArgumentParser(description="Generate error-code headers from a TSV.")
    parser.add_argument("--check", action="store_true", help="only report whether OUTPUTs are current")
    parser.add_argument("template")
    parser.add_argument("tsv")
    parser.add_argument("output")
    parser.add_argument("more", nargs="*", metavar="TEMPLATE OUTPUT",
                        help="further templates of the same TSV, each with its output")
    args = parser.parse_args(argv)
    if len(args.more) % 2:
        parser.error("every further TEMPLATE needs its OUTPUT")
    templates = [args.template] + args.more[0::2]
    outputs = [args.output] + args.more[1::2]
    try:
        texts = generate(templates, args.tsv)
    except (TableError, OSError, csv.Error) as e:
        print(f"gen_error_tables: {e}", file=sys.stderr)
        return 2
    stale = False
    for output, text in zip(outputs, texts):
        current = None
        if os.path.exists(output):
            with open(output, encoding="utf-8") as f:
                current = f.read()
        if current == text:
            continue
        if args.check:
            print(f"gen_error_tables: {output} is stale; regenerate it", file=sys.stderr)
            stale = True
        else:
            with open(output, "w", encoding="utf-8") as f:
                f.write(text)
    return 1 if stale else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
