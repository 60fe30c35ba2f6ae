"""The dashboard by round: 8 rounds, a roster of 5,000 schools and 1,000,000 reports under the
names people type, each round's reports received in it (a fifth of them after its deadline),
the collector run under faketime to receive them at those times. Each view of the current round
is timed beside the same view with the collector started without rounds, with the collector's
peak memory and the rate of submissions with and without rounds; on SQLite and on PostgreSQL.
Also the first overview after the start (every round read once) and the overview while a run of
submissions arrives.
Prints figures; asserts nothing. Sends as one client, held to no client's share
(--unlimited-clients).

    python3 bench/rounds_bench.py BUILD_DIR [REPORTS]
"""

import datetime
import os
import subprocess
import statistics
import sys
import tempfile
import threading
import urllib.parse

import dashboard_bench as bench
import roster_bench
from collector_bench import wait_for

ROUNDS = 8
FIRST = datetime.date(2026, 1, 5)
FAKETIME = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1"


def rounds_csv():
    lines = ["轮次,开始,截止"]
    for k in range(ROUNDS):
        start = FIRST + datetime.timedelta(weeks=6 * k)
        lines.append(f"第{k + 1}轮,{start},{start + datetime.timedelta(days=11)}")
    return "\n".join(lines) + "\n"


def moment(k, late):
    """When round k's reports are received (UTC): its third day, or a week past its deadline."""
    day = FIRST + datetime.timedelta(weeks=6 * k, days=18 if late else 2)
    return f"@{day} 02:00:00"


def start(binary, url, work, at, rounds=True):
    argv = [binary, "--plain-http", "--listen", f"127.0.0.1:{bench.PORT}", "--database", url,
            "--token-file", os.path.join(work, "token"), "--utc-offset", "+08:00",
            "--carrier-ranges", os.path.join(work, "ranges"), "--unlimited-clients", "127.0.0.1",
            "--roster", os.path.join(work, "roster.csv")]
    if rounds:
        argv += ["--rounds", os.path.join(work, "rounds.csv")]
    env = {**os.environ, "LD_PRELOAD": FAKETIME, "FAKETIME": at, "TZ": "UTC",
           "FAKETIME_DONT_FAKE_MONOTONIC": "1"}
    collector = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
    wait_for(bench.PORT)
    return collector


VIEWS = [("overview", "/dashboard"),
         ("school view", "/dashboard/schools"),
         ("school view, JSON", "/dashboard/api/schools"),
         ("school view, missing of one 片区", "/dashboard/schools?status=missing&area=" +
          urllib.parse.quote("片区3")),
         ("missing schools' CSV", "/dashboard/missing.csv"),
         ("a school's own page", "/dashboard/school?id=S00017"),
         # Only by round:
         ("school view, a flag new this round", "/dashboard/api/schools?change=new&flag=" +
          urllib.parse.quote("未取得路由表")),
         ("every round's counts", "/dashboard/api/rounds")]


def main():
    build = os.path.abspath(sys.argv[1])
    reports = int(sys.argv[2]) if len(sys.argv) > 2 else 1_000_000
    binary = os.path.join(build, "netcheck-collector")
    work = tempfile.mkdtemp(prefix="netcheck-rounds-bench-")
    for name, text in [("token", bench.TOKEN), ("ranges", bench.RANGES), ("rounds.csv", rounds_csv())]:
        with open(os.path.join(work, name), "w") as f:
            f.write(text)
    os.chmod(os.path.join(work, "token"), 0o600)
    with open(os.path.join(work, "roster.csv"), "w", encoding="utf-8-sig") as f:
        f.write(roster_bench.roster_csv())
    script = os.path.join(work, "submit.lua")
    bench.lua_script(script)
    databases = [("SQLite", f"sqlite:{work}/reports.db")]
    if os.environ.get("NETCHECK_TEST_POSTGRES_URL"):
        databases.append(("PostgreSQL", os.environ["NETCHECK_TEST_POSTGRES_URL"]))

    per_round = reports // ROUNDS
    print(f"{roster_bench.SCHOOLS} roster schools, {ROUNDS} rounds, {per_round * ROUNDS:,} reports "
          "(each round's, a fifth late); plain HTTP on loopback; each view the median of 5, in "
          "the last round")
    print(f"{'':52} {'rounds ms':>10} {'none ms':>10} {'bytes':>10}")
    now = moment(ROUNDS - 1, late=True)
    for name, url in databases:
        bench.empty(name, url, work)
        try:
            sent = 0
            for k in range(ROUNDS):
                for late, n in [(False, per_round - per_round // 5), (True, per_round // 5)]:
                    collector = start(binary, url, work, moment(k, late))
                    try:
                        roster_bench_fill(sent, n)
                        sent += n
                    finally:
                        bench.stop(collector)
            bench.settle(name, url, work)
            collector = start(binary, url, work, now)
            try:
                first = bench.timed("/dashboard", runs=1)[0]
                with_rounds = [(label, *bench.timed(path)) for label, path in VIEWS]
                memory = bench.peak_memory(collector.pid)
                rate, bad, _ = bench.measured(name, url, script, seconds=10)
                busy, busy_rate = overview_while_submitting(name, url, script)
            finally:
                bench.stop(collector)
            collector = start(binary, url, work, now, rounds=False)
            try:
                without = {label: bench.timed(path)[0] for label, path in VIEWS[:-2]}
                plain_rate, plain_bad, _ = bench.measured(name, url, script, seconds=10)
            finally:
                bench.stop(collector)
        finally:
            if name == "PostgreSQL":  # the test database, left as the tests expect it
                subprocess.run(["psql", url, "-qc", bench.DROP], check=True, capture_output=True)
        for label, ms, size in with_rounds:
            other = f"{without[label]:10.1f}" if label in without else f"{'—':>10}"
            print(f"{label + f' ({name})':52} {ms:10.1f} {other} {size:10d}")
        print(f"{name}: peak memory with rounds {memory} MB; submissions {rate:,.0f}/s with rounds "
              f"({bad} not 200), {plain_rate:,.0f}/s without ({plain_bad} not 200)")
        print(f"{name}: the first overview after the start {first:.1f} ms; while "
              f"{busy_rate:,.0f} submissions/s arrive, the overview {busy}")


def overview_while_submitting(name, url, script, seconds=5):
    """The overview read over and over while a run of submissions arrives: its median and
    slowest time, and the rate of the submissions."""
    times, done = [], threading.Event()

    def read():
        while not done.is_set():
            times.append(bench.timed("/dashboard", runs=1)[0])

    reader = threading.Thread(target=read)
    reader.start()
    try:
        rate, _, _ = bench.measured(name, url, script, seconds=seconds)
    finally:
        done.set()
        reader.join()
    return (f"{statistics.median(times):.1f} ms median, {max(times):.1f} ms slowest "
            f"({len(times)} reads)"), rate


def roster_bench_fill(first, n):
    """`n` reports under the typed names, from the `first`th on."""
    bench.submit_each(n, lambda i: {**bench.record((first + i) % roster_bench.SCHOOLS),
                                    "school": roster_bench.typed_name(first + i)})


if __name__ == "__main__":
    main()
