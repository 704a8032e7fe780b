#!/usr/bin/env python3
"""The README's code that CI runs or checks.

  readme_blocks.py block NAME     prints the fenced block that follows <!-- ci: NAME -->
  readme_blocks.py check-tutorial checks that the code blocks between
                                  <!-- tutorial: PATH --> and <!-- end of tutorial -->,
                                  joined by blank lines, are the file PATH exactly

The README is the one beside this script's directory, unless README is given with
--readme.
"""
import argparse
import difflib
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FENCE = re.compile(r"^```[a-z]*\n(.*?)^```$", re.S | re.M)


def ci_block(text, name):
    marker = f"<!-- ci: {name} -->"
    at = text.find(marker)
    if at < 0:
        sys.exit(f"readme_blocks: no block named {name}")
    match = FENCE.search(text, at + len(marker))
    if match is None:
        sys.exit(f"readme_blocks: no code block after {marker}")
    return match.group(1)


def check_tutorials(text):
    failures = 0
    sections = re.findall(r"<!-- tutorial: (\S+) -->\n(.*?)<!-- end of tutorial -->", text, re.S)
    if not sections:
        sys.exit("readme_blocks: the README has no tutorial section")
    for path, section in sections:
        shown = "\n\n".join(block.rstrip("\n") for block in FENCE.findall(section)) + "\n"
        with open(os.path.join(ROOT, path)) as f:
            actual = f.read()
        if shown != actual:
            failures += 1
            sys.stdout.writelines(difflib.unified_diff(
                actual.splitlines(True), shown.splitlines(True), path, "README tutorial"))
        else:
            print(f"the tutorial shows {path} whole ({actual.count(chr(10))} lines)")
    return failures == 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--readme", default=os.path.join(ROOT, "README.md"))
    parser.add_argument("command", choices=["block", "check-tutorial"])
    parser.add_argument("name", nargs="?")
    args = parser.parse_args()
    with open(args.readme) as f:
        text = f.read()
    if args.command == "block":
        sys.stdout.write(ci_block(text, args.name))
        return 0
    return 0 if check_tutorials(text) else 1


if __name__ == "__main__":
    sys.exit(main())
