"""A year of a district's reports: the collector filled through its own endpoint with
1,000,000 reports of 5,000 schools (a typical record, the probes varied so that every flag
occurs), each dashboard view timed at 10,000 reports and again at 1,000,000, with the rate
of submissions near an empty table and near the full one, and the collector's peak memory;
on SQLite and on PostgreSQL. On PostgreSQL each run of submissions also says what it cost the
database a report (full-page images, WAL, buffers written by checkpoints and to free a buffer,
blocks read in) and whether a checkpoint began in it, and the end gives the size of the table and of each index. Prints
figures; asserts nothing.

    python3 bench/dashboard_bench.py BUILD_DIR [REPORTS]

With NETCHECK_BENCH_BASELINE set to another collector binary (an earlier version), its
submission rate on an empty table is measured the same way, for comparison: three runs of
each, taking turns, and the median of each.
"""

import concurrent.futures
import http.client
import json
import os
import re
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.parse

from collector_bench import typical_record, wait_for

PORT = 28012
TOKEN = "bench-token-0123456789abcdefghijklmn"
SCHOOLS = 5000
DROP = ("DROP TABLE IF EXISTS reports, school_summary, carrier_counts, period_counts, sessions, "
        "rounds, round_schools")
RANGES = "203.0.113.0/24 联通\n198.51.100.0/24 电信\n"
# What a school's reports change in the typical record: one school in ten of each kind, so
# that every flag occurs in the latest reports.
VARIANTS = [{}, {},
            {"c4_result": "解析失败: lookup probe.example: no such host"},
            {"c4_result": "192.0.2.1 (未知)"},
            {"c4_result": "112.0.0.139 (移动), 221.0.0.130 (联通)"},
            {"public_ip": "198.51.100.20"},
            {"public_ip": ""}, {"local_ip": ""}, {"interfaces_info": ""},
            {"routes": "无法获取路由表"}]


def record(school):
    r = {**typical_record(), "public_ip": "203.0.113.50", **VARIANTS[school % len(VARIANTS)]}
    r["school"] = f"第{school}中学"
    return r


def lua_script(path):
    """wrk's requests: a random school's record each."""
    templates = [json.dumps(dict(record(v), school="@@SCHOOL@@"), ensure_ascii=False)
                 for v in range(len(VARIANTS))]
    with open(path, "w") as f:
        f.write("local templates = {" + ", ".join(json.dumps(t, ensure_ascii=False) for t in templates) +
                "}\nlocal headers = {[\"Content-Type\"] = \"application/json\"}\n"
                f"request = function()\n  local s = math.random(0, {SCHOOLS - 1})\n"
                f"  local body = (templates[(s % {len(VARIANTS)}) + 1]:gsub(\"@@SCHOOL@@\", "
                "\"第\" .. s .. \"中学\"))\n"
                "  return wrk.format(\"POST\", \"/api/client_submit\", headers, body)\nend\n")


def submit_each(n, make=lambda k: record(k % SCHOOLS)):
    """`n` reports, the kth made by `make` (every school in turn), on a few connections at once."""
    def send(batch):
        connection = http.client.HTTPConnection("127.0.0.1", PORT, timeout=30)
        for k in batch:
            connection.request("POST", "/api/client_submit", json.dumps(make(k)).encode(),
                               {"Content-Type": "application/json"})
            response = connection.getresponse()
            response.read()
            assert response.status == 200, response.status
        connection.close()
    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        list(pool.map(send, [range(i, n, 8) for i in range(8)]))


def wrk(script, seconds):
    out = subprocess.run(["wrk", "-t", "2", "-c", "32", "-d", f"{seconds}s", "-s", script,
                          f"http://127.0.0.1:{PORT}/api/client_submit"],
                         capture_output=True, text=True, check=True).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    bad = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    return rps, int(bad.group(1)) if bad else 0


def total():
    return int(re.search(r'id="total">(\d+)<', get("/dashboard")[1]).group(1))


def get(path):
    connection = http.client.HTTPConnection("127.0.0.1", PORT, timeout=300)
    connection.request("GET", path, headers={"Authorization": f"Bearer {TOKEN}"})
    response = connection.getresponse()
    body = response.read()
    connection.close()
    assert response.status == 200, (path, response.status)
    return response.status, body.decode()


