#!/usr/bin/env python3
"""Fails when a source file includes a header across the module rules.

Modules, lowest first: base; slogger, rpc and inspector (each on base only);
the supervisor program on top. Inside inspector/, the folders stand in layers
(INSPECTOR_LAYERS): a folder, its tests included, includes only the folders on
the layers below it, never one beside or above it; outside the module every
folder counts as inspector. Inside supervisor/, the shared units at the top
level are used by session/, job/ and packagescan/; session/ may call into
packagescan/ (the audit runs around the session); job/ and packagescan/ never
include each other. Only tests include tests/ and rpc/testing/. The fuzz
targets (fuzz/) may include any module's headers, and nothing includes them.
The program tests (tests/) may include every module and the test helpers;
the benchmarks (bench/) every module but no test helper. Inside base/, the
files include each other one way: no cycle, counting a .cc with its .h.

Every folder that holds sources has a row here: one that has none (a new
module, a new folder of the inspector or of the program) is refused until its
rules are written down, instead of being passed unchecked.

Usage: check_includes.py [ROOT]   (default: the repository this file is in)
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')

# The inspector's folders, lowest layer first; folders on one layer do not
# include each other.
INSPECTOR_LAYERS = [
    ["inspector/pkgaudit"],
    ["inspector/utils", "inspector/models", "inspector/config"],
    ["inspector/pet"],
    ["inspector/discovery"],
]

# Unit -> the units its non-test code may include (itself is always allowed).
ALLOWED = {
    "base": set(),
    "slogger": {"base"},
    "rpc": {"base"},
    "supervisor": {"base", "slogger", "rpc", "inspector",
                   "supervisor/session", "supervisor/job", "supervisor/packagescan"},
    "supervisor/session": {"base", "slogger", "rpc", "inspector", "supervisor", "supervisor/packagescan"},
    "supervisor/job": {"base", "slogger", "rpc", "inspector", "supervisor"},
    "supervisor/packagescan": {"base", "slogger", "rpc", "inspector", "supervisor"},
}
_below = {"base"}
for _layer in INSPECTOR_LAYERS:
    for _unit in _layer:
        ALLOWED[_unit] = set(_below)
    _below |= set(_layer)
# The module's root (the tests across its layers) stands on all of them.
ALLOWED["inspector"] = set(_below)
TEST_ONLY = {"tests", "rpc/testing"}
_modules = set(ALLOWED)
# The fuzz targets drive the readers of every module.
ALLOWED["fuzz"] = set(_modules)
# The benchmarks drive every module the way the program does.
ALLOWED["bench"] = set(_modules)
# The program tests drive the built program and every module, with the
# shared test helpers.
ALLOWED["tests"] = _modules | TEST_ONLY
# The scripts' helper programs stand alone: they include no module.
ALLOWED["scripts"] = set()
# Units that no other folder includes.
NEVER_INCLUDED = {"fuzz", "scripts"}


def unit_of(path):
    parts = path.split("/")
    if parts[0] == "supervisor" and len(parts) > 2:
        return "supervisor/" + parts[1]
    if parts[0] == "rpc" and len(parts) > 2 and parts[1] == "testing":
        return "rpc/testing"
    if parts[0] == "inspector" and len(parts) > 2:
        return "inspector/" + parts[1]
    return parts[0]


def base_cycles(edges):
    """The cycles among base's files: each as a sorted list of its nodes."""
    index, low, stack, on_stack, found = {}, {}, [], set(), []

    def visit(v):
        index[v] = low[v] = len(index)
        stack.append(v)
        on_stack.add(v)
        for w in sorted(edges.get(v, ())):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            component = []
            while True:
                w = stack.pop()
                on_stack.discard(w)
                component.append(w)
                if w == v:
                    break
            if len(component) > 1 or v in edges.get(v, ()):
                found.append(sorted(component))

    for v in sorted(edges):
        if v not in index:
            visit(v)
    return found


def check(root):
    problems = []
    base_edges = {}  # base's own files: node (path without suffix) -> nodes it includes
    for dirpath, dirnames, filenames in os.walk(root):
        rel_dir = os.path.relpath(dirpath, root)
        top = rel_dir.split("/")[0]
        if rel_dir != "." and (top.startswith(".") or top.startswith("build")):
            dirnames[:] = []
            continue
        for name in sorted(filenames):
            if not name.endswith((".h", ".cc", ".inc", ".h.in")):
                continue
            rel = os.path.normpath(os.path.join(rel_dir, name))
            unit = unit_of(rel)
            is_test = name.endswith("_test.cc") or unit in TEST_ONLY
            own = "rpc" if unit == "rpc/testing" else unit
            if rel_dir == ".":
                problems.append(f"{rel}: a source file belongs in a module's folder")
                continue
            if own not in ALLOWED:
                if own.startswith("inspector/"):
                    problems.append(f"{rel}: {own}/ stands on no layer of INSPECTOR_LAYERS")
                else:
                    problems.append(f"{rel}: {own}/ has no row in ALLOWED")
                continue
            with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
                for lineno, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if not m or "/" not in m.group(1):
                        continue
                    target = unit_of(m.group(1))
                    if unit == "base" and target == "base" and not is_test:
                        node, included = os.path.splitext(rel)[0], os.path.splitext(m.group(1))[0]
                        if included != node:
                            base_edges.setdefault(node, set()).add(included)
                    if target.startswith("inspector/") and not own.startswith("inspector"):
                        target = "inspector"
                    if target == unit or target == own:
                        continue
                    if target in NEVER_INCLUDED:
                        problems.append(f"{rel}:{lineno}: nothing outside {target}/ includes {m.group(1)}")
                        continue
                    if target in TEST_ONLY:
                        if not is_test:
                            problems.append(f"{rel}:{lineno}: only tests include {m.group(1)}")
                        continue
                    if target not in ALLOWED[own] and not (own.startswith("supervisor/") and target == "supervisor/" + own):
                        problems.append(f"{rel}:{lineno}: {own} may not include {m.group(1)}")
    for cycle in base_cycles(base_edges):
        problems.append("base files include each other in a cycle: " + ", ".join(cycle))
    return problems


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    problems = check(root)
    for p in problems:
        print(p, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
