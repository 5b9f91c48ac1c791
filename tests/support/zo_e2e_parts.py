#!/usr/bin/env python3
"""Lists the parts ctest runs end-to-end test files in: one per test class, as
`python3 -m unittest <file>` would load them (every TestCase class the module holds that
has tests, inherited ones included), so the parts together run exactly the file's tests
and ctest can run them side by side.
  usage: python3 zo_e2e_parts.py <tests/e2e/test_x.py>...
Prints one line per part, "<file> <class> <cost>", cost being the source lines of its
tests (the order a fresh tree starts them in, longest first), and "<file> - 0" for a file
that runs whole: one whose module cannot be imported (its import error then shows when
it runs) or that chooses its own tests. One process for all: an interpreter's start is
most of the cost.
"""

import importlib
import inspect
import os
import sys
import unittest


def parts(path):
    directory, name = os.path.split(os.path.abspath(path))
    sys.path.insert(0, directory)
    module = importlib.import_module(os.path.splitext(name)[0])
    if hasattr(module, "load_tests"):
        return None  # a module that chooses its own tests runs whole
    loader = unittest.TestLoader()
    found = []
    for attr in sorted(dir(module)):
        cls = getattr(module, attr)
        if not (isinstance(cls, type) and issubclass(cls, unittest.TestCase)):
            continue
        # The name the module holds it under is the one unittest finds it by.
        if cls.__name__ != attr:
            return None
        names = loader.getTestCaseNames(cls)
        if not names:
            continue
        cost = 0
        for test in names:
            try:
                cost += len(inspect.getsourcelines(getattr(cls, test))[0])
            except (OSError, TypeError):
                cost += 1
        found.append((attr, cost))
    return found


def main():
    for path in sys.argv[1:]:
        name = os.path.splitext(os.path.basename(path))[0]
        try:
            found = parts(path)
        except Exception as exc:  # the whole file then fails with the same error in ctest
            print("zo_e2e_parts: %s: %r" % (path, exc), file=sys.stderr)
            found = None
        for cls, cost in found or [("-", 0)]:
            print("%s %s %d" % (name, cls, cost))
    return 0


if __name__ == "__main__":
    sys.exit(main())
