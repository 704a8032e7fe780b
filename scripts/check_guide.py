#!/usr/bin/env python3
"""Checks that every test, example and benchmark the host guide cites exists.

The guide (docs/host-guide.md) ends each group of statements with a line
"Backed by: `A`, `B`, ...". Each name is one of:
  Suite.Test          a GoogleTest test (TEST, TEST_F or TEST_P) under tests/
  path                a file of the tree (an example)
  path:Symbol         a file of the tree that contains Symbol (a benchmark, a Python test)
Prints how many were checked; exits 1 naming every one that is not found.
"""
import glob
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
GUIDE = os.path.join(ROOT, "docs", "host-guide.md")


def gtest_names():
    names = set()
    for path in glob.glob(os.path.join(ROOT, "tests", "**", "*.cpp"), recursive=True):
        with open(path) as f:
            for suite, test in re.findall(r"\bTEST(?:_F|_P)?\(\s*(\w+)\s*,\s*(\w+)\s*\)", f.read()):
                names.add(f"{suite}.{test}")
    return names


def main():
    with open(GUIDE) as f:
        guide = f.read()
    cited = []
    for line in re.findall(r"^Backed by: (.*)$", guide, re.M):
        cited += re.findall(r"`([^`]+)`", line)
    if not cited:
        print("check_guide: the guide cites nothing")
        return 1
    tests = gtest_names()
    missing = []
    for name in cited:
        if ":" in name:
            path, symbol = name.split(":", 1)
            full = os.path.join(ROOT, path)
            if not os.path.isfile(full) or symbol not in open(full).read():
                missing.append(name)
        elif "/" in name:
            if not os.path.isfile(os.path.join(ROOT, name)):
                missing.append(name)
        elif name not in tests:
            missing.append(name)
    for name in missing:
        print(f"check_guide: the guide cites {name}, which does not exist")
    print(f"check_guide: {len(cited) - len(missing)} of {len(cited)} citations found "
          f"({len(set(cited))} distinct)")
    return 1 if missing else 0


if __name__ == "__main__":
    sys.exit(main())
