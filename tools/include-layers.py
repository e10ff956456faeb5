#!/usr/bin/env python3
"""Lists the folder-to-folder include edges between the engine's folders and reports cycles.

Usage: tools/include-layers.py [root]   (root: the source tree, default the current folder)
Each engine/<folder> is one node (engine/effects/isf counts as engine/effects); an edge a -> b
means some file under engine/a (tests included) includes "engine/b/...". Exits 1 when the graph
has a cycle, printing each strongly connected group of more than one folder.
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"engine/([^/"]+)/')


def folder_edges(root):
    edges = {}
    engine = os.path.join(root, "engine")
    for top in sorted(os.listdir(engine)):
        base = os.path.join(engine, top)
        if not os.path.isdir(base):
            continue
        edges.setdefault(top, {})
        for dirpath, _, files in os.walk(base):
            for name in files:
                if not name.endswith((".h", ".hpp", ".cpp", ".cc", ".inl")):
                    continue
                path = os.path.join(dirpath, name)
                with open(path, encoding="utf-8", errors="replace") as f:
                    for line in f:
                        m = INCLUDE.match(line)
                        if m and m.group(1) != top:
                            edges[top].setdefault(m.group(1), []).append(os.path.relpath(path, root))
    return edges


def strongly_connected(nodes, edges):
    index, low, stack, on_stack, groups, counter = {}, {}, [], set(), [], [0]

    def visit(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on_stack.add(v)
        for w in edges.get(v, {}):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            group = []
            while True:
                w = stack.pop()
                on_stack.discard(w)
                group.append(w)
                if w == v:
                    break
            groups.append(sorted(group))

    for v in nodes:
        if v not in index:
            visit(v)
    return [g for g in groups if len(g) > 1]


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else "."
    edges = folder_edges(root)
    for a in sorted(edges):
        for b in sorted(edges[a]):
            print(f"{a} -> {b} ({len(edges[a][b])} includes)")
    cycles = strongly_connected(sorted(edges), edges)
    for group in cycles:
        print("cycle: " + " <-> ".join(group))
        for a in group:
            for b in group:
                for path in sorted(set(edges[a].get(b, [])))[:5]:
                    print(f"  {a} -> {b}: {path}")
    if not cycles:
        print("no cycles")
    return 1 if cycles else 0


if __name__ == "__main__":
    sys.exit(main())