def timed(path, runs=5):
    """The median time of a GET, and the size of its answer."""
    times, size = [], 0
    for _ in range(runs):
        start = time.perf_counter()
        size = len(get(path)[1].encode())
        times.append(time.perf_counter() - start)
    return statistics.median(times) * 1000, size


def peak_memory(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"VmHWM:\s+(\d+) kB", f.read()).group(1)) // 1024


VIEWS = [("overview", "/dashboard"),
         ("overview, one school", "/dashboard?exact=1&school=" + urllib.parse.quote("第17中学")),
         ("school view", "/dashboard/schools"),
         ("school view, last page", "/dashboard/schools?page=25"),
         ("school view, JSON", "/dashboard/api/schools"),
         ("JSON, one flag", "/dashboard/api/schools?flag=" + urllib.parse.quote("解析拨测失败")),
         ("a report", "/dashboard/report?id=5000"),
         ("export, one school", "/dashboard/export.csv?exact=1&school=" + urllib.parse.quote("第17中学"))]


def start(binary, url, work):
    argv = [binary, "--plain-http", "--listen", f"127.0.0.1:{PORT}", "--database", url,
            "--token-file", os.path.join(work, "token"), "--utc-offset", "+08:00",
            "--carrier-ranges", os.path.join(work, "ranges"), "--unlimited-clients", "127.0.0.1"]
    collector = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_for(PORT)
    return collector


def empty(name, url, work):
    """No database: the next start makes it."""
    if name == "PostgreSQL":
        subprocess.run(["psql", url, "-qc", DROP], check=True, capture_output=True)
    for ext in ("", "-wal", "-shm"):
        if os.path.exists(f"{work}/reports.db{ext}"):
            os.remove(f"{work}/reports.db{ext}")


def settle(name, url, work):
    """What earlier writes left for the database to write out, written: a checkpoint."""
    if name == "PostgreSQL":
        subprocess.run(["psql", url, "-qc", "CHECKPOINT"], check=True, capture_output=True)
    else:
        with sqlite3.connect(f"{work}/reports.db", timeout=60) as db:
            db.execute("PRAGMA wal_checkpoint(TRUNCATE)")


# PostgreSQL's own counters, read around a run of submissions to say what it cost.
PG_COUNTERS = ("SELECT w.wal_fpi, w.wal_bytes, b.checkpoints_timed + b.checkpoints_req, "
               "b.buffers_checkpoint, b.buffers_clean + b.buffers_backend, d.blks_read "
               "FROM pg_stat_wal w, pg_stat_bgwriter b, pg_stat_database d "
               "WHERE d.datname = current_database()")


def pg_counters(url):
    out = subprocess.run(["psql", url, "-Atc", PG_COUNTERS], check=True, capture_output=True,
                         text=True).stdout
    return [float(v) for v in out.strip().split("|")]


def measured(name, url, script, seconds=15):
    """A run of submissions: its rate, the answers not 200, and on PostgreSQL what it cost."""
    before = pg_counters(url) if name == "PostgreSQL" else None
    count = total()
    rate, bad = wrk(script, seconds)
    cost = ""
    if before:
        fpi, wal, checkpoints, by_checkpoint, evicted, read = (
            a - b for a, b in zip(pg_counters(url), before))
        n = max(total() - count, 1)
        cost = (f"; a report: {fpi / n:.3f} full-page images, {wal / n:,.0f} WAL bytes, "
                f"buffers written {by_checkpoint / n:.3f} by checkpoints and {evicted / n:.3f} "
                f"to free one, {read / n:.3f} blocks read in; {checkpoints:.0f} checkpoints began")
    return rate, bad, cost


def sizes(url):
    """The reports table and each index on it, in MB."""
    out = subprocess.run(
        ["psql", url, "-Atc", "SELECT c.relname, pg_relation_size(c.oid) / 1048576 FROM pg_class c "
         "WHERE c.relname = 'reports' OR c.oid IN (SELECT indexrelid FROM pg_index "
         "WHERE indrelid = 'reports'::regclass) ORDER BY 1"],
        check=True, capture_output=True, text=True).stdout
    return ", ".join(f"{n} {mb} MB" for n, mb in (line.split("|") for line in out.split()))


def stop(collector):
    collector.terminate()
    collector.wait()


