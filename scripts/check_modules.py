#!/usr/bin/env python3
"""Fails when a module includes a module above it: dependencies run one way, from main down to
base. Each module may include its own headers and those of the modules listed before it. A folder
named in INNER_LAYERS is a layer under the rest of its module: its files include nothing else of
the module.

Fails too on a circle of includes between files, inside a module or across: a header and its
source are one unit, named by their path below src/ without the suffix (main/dispatch), and no
unit may come back to itself through the units it includes."""

import collections
import pathlib
import re
import sys

# Lowest first.
LAYERS = ["base", "html", "logger", "lookup", "local_response", "reader_inspector", "dir_to_zip",
          "main"]
# The connection code takes its request handler, so it needs nothing of the dispatcher, the
# listeners or the start-up.
INNER_LAYERS = ["main/connection"]
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def module_problems(src, files):
    rank = {name: i for i, name in enumerate(LAYERS)}
    problems = []
    for path, includes in files.items():
        module = path.relative_to(src).parts[0]
        if module not in rank:
            problems.append("%s: module %s is not in the layer list" % (path, module))
            continue
        folder = path.relative_to(src).parent.as_posix() + "/"
        inner = next((f for f in INNER_LAYERS if folder.startswith(f + "/")), None)
        for included in includes:
            if "/" not in included:
                continue
            used = included.split("/")[0]
            if inner and used == module and not included.startswith(inner + "/"):
                problems.append("%s: %s includes %s, which stands above it" % (path, inner, included))
            elif used not in rank:
                problems.append("%s: includes unknown module %s" % (path, used))
            elif rank[used] > rank[module]:
                problems.append("%s: %s includes %s, which stands above it" % (path, module, used))
    return problems


def unit_of(name):
    """The unit of a file named by its path below src/: the path without its suffix."""
    return str(pathlib.PurePosixPath(name).with_suffix(""))


def strongly_connected(graph):
    """The strongly connected parts of `graph` (unit -> set of units), each a sorted list, found
    by Tarjan's method without recursion, so that no depth of includes can overflow a stack."""
    index, low, on_stack, stack, parts = {}, {}, set(), [], []
    for root in sorted(graph):
        if root in index:
            continue
        work = [(root, iter(sorted(graph[root])))]
        index[root] = low[root] = len(index)
        stack.append(root)
        on_stack.add(root)
        while work:
            node, edges = work[-1]
            advanced = False
            for nxt in edges:
                if nxt not in index:
                    index[nxt] = low[nxt] = len(index)
                    stack.append(nxt)
                    on_stack.add(nxt)
                    work.append((nxt, iter(sorted(graph[nxt]))))
                    advanced = True
                    break
                if nxt in on_stack:
                    low[node] = min(low[node], index[nxt])
            if advanced:
                continue
            work.pop()
            if work:
                parent = work[-1][0]
                low[parent] = min(low[parent], low[node])
            if low[node] == index[node]:
                part = []
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    part.append(member)
                    if member == node:
                        break
                parts.append(sorted(part))
    return parts


def shortest_circle(graph, part):
    """A shortest circle inside `part` through its first unit: [a, b, ..., a]."""
    start, members = part[0], set(part)
    came_from = {start: None}
    queue = collections.deque([start])
    while queue:
        node = queue.popleft()
        for nxt in sorted(graph[node] & members):
            if nxt == start:
                circle = [start]
                while node is not None:
                    circle.append(node)
                    node = came_from[node]
                return circle[::-1]
            if nxt not in came_from:
                came_from[nxt] = node
                queue.append(nxt)
    raise AssertionError("a strongly connected part of two units or more has a circle")


def circle_problems(src, files):
    graph = collections.defaultdict(set)
    # Where each unit includes each other one, to name the lines that make a circle.
    where = collections.defaultdict(list)
    for path, includes in files.items():
        unit = unit_of(path.relative_to(src).as_posix())
        graph.setdefault(unit, set())
        for included in includes:
            used = unit_of(included)
            if used == unit or not (src / included).is_file():
                continue
            graph[unit].add(used)
            where[(unit, used)].append("src/%s includes %s" % (path.relative_to(src).as_posix(),
                                                             included))
    problems = []
    for part in strongly_connected(graph):
        if len(part) < 2:
            continue
        circle = shortest_circle(graph, part)
        lines = ["include circle: " + " -> ".join(circle)]
        for unit, used in zip(circle, circle[1:]):
            lines += ["    " + w for w in where[(unit, used)]]
        others = [unit for unit in part if unit not in circle]
        if others:
            lines.append("    and in circles with these: " + ", ".join(others))
        problems.append("\n".join(lines))
    return problems


def main():
    src = pathlib.Path(__file__).resolve().parent.parent / "src"
    files = {}
    for path in sorted(src.rglob("*")):
        if path.suffix in (".cpp", ".hpp"):
            files[path] = INCLUDE.findall(path.read_text(errors="replace"))
    problems = module_problems(src, files) + circle_problems(src, files)
    for p in problems:
        print(p, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
