"""The school view by a district's roster: 5,000 roster schools and 100,000 reports under the
names people type (the roster's name, an alias, full-width digits and spaces, a name that
matches none), nine schools in ten reported; each view timed with the roster and the school
view beside it without one, on SQLite and on PostgreSQL. Prints figures; asserts nothing.

    python3 bench/roster_bench.py BUILD_DIR [REPORTS]
"""

import os
import subprocess
import sys
import tempfile

import dashboard_bench as bench
from collector_bench import wait_for

SCHOOLS = 5000
FULL_WIDTH = str.maketrans("0123456789", "０１２３４５６７８９")


def roster_csv():
    lines = ["学校编号,学校名称,片区,别名"]
    for k in range(SCHOOLS):
        lines.append(f"S{k:05d},第{k}中学,片区{k % 12},{k}中；第{k}中")
    return "\r\n".join(lines) + "\r\n"


def typed_name(n):
    """The name the nth report carries: the school's tenth part never reports."""
    k = n % SCHOOLS
    if k % 10 == 9:
        k -= 1
    kind = (n // SCHOOLS) % 10
    if kind == 7:
        return f"{k}中"
    if kind == 8:
        return f" 第{str(k).translate(FULL_WIDTH)}中学 "
    if kind == 9:
        return f"第{k}中学校"  # matches no roster name: suggested
    return f"第{k}中学"


def fill(n):
    bench.submit_each(n, lambda i: {**bench.record(i % SCHOOLS), "school": typed_name(i)})


def start(binary, url, work, roster):
    argv = [binary, "--plain-http", "--listen", f"127.0.0.1:{bench.PORT}", "--database", url,
            "--token-file", os.path.join(work, "token"), "--utc-offset", "+08:00",
            "--carrier-ranges", os.path.join(work, "ranges"), "--unlimited-clients", "127.0.0.1"]
    if roster:
        argv += ["--roster", os.path.join(work, "roster.csv")]
    collector = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_for(bench.PORT)
    return collector


VIEWS = [("school view", "/dashboard/schools"),
         ("school view, JSON", "/dashboard/api/schools"),
         ("school view, missing of one 片区",
          "/dashboard/schools?status=missing&area=" + "%E7%89%87%E5%8C%BA3"),
         ("school view, last page", "/dashboard/schools?page=25"),
         ("overview", "/dashboard"),
         ("unmatched names (with suggestions)", "/dashboard/unmatched"),
         ("missing schools' CSV", "/dashboard/missing.csv")]


def main():
    build = os.path.abspath(sys.argv[1])
    reports = int(sys.argv[2]) if len(sys.argv) > 2 else 100_000
    binary = os.path.join(build, "netcheck-collector")
    work = tempfile.mkdtemp(prefix="netcheck-roster-bench-")
    with open(os.path.join(work, "token"), "w") as f:
        f.write(bench.TOKEN)
    os.chmod(os.path.join(work, "token"), 0o600)
    with open(os.path.join(work, "ranges"), "w") as f:
        f.write(bench.RANGES)
    with open(os.path.join(work, "roster.csv"), "w", encoding="utf-8-sig") as f:
        f.write(roster_csv())
    databases = [("SQLite", f"sqlite:{work}/reports.db")]
    if os.environ.get("NETCHECK_TEST_POSTGRES_URL"):
        databases.append(("PostgreSQL", os.environ["NETCHECK_TEST_POSTGRES_URL"]))

    print(f"{SCHOOLS} roster schools, {reports:,} reports under typed names; plain HTTP on "
          "loopback; each view the median of 5")
    print(f"{'':52} {'ms':>8} {'bytes':>10}")
    for name, url in databases:
        bench.empty(name, url, work)
        try:
            collector = start(binary, url, work, roster=True)
            try:
                fill(reports)
                rows = [(f"{label} ({name}, roster)", *bench.timed(path)) for label, path in VIEWS]
                memory = bench.peak_memory(collector.pid)
            finally:
                bench.stop(collector)
            collector = start(binary, url, work, roster=False)
            try:
                rows += [(f"{label} ({name}, no roster)", *bench.timed(path))
                         for label, path in VIEWS[:2] + VIEWS[4:5]]
            finally:
                bench.stop(collector)
        finally:
            if name == "PostgreSQL":  # the test database, left as the tests expect it
                subprocess.run(["psql", url, "-qc", bench.DROP], check=True, capture_output=True)
        for label, ms, size in rows:
            print(f"{label:52} {ms:8.1f} {size:10d}")
        print(f"{name}: peak memory with the roster {memory} MB")


if __name__ == "__main__":
    main()
