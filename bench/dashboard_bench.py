"""The dashboard's reads over a district's worth of reports: the overview (with its pass over
every school for the flag chart), the school view, its JSON and a filter by flag, on SQLite and
on PostgreSQL. Prints figures; asserts nothing.

    python3 bench/dashboard_bench.py BUILD_DIR [SCHOOLS] [REPORTS_PER_SCHOOL]
"""

import http.client
import os
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.parse

from collector_bench import typical_record, wait_for

PORT = 48012
TOKEN = "bench-token-0123456789abcdefghijklmn"
KEYS = ["school", "local_ip", "public_ip", "configured_dns", "interfaces_info", "routes",
        "outbound_if", "c4_result"]
COLUMNS = ["peer_address", "client_address"] + KEYS + ["carriers"]


def reports(schools, per_school):
    """Rows for the reports table: every 7th school's probe fails, every 5th has no routes."""
    record = typical_record()
    for n in range(per_school):
        for s in range(schools):
            r = dict(record, school=f"第{s}中学")
            if s % 7 == 0:
                r["c4_result"] = "解析失败: lookup probe.example: no such host"
            if s % 5 == 0:
                r["routes"] = "无法获取路由表"
            yield ["127.0.0.1", "127.0.0.1"] + [r[k] for k in KEYS] + ["联通"]


def fill_sqlite(path, schools, per_school):
    with sqlite3.connect(path) as db:
        db.executemany(f"INSERT INTO reports ({', '.join(COLUMNS)}) VALUES ({', '.join('?' * len(COLUMNS))})",
                       reports(schools, per_school))


def fill_postgres(url, schools, per_school):
    # COPY in text format: tabs, line ends and backslashes escaped.
    def field(text):
        return text.replace("\\", "\\\\").replace("\t", "\\t").replace("\n", "\\n").replace("\r", "\\r")
    data = "".join("\t".join(field(v) for v in row) + "\n" for row in reports(schools, per_school))
    subprocess.run(["psql", url, "-qc", f"COPY reports ({', '.join(COLUMNS)}) FROM STDIN"], input=data,
                   text=True, check=True)


def timed(path, runs=5):
    """The median time of a GET, and the size of its answer."""
    times, size = [], 0
    for _ in range(runs):
        connection = http.client.HTTPConnection("127.0.0.1", PORT, timeout=120)
        start = time.perf_counter()
        connection.request("GET", path, headers={"Authorization": f"Bearer {TOKEN}"})
        response = connection.getresponse()
        size = len(response.read())
        times.append(time.perf_counter() - start)
        connection.close()
        assert response.status == 200, (path, response.status)
    return statistics.median(times) * 1000, size


def main():
    build = os.path.abspath(sys.argv[1])
    schools = int(sys.argv[2]) if len(sys.argv) > 2 else 5000
    per_school = int(sys.argv[3]) if len(sys.argv) > 3 else 20
    work = tempfile.mkdtemp(prefix="netcheck-dashboard-bench-")
    with open(os.path.join(work, "token"), "w") as f:
        f.write(TOKEN)
    flag = urllib.parse.quote("解析拨测失败")
    paths = [("overview", "/dashboard"), ("school view", "/dashboard/schools"),
             ("school view, JSON", "/dashboard/api/schools"),
             ("JSON, one flag", f"/dashboard/api/schools?flag={flag}"),
             ("export, one school", "/dashboard/export.csv?exact=1&school=" + urllib.parse.quote("第1中学"))]
    databases = [("SQLite", f"sqlite:{work}/reports.db", fill_sqlite)]
    if os.environ.get("NETCHECK_TEST_POSTGRES_URL"):
        url = os.environ["NETCHECK_TEST_POSTGRES_URL"]
        subprocess.run(["psql", url, "-qc", "DROP TABLE IF EXISTS reports, school_summary, carrier_counts, period_counts"], check=True)
        databases.append(("PostgreSQL", url, fill_postgres))
    print(f"{schools} schools, {per_school} reports each ({schools * per_school} reports), "
          "plain HTTP on loopback, median of 5")
    print(f"{'':34} {'ms':>9} {'bytes':>11}")
    for name, url, fill in databases:
        argv = [os.path.join(build, "netcheck-collector"), "--plain-http", "--listen", f"127.0.0.1:{PORT}",
                "--database", url, "--token-file", os.path.join(work, "token"), "--utc-offset", "+08:00"]
        collector = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for(PORT)  # the schema exists once it listens
        collector.terminate()
        collector.wait()
        fill(url.removeprefix("sqlite:"), schools, per_school)
        collector = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            wait_for(PORT)
            for label, path in paths:
                ms, size = timed(path)
                print(f"{label + ' (' + name + ')':34} {ms:9.1f} {size:11d}")
        finally:
            collector.terminate()
            collector.wait()
            if name == "PostgreSQL":  # the test database, left as the tests expect it
                subprocess.run(["psql", url, "-qc", "DROP TABLE IF EXISTS reports, school_summary, carrier_counts, period_counts"], check=True)


if __name__ == "__main__":
    main()
