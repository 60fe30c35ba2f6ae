#!/usr/bin/env python3
"""Checks which folder's headers each source file includes, so the layout keeps its meaning.

The agent and the collector share only common/; inside the collector, the rules know nothing
but themselves and common/, and the dashboard's rendering and the store know the rules but
not the edge, the endpoints or each other (the store may write to the logs).
"""

import os
import re
import sys

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)

# Each folder of sources: the folders (relative to the root) its quoted includes may come from.
ALLOWED = {
    "common": ["common"],
    "agent": ["agent", "common"],
    "collector": ["collector", "common"],
    "collector/rules": ["collector/rules", "common"],
    "collector/dashboard": ["collector/dashboard", "collector/rules", "common"],
    "collector/store": ["collector/store", "collector/rules", "collector/logs", "common"],
    "collector/logs": ["collector/logs", "collector/rules", "common"],
}
# Where an include is looked up from, per program.
SEARCH = {"common": ["common"], "agent": ["agent", "common"], "collector": ["collector", "common"]}
GENERATED = {"build_config.h"}  # made by the build, for the agent


def rule_for(path):
    folder = os.path.dirname(path)
    while folder and folder not in ALLOWED:
        folder = os.path.dirname(folder)
    return folder


def main():
    problems = []
    for program in SEARCH:
        for dirpath, _, names in os.walk(os.path.join(ROOT, program)):
            for name in sorted(names):
                if not name.endswith((".h", ".cpp")):
                    continue
                path = os.path.relpath(os.path.join(dirpath, name), ROOT)
                allowed = ALLOWED[rule_for(path)]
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
                    elif not any(found[0].startswith(a + "/") for a in allowed):
                        problems.append(f'{path}: "{include}" ({found[0]}) is outside {", ".join(allowed)}')
    for problem in problems:
        print(problem)
    print(f"{len(problems)} includes out of place")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
