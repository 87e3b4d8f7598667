#!/usr/bin/env python3
"""Fails on an include that points up or runs in a circle.

Usage: scripts/check-layers.py [FOLDER...] (src/host)

FOLDER/README.md has a table whose rows begin with a folder in backticks
(`./` for FOLDER itself) and end with the folders it may include from, each
of which has its row further down. A file may include from its own folder
and from those; and the units (a header with its source file) must not include
each other in a circle.
"""

import os
import re
import sys
from pathlib import Path

ROW = re.compile(r"^\|\s*`([^`]+)`\s*\|.*\|([^|]*)\|\s*$")
INCLUDE = re.compile(r'^\s*#\s*include\s*["<]([^">]+)[">]', re.M)
SOURCES = (".h", ".hpp", ".c", ".cpp")


def folder_name(name):
    return "." if name in ("./", ".") else name.rstrip("/")


def read_table(root):
    readme = root / "README.md"
    allowed = {}
    for line in readme.read_text().splitlines():
        match = ROW.match(line)
        if match:
            names = re.findall(r"`([^`]+)`", match.group(2))
            allowed[folder_name(match.group(1))] = [folder_name(n) for n in names]
    if not allowed:
        raise SystemExit(f"layers: {readme} has no table of folders")
    return allowed


def find_circle(graph):
    """A list of nodes that runs in a circle, or None."""
    state = {}  # 1: on the path, 2: done
    path = []

    def visit(node):
        state[node] = 1
        path.append(node)
        for target in sorted(graph.get(node, ())):
            if state.get(target) == 1:
                return path[path.index(target):] + [target]
            if target not in state:
                circle = visit(target)
                if circle:
                    return circle
        path.pop()
        state[node] = 2
        return None

    for node in sorted(graph):
        if node not in state:
            circle = visit(node)
            if circle:
                return circle
    return None


def check(root):
    problems = []
    allowed = read_table(root)
    for name, targets in allowed.items():
        for target in targets:
            if target not in allowed:
                problems.append(f"{root}/README.md: {name}/ may include from {target}/, which has no row")
    order = list(allowed)
    for name, targets in allowed.items():
        for target in targets:
            if target in allowed and order.index(target) <= order.index(name):
                problems.append(f"{root}/README.md: {name}/ may include from {target}/, whose row is not below it")

    units = {}  # unit (path without suffix) -> units it includes
    count = 0
    for path in sorted(p for p in root.rglob("*") if p.suffix in SOURCES):
        relative = path.relative_to(root)
        folder = relative.parts[0] if len(relative.parts) > 1 else "."
        if folder not in allowed:
            problems.append(f"{root}/{relative}: its folder {folder}/ has no row in {root}/README.md")
            continue
        unit = relative.with_suffix("").as_posix()
        units.setdefault(unit, set())
        for included in INCLUDE.findall(path.read_text(errors="replace")):
            target = next((c for c in (path.parent / included, root / included) if c.is_file()), None)
            if target is None or not target.resolve().is_relative_to(root.resolve()):
                continue  # a system or another layer's header
            target = target.resolve().relative_to(root.resolve())
            target_folder = target.parts[0] if len(target.parts) > 1 else "."
            count += 1
            if target_folder != folder and target_folder not in allowed[folder]:
                problems.append(f"{root}/{relative}: includes {target} from {target_folder}/, "
                                f"which {folder}/ may not include from")
            target_unit = target.with_suffix("").as_posix()
            if target_unit != unit:
                units[unit].add(target_unit)
    circle = find_circle(units)
    if circle:
        problems.append(f"{root}: units include each other in a circle: {' -> '.join(circle)}")
    return problems, count


def main(argv):
    default = Path(os.path.relpath(Path(__file__).resolve().parent.parent / "src" / "host"))
    folders = [Path(a) for a in argv[1:]] or [default]
    failed = False
    for root in folders:
        problems, count = check(root)
        for problem in problems:
            print(f"layers: {problem}")
        if problems:
            failed = True
        else:
            print(f"layers: {count} includes in {root} point down, none in a circle")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
