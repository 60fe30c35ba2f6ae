#!/usr/bin/env python3
"""Checks which layer's headers each source file includes, so the layout keeps its meaning.

The agent and the collector share only common/. Inside the collector every include runs
downward, through these layers from the top:

    collector/main.cpp    the entry point, which puts every layer together
    collector/server/     the edge
    collector/            the endpoints and the settings
    collector/dashboard/  the rendering          collector/store/  the store
    collector/logs/       the logs
    collector/rules/      the rules              collector/http/   the plain request and answer
    common/

Each layer includes only itself and the layers below it that it is allowed: the dashboard and
the store know the rules but not each other, the rules know nothing but themselves and common/,
and the plain request and answer values that the edge and the endpoints share know nothing but
common/. The table is checked too: no two layers may include each other, even by way of others.
"""

import os
import re
import sys

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)

# Each layer (a folder, or one file): the layers its quoted includes may come from. A source
# belongs to the nearest layer that holds it.
ALLOWED = {
    "common": ["common"],
    "agent": ["agent", "common"],
    "collector/main.cpp": ["collector/server", "collector", "collector/dashboard",
                           "collector/store", "collector/logs", "collector/rules",
                           "collector/http", "common"],
    "collector/server": ["collector/server", "collector", "collector/store", "collector/logs",
                         "collector/rules", "collector/http", "common"],
    "collector": ["collector", "collector/dashboard", "collector/store", "collector/logs",
                  "collector/rules", "collector/http", "common"],
    "collector/dashboard": ["collector/dashboard", "collector/rules", "common"],
    "collector/store": ["collector/store", "collector/logs", "collector/rules", "common"],
    "collector/logs": ["collector/logs", "collector/rules", "common"],
    "collector/rules": ["collector/rules", "common"],
    "collector/http": ["collector/http", "common"],
}
# Where an include is looked up from, per program.
SEARCH = {"common": ["common"], "agent": ["agent", "common"], "collector": ["collector", "common"]}
GENERATED = {"build_config.h"}  # made by the build, for the agent


def layer_of(path):
    """The layer a file (relative to the root) belongs to."""
    folder = path
    while folder and folder not in ALLOWED:
        folder = os.path.dirname(folder)
    return folder


def cycle():
    """Layers that may come to include each other, as a chain from one back to itself; or None."""
    def below(layer, chain):
        for lower in ALLOWED[layer]:
            if lower == layer:
                continue
            if lower in chain:
                return chain[chain.index(lower):] + [lower]
            found = below(lower, chain + [lower])
            if found:
                return found
        return None
    for layer in ALLOWED:
        found = below(layer, [layer])
        if found:
            return found
    return None


def main():
    problems = []
    if chain := cycle():
        problems.append("the layers include each other: " + " -> ".join(chain))
    for program in SEARCH:
        for dirpath, _, names in os.walk(os.path.join(ROOT, program)):
            for name in sorted(names):
                if not name.endswith((".h", ".cpp")):
                    continue
                path = os.path.relpath(os.path.join(dirpath, name), ROOT)
                layer = layer_of(path)
                with open(os.path.join(ROOT, path), encoding="utf-8") as source:
                    includes = INCLUDE.findall(source.read())
                for include in includes:
                    if program == "agent" and include in GENERATED:
                        continue
                    found = [os.path.relpath(os.path.join(ROOT, base, include), ROOT)
                             for base in SEARCH[program]
                             if os.path.isfile(os.path.join(ROOT, base, include))]
                    if not found:
                        problems.append(f'{path}: "{include}" is not in {" or ".join(SEARCH[program])}/')
                    elif layer_of(found[0]) not in ALLOWED[layer]:
                        problems.append(f'{path}: "{include}" ({found[0]}, of {layer_of(found[0])}/) '
                                        f'is outside {", ".join(ALLOWED[layer])}')
    for problem in problems:
        print(problem)
    print(f"{len(problems)} out of place")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
