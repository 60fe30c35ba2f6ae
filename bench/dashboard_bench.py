"""A year of a district's reports: the collector filled through its own endpoint with
1,000,000 reports of 5,000 schools (a typical record, the probes varied so that every flag
occurs), each dashboard view timed at 10,000 reports and again at 1,000,000, with the rate
of submissions near an empty table and near the full one, and the collector's peak memory;
on SQLite and on PostgreSQL. Prints figures; asserts nothing.

    python3 bench/dashboard_bench.py BUILD_DIR [REPORTS]

With NETCHECK_BENCH_BASELINE set to another collector binary (an earlier version), its
submission rate on an empty table is measured the same way, for comparison.
"""

import concurrent.futures
import http.client
import json
import os
import re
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
DROP = "DROP TABLE IF EXISTS reports, school_summary, carrier_counts, period_counts, sessions"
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
        for suffix, binary in binaries:
            empty(name, url, work)
            collector = start(binary, url, work)
            try:
                rate, bad = wrk(script, 15)
                print(f"{name}{suffix}: submissions on an empty table: {rate:,.0f}/s ({bad} not 200)")
            finally:
                stop(collector)

        empty(name, url, work)
        collector = start(os.path.join(build, "netcheck-collector"), url, work)
        try:
            submit_each(10_000)
            at = {10_000: {label: timed(path) for label, path in VIEWS}}
            rates = []
            while (count := total()) < target:
                rates.append((count, *wrk(script, 15)))
            at[count] = {label: timed(path) for label, path in VIEWS}
            memory = peak_memory(collector.pid)
        finally:
            stop(collector)
            if name == "PostgreSQL":  # the test database, left as the tests expect it
                subprocess.run(["psql", url, "-qc", DROP], check=True, capture_output=True)
        first, last = rates[0], rates[-1]
        print(f"{name}: submissions from {first[0]:,} reports: {first[1]:,.0f}/s; from "
              f"{last[0]:,}: {last[1]:,.0f}/s ({sum(r[2] for r in rates)} not 200 in all)")
        print(f"{name}: peak memory {memory} MB")
        sizes = sorted(at)
        print(f"{'':40} " + " ".join(f"{f'ms at {n:,}':>16} {'bytes':>10}" for n in sizes))
        for label, _ in VIEWS:
            print(f"{label + ' (' + name + ')':40} " +
                  " ".join(f"{at[n][label][0]:16.1f} {at[n][label][1]:10d}" for n in sizes))


if __name__ == "__main__":
    main()
