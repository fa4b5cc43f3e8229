#!/usr/bin/env python3
"""Fails when a module includes a module above it: dependencies run one way, from main down to
base. Each module may include its own headers and those of the modules listed before it."""

import pathlib
import re
import sys

# Lowest first.
LAYERS = ["base", "html", "logger", "lookup", "local_response", "reader_inspector", "dir_to_zip",
          "main"]
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"/]+)/', re.M)


def main():
    src = pathlib.Path(__file__).resolve().parent.parent / "src"
    rank = {name: i for i, name in enumerate(LAYERS)}
    problems = []
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".cpp", ".hpp"):
            continue
        module = path.relative_to(src).parts[0]
        if module not in rank:
            problems.append("%s: module %s is not in the layer list" % (path, module))
            continue
        for used in INCLUDE.findall(path.read_text(errors="replace")):
            if used not in rank:
                problems.append("%s: includes unknown module %s" % (path, used))
            elif rank[used] > rank[module]:
                problems.append("%s: %s includes %s, which stands above it" % (path, module, used))
    for p in problems:
        print(p, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
