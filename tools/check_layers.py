#!/usr/bin/env python3
"""Fails when the include graph of src/ has a cycle.

Each folder under src/ (net/platform, db/engine and server/host count as
folders of their own) is a layer and a CMake library; a file that includes a
header of another folder makes its folder depend on that one. The layers must
form a graph without cycles, so that every library links only the ones below
it. Prints the cycle it finds, or one line with the number of layers."""
import os
import re
import sys

root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src")
include = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def folder_of(path):
    return os.path.dirname(path) or "."


edges = {}
for base, _, files in os.walk(root):
    for name in files:
        if not name.endswith((".h", ".cc")):
            continue
        full = os.path.join(base, name)
        source = os.path.relpath(full, root)
        with open(full, encoding="utf-8", errors="replace") as f:
            text = f.read()
        here = folder_of(source)
        for target in include.findall(text):
            if not os.path.exists(os.path.join(root, target)):
                continue  # a header of the same folder named relatively, or a system one
            there = folder_of(target)
            if there != here:
                edges.setdefault(here, {}).setdefault(there, f"{source} includes {target}")
        edges.setdefault(here, {})

state = {}
stack = []


def visit(node):
    state[node] = "open"
    stack.append(node)
    for nxt in sorted(edges.get(node, {})):
        if state.get(nxt) == "open":
            cycle = stack[stack.index(nxt):] + [nxt]
            print("include cycle between layers: " + " -> ".join(cycle))
            for a, b in zip(cycle, cycle[1:]):
                print("  " + edges[a][b])
            sys.exit(1)
        if nxt not in state:
            visit(nxt)
    stack.pop()
    state[node] = "done"


for node in sorted(edges):
    if node not in state:
        visit(node)
print(f"include graph of src/: {len(edges)} layers, no cycle")
