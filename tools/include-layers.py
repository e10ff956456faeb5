#!/usr/bin/env python3
"""Lists the include edges between the engine's folders and reports cycles.

Usage: tools/include-layers.py [root]   (root: the source tree, default the current folder)

Each engine/<folder> is one node (engine/effects/isf counts as engine/effects). An edge a -> b
means some file under engine/a includes "engine/b/...". Edges from the libraries' own files and
edges that only tests add (files under a tests/ folder) are listed apart. Exits 1 when the
libraries' graph has a cycle; a cycle that tests alone add is reported too.
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"engine/([^/"]+)/')
SOURCES = (".h", ".hpp", ".cpp", ".cc", ".inl")


def folder_edges(root):
    """{folder: {included folder: [(path, is_test)]}} for every engine folder."""
    edges = {}
    engine = os.path.join(root, "engine")
    for top in sorted(os.listdir(engine)):
        base = os.path.join(engine, top)
        if not os.path.isdir(base):
            continue
        edges.setdefault(top, {})
        for dirpath, _, files in os.walk(base):
            is_test = "tests" in os.path.relpath(dirpath, base).split(os.sep)
            for name in files:
                if not name.endswith(SOURCES):
                    continue
                path = os.path.join(dirpath, name)
                with open(path, encoding="utf-8", errors="replace") as f:
                    for line in f:
                        m = INCLUDE.match(line)
                        if m and m.group(1) != top:
                            edges[top].setdefault(m.group(1), []).append((os.path.relpath(path, root), is_test))
    return edges


def graph(edges, with_tests):
    return {a: {b for b, uses in to.items() if with_tests or any(not t for _, t in uses)} for a, to in edges.items()}


def cycles(g):
    """Strongly connected groups of more than one folder (Tarjan)."""
    index, low, stack, on_stack, groups = {}, {}, [], set(), []

    def visit(v):
        index[v] = low[v] = len(index)
        stack.append(v)
        on_stack.add(v)
        for w in sorted(g.get(v, ())):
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

    for v in sorted(g):
        if v not in index:
            visit(v)
    return [grp for grp in groups if len(grp) > 1]


def report(title, groups, edges, with_tests):
    for group in groups:
        print(f"{title}: " + " <-> ".join(group))
        for a in group:
            for b in group:
                paths = sorted({p for p, t in edges[a].get(b, []) if with_tests or not t})
                for path in paths[:5]:
                    print(f"  {a} -> {b}: {path}")


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else "."
    edges = folder_edges(root)
    print("library edges:")
    for a in sorted(edges):
        for b in sorted(edges[a]):
            n = sum(1 for _, t in edges[a][b] if not t)
            if n:
                print(f"  {a} -> {b} ({n} includes)")
    print("edges only tests add:")
    for a in sorted(edges):
        for b in sorted(edges[a]):
            if all(t for _, t in edges[a][b]):
                print(f"  {a} -> {b} ({len(edges[a][b])} includes)")
    library = cycles(graph(edges, False))
    with_tests = [g for g in cycles(graph(edges, True)) if g not in library]
    report("cycle", library, edges, False)
    report("cycle with tests", with_tests, edges, True)
    if not library:
        print("no cycles between the libraries" + ("" if with_tests else ", none with tests either"))
    return 1 if library else 0


if __name__ == "__main__":
    sys.exit(main())
