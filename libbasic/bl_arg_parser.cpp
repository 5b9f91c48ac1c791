/*
 * Turns command line words into records of an option code and an argument, driven by a table that
 * ends at code 0. The constructor walks the words and hands each option word to the short or long
 * parser, which appends records to data and moves argind past what it used. The first failure
 * fills error_ and ends the walk, and the constructors then empty data, so a caller never sees an
 * error together with partial records.
 */
#include "bl_arg_parser.h"

#include <cstring>

namespace bl {

// With in_order, operands keep their place among the options; otherwise they are held back and
// follow them, so "a -v b" gives -v, a, b.
BlArgParser::BlArgParser(int argc, const char* const argv[], const Option options[],
                         bool in_order) {
  if (argc < 2 || argv == nullptr || options == nullptr) return;

  std::vector<const char*> operands;
  int argind = 1;
  while (argind < argc) {
    const char* word = argv[argind];
    // A lone "-" is not an option and is kept as an operand.
    if (word[0] == '-' && word[1] != '\0') {
      if (std::strcmp(word, "--") == 0) {
        ++argind;  // the rest are operands
        break;
      }
      const char* next = argind + 1 < argc ? argv[argind + 1] : nullptr;
      bool ok = word[1] == '-' ? parse_long_option(word, next, options, argind)
                               : parse_short_option(word, next, options, argind);
      if (!ok) break;
    } else {
      if (in_order) {
        data.emplace_back(0);
        data.back().argument = word;
      } else {
        operands.push_back(word);
      }
      ++argind;
    }
  }

  if (!error_.empty()) {
    data.clear();
    return;
  }
  for (const char* operand : operands) {
    data.emplace_back(0);
    data.back().argument = operand;
  }
  for (; argind < argc; ++argind) {
    data.emplace_back(0);
    data.back().argument = argv[argind];
  }
}

BlArgParser::BlArgParser(const char* opt, const char* arg, const Option options[]) {
  if (opt == nullptr || opt[0] == '\0' || options == nullptr) return;
  if (opt[0] == '-' && opt[1] != '\0') {
    // The parsers need an index to advance, but here it is dropped, so the caller is not told
    // whether arg was used.
    int argind = 1;
    if (opt[1] != '-') {
      parse_short_option(opt, arg, options, argind);
    } else if (opt[2] != '\0') {
      parse_long_option(opt, arg, options, argind);
    }
    if (!error_.empty()) data.clear();
    return;
  }
  data.emplace_back(0);
  data.back().argument = opt;
}

bool BlArgParser::parse_short_option(const char* opt, const char* arg, const Option options[],
                                     int& argind) {
  const char* p = opt + 1;
  while (true) {
    // Unsigned, so that a byte above 127 is compared as a positive code.
    const unsigned char c = static_cast<unsigned char>(*p);
    const Option* found = nullptr;
    for (const Option* o = options; o->code != 0; ++o) {
      if (o->code == c) {
        found = o;
        break;
      }
    }
    if (found == nullptr) {
      error_ = std::string("invalid option -- ") + static_cast<char>(c);
      return false;
    }
    data.emplace_back(found->code);
    ++p;
    // argind moves once the word is used up: "-o file" steps here and again for the argument, two
    // in all, while "-ofile" steps only once, at the attached argument.
    if (*p == '\0') ++argind;

    if ((found->has_arg == yes || found->has_arg == maybe) && *p != '\0') {
      data.back().argument = p;
      ++argind;
      return true;
    }
    // A maybe option does not take the next word; only attached text can become its argument.
    if (found->has_arg == yes) {
      if (arg == nullptr || arg[0] == '\0') {
        error_ = std::string("option requires an argument -- ") + static_cast<char>(c);
        return false;
      }
      data.back().argument = arg;
      ++argind;
      return true;
    }
    if (*p == '\0') return true;
  }
}

bool BlArgParser::parse_long_option(const char* opt, const char* arg, const Option options[],
                                    int& argind) {
  const char* name = opt + 2;
  const char* eq = std::strchr(name, '=');
  const size_t name_len = eq != nullptr ? static_cast<size_t>(eq - name) : std::strlen(name);

  const Option* match = nullptr;
  bool ambiguous = false;
  for (const Option* o = options; o->code != 0; ++o) {
    if (o->name == nullptr || std::strncmp(o->name, name, name_len) != 0) continue;
    if (std::strlen(o->name) == name_len) {  // exact match wins outright
      match = o;
      ambiguous = false;
      break;
    }
    // Two names sharing the typed prefix clash only if their entries differ in code or has_arg, so
    // aliases of one option can still be shortened.
    if (match == nullptr) {
      match = o;
    } else if (match->code != o->code || match->has_arg != o->has_arg) {
      ambiguous = true;
    }
  }
  if (ambiguous) {
    error_ = std::string("option '") + opt + "' is ambiguous";
    return false;
  }
  if (match == nullptr) {
    error_ = std::string("unrecognized option '") + opt + "'";
    return false;
  }

  ++argind;
  data.emplace_back(match->code);
  const std::string full_name = match->name;
  if (eq != nullptr) {
    const char* value = eq + 1;
    if (match->has_arg == no) {
      error_ = "option '--" + full_name + "' doesn't allow an argument";
    } else if (match->has_arg == maybe) {
      data.back().argument = value;
    } else if (value[0] != '\0') {
      data.back().argument = value;
    } else {
      error_ = "option '--" + full_name + "' requires an argument";
    }
  } else if (match->has_arg == yes) {
    if (arg != nullptr && arg[0] != '\0') {
      data.back().argument = arg;
      ++argind;
    } else {
      error_ = "option '--" + full_name + "' requires an argument";
    }
  }
  // The record was added before its argument was checked, so after a false return it stays in data
  // until the constructor clears it.
  return error_.empty();
}

}  // namespace bl
