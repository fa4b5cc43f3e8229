#!/usr/bin/env python3
"""Fails when a module includes a module above it: dependencies run one way, from main down to
base. Each module may include its own headers and those of the modules listed before it. A folder
named in INNER_LAYERS is a layer under the rest of its module: its files include nothing else of
the module."""

import pathlib
import re
import sys

# Lowest first.
LAYERS = ["base", "html", "logger", "lookup", "local_response", "reader_inspector", "dir_to_zip",
          "main"]
# The connection code takes its request handler, so it needs nothing of the dispatcher, the
# listeners or the start-up.
INNER_LAYERS = ["main/connection"]
INCLUDE = re.compile(r'^\s*#\s*include\s+"(([^"/]+)/[^"]*)"', re.M)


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
        folder = path.relative_to(src).parent.as_posix() + "/"
        inner = next((f for f in INNER_LAYERS if folder.startswith(f + "/")), None)
        for header, used in INCLUDE.findall(path.read_text(errors="replace")):
            if inner and used == module and not header.startswith(inner + "/"):
                problems.append("%s: %s includes %s, which stands above it" % (path, inner, header))
            elif used not in rank:
                problems.append("%s: includes unknown module %s" % (path, used))
            elif rank[used] > rank[module]:
                problems.append("%s: %s includes %s, which stands above it" % (path, module, used))
    for p in problems:
        print(p, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