def main():
    build = os.path.abspath(sys.argv[1])
    target = int(sys.argv[2]) if len(sys.argv) > 2 else 1_000_000
    work = tempfile.mkdtemp(prefix="netcheck-dashboard-bench-")
    with open(os.path.join(work, "token"), "w") as f:
        f.write(TOKEN)
    os.chmod(os.path.join(work, "token"), 0o600)
    with open(os.path.join(work, "ranges"), "w") as f:
        f.write(RANGES)
    script = os.path.join(work, "submit.lua")
    lua_script(script)
    databases = [("SQLite", f"sqlite:{work}/reports.db")]
    url = os.environ.get("NETCHECK_TEST_POSTGRES_URL")
    if url:
        databases.append(("PostgreSQL", url))
    binaries = [("", os.path.join(build, "netcheck-collector"))]
    if os.environ.get("NETCHECK_BENCH_BASELINE"):
        binaries.append((" (baseline)", os.environ["NETCHECK_BENCH_BASELINE"]))

    print(f"{SCHOOLS} schools, plain HTTP on loopback; views: median of 5; submissions: wrk, "
          "32 connections, 15 s runs")
    for name, url in databases:
        # Beside a baseline, the two take turns, three runs each, since one run against another
        # minutes later differs on this kind of machine by more than what is compared.
        runs = {suffix: [] for suffix, _ in binaries}
        for _ in range(3 if len(binaries) > 1 else 1):
            for suffix, binary in binaries:
                empty(name, url, work)
                collector = start(binary, url, work)
                try:
                    rate, bad, cost = measured(name, url, script)
                    runs[suffix].append(rate)
                    print(f"{name}{suffix}: submissions on an empty table: {rate:,.0f}/s "
                          f"({bad} not 200){cost}")
                finally:
                    stop(collector)
        if len(binaries) > 1:
            print(f"{name}: on an empty table, the median of each: " +
                  ", ".join(f"{suffix.strip() or 'this build'} {statistics.median(r):,.0f}/s"
                            for suffix, r in runs.items()))

        empty(name, url, work)
        collector = start(os.path.join(build, "netcheck-collector"), url, work)
        try:
            submit_each(10_000)
            at = {10_000: {label: timed(path) for label, path in VIEWS}}
            # The rate at each size is measured after a checkpoint, so that it does not carry
            # the write-out of the reports just before it; the fill between runs without one.
            settle(name, url, work)
            rates = [(total(), *measured(name, url, script))]
            while (count := total()) < target:
                rates.append((count, *measured(name, url, script)))
            filling = rates[-1]
            settle(name, url, work)
            rates.append((total(), *measured(name, url, script)))
            at[total()] = {label: timed(path) for label, path in VIEWS}
            memory = peak_memory(collector.pid)
            held = sizes(url) if name == "PostgreSQL" else None
        finally:
            stop(collector)
            if name == "PostgreSQL":  # the test database, left as the tests expect it
                subprocess.run(["psql", url, "-qc", DROP], check=True, capture_output=True)
        first, last = rates[0], rates[-1]
        print(f"{name}: submissions from {first[0]:,} reports, after a checkpoint: "
              f"{first[1]:,.0f}/s{first[3]}")
        print(f"{name}: the fill's runs, from so many reports: " +
              ", ".join(f"{r[0]:,}: {r[1]:,.0f}/s" for r in rates[1:-1]))
        print(f"{name}: submissions from {filling[0]:,} reports, the fill's last run: "
              f"{filling[1]:,.0f}/s{filling[3]}")
        print(f"{name}: submissions from {last[0]:,} reports, after a checkpoint: "
              f"{last[1]:,.0f}/s{last[3]} ({sum(r[2] for r in rates)} not 200 in all)")
        if held:
            print(f"{name}: {held}")
        print(f"{name}: peak memory {memory} MB")
        counts = sorted(at)
        print(f"{'':40} " + " ".join(f"{f'ms at {n:,}':>16} {'bytes':>10}" for n in counts))
        for label, _ in VIEWS:
            print(f"{label + ' (' + name + ')':40} " +
                  " ".join(f"{at[n][label][0]:16.1f} {at[n][label][1]:10d}" for n in counts))


if __name__ == "__main__":
    main()
