"""The dashboard at a province's scale: 5,000, 50,000 and 500,000 roster schools with four
reports each, on SQLite and on PostgreSQL. Each size gets a fresh SQLite file and a fresh
PostgreSQL database, filled over some weeks (each school's four reports a week apart, the latest
different from the earlier ones; varied flags and carriers; some names typed as an alias, in
full-width digits, or as nothing on the roster). Then each view is timed (median of 5, ms)
without a roster and with one, three views at once while /readyz is polled, the collector's
peak memory and the time until its port opens, and a 15 s run of submissions. Prints figures;
asserts nothing. Sends as one client, held to no client's share (--unlimited-clients).

    python3 bench/scale_bench.py BUILD_DIR [SIZES] [--fill store|endpoint]

SIZES is a comma-separated list of school counts (default 5000,50000,500000). The fill goes
through the collector's store (BUILD_DIR/tests/scale_fill, large batches) when it was built,
else through the collector's endpoint; --fill chooses. PostgreSQL is measured when
NETCHECK_TEST_POSTGRES_URL names a server to make the databases on.
"""

import argparse
import datetime
import http.client
import json
import os
import re
import shutil
import socket
import sqlite3
import statistics
import subprocess
import tempfile
import threading
import time
import urllib.parse

import dashboard_bench as bench
from collector_bench import typical_record

# A port of its own, so that it does not meet another bench's collector; the shared helpers
# (submit_each, wrk) send to the module's port.
PORT = 28019
bench.PORT = PORT
REPORTS_PER_SCHOOL = 4
WEEKDAYS = 5  # a school's reports arrive on one of the working days of each week
TIMEOUT = 120  # seconds a view may take before it is given up and printed as a timeout
SLOW = 20  # seconds: a view slower than this is timed once, not five times
FAKETIME = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1"
FULL_WIDTH = str.maketrans("0123456789", "０１２３４５６７８９")
FLAG = "解析拨测失败"  # raised by one variant in ten, so carried by about a tenth of the schools

# What a report changes in the typical record: each one in ten of the latest reports, so that
# every flag occurs and the probe names each carrier (and none, and one unknown).
VARIANTS = [{},
            {"c4_result": "202.96.128.86 (电信)", "public_ip": "198.51.100.20"},
            {"c4_result": "解析失败: lookup probe.example: no such host"},
            {"c4_result": "192.0.2.1 (未知)"},
            {"c4_result": "112.0.0.139 (移动), 221.0.0.130 (联通)"},
            {"public_ip": "198.51.100.21"},
            {"public_ip": ""},
            {"local_ip": ""},
            {"interfaces_info": ""},
            {"routes": "无法获取路由表"}]


def variant(school, k):
    """Which variant the school's kth report is: the latest (k = 3) one, the earlier ones each
    another."""
    latest = (school * 7 + school // 10) % len(VARIANTS)
    return latest if k == REPORTS_PER_SCHOOL - 1 else (latest + k + 1) % len(VARIANTS)


def record(v):
    return {**typical_record(), "public_ip": "203.0.113.50", **VARIANTS[v]}


def typed_name(school, k):
    """The name the school's kth report carries: one school in twenty under a name the roster
    does not have (so missing, and unmatched), one in ten its alias for the last two, one in
    ten its name in full-width digits and spaces for the last."""
    if school % 20 == 19:
        return f"第{school}中学校"
    if school % 10 == 7 and k >= 2:
        return f"{school}中"
    if school % 10 == 8 and k == 3:
        return f" 第{str(school).translate(FULL_WIDTH)}中学 "
    return f"第{school}中学"


def roster_csv(schools):
    areas = max(12, schools // 400)
    lines = ["学校编号,学校名称,片区,别名"]
    for k in range(schools):
        lines.append(f"S{k:06d},第{k}中学,片区{k % areas},{k}中；第{k}中")
    return "\r\n".join(lines) + "\r\n"


def slots(schools):
    """The fill in the order it is received: for each of the four weeks, each working day's
    schools, with the time that day's reports arrive (UTC: 09:30 in the district). The weeks end
    two weeks before today, so that what is sent later is the latest."""
    today = datetime.date.today()
    first = today - datetime.timedelta(days=today.weekday(), weeks=REPORTS_PER_SCHOOL + 2)
    for k in range(REPORTS_PER_SCHOOL):
        for day in range(WEEKDAYS):
            at = first + datetime.timedelta(weeks=k, days=day)
            yield k, f"@{at} 01:30:00", range(day, schools, WEEKDAYS)


def faketime(at):
    return {**os.environ, "LD_PRELOAD": FAKETIME, "FAKETIME": at, "TZ": "UTC",
            "FAKETIME_DONT_FAKE_MONOTONIC": "1"}


def lua_script(path, schools):
    """wrk's requests: a random school's latest kind of report under its roster name."""
    templates = [json.dumps(dict(record(v), school="@@SCHOOL@@"), ensure_ascii=False)
                 for v in range(len(VARIANTS))]
    with open(path, "w") as f:
        f.write("local templates = {" + ", ".join(json.dumps(t, ensure_ascii=False) for t in templates) +
                "}\nlocal headers = {[\"Content-Type\"] = \"application/json\"}\n"
                f"request = function()\n  local s = math.random(0, {schools - 1})\n"
                f"  local v = (s * 7 + math.floor(s / 10)) % {len(VARIANTS)}\n"
                "  local body = (templates[v + 1]:gsub(\"@@SCHOOL@@\", \"第\" .. s .. \"中学\"))\n"
                "  return wrk.format(\"POST\", \"/api/client_submit\", headers, body)\nend\n")


class Collector:
    """The collector on the bench's port, and how long it took to open it."""

    def __init__(self, binary, url, work, roster=None, env=None):
        argv = [binary, "--plain-http", "--listen", f"127.0.0.1:{PORT}", "--database", url,
                "--token-file", os.path.join(work, "token"), "--utc-offset", "+08:00",
                "--carrier-ranges", os.path.join(work, "ranges"), "--unlimited-clients", "127.0.0.1"]
        if roster:
            argv += ["--roster", roster]
        begun = time.monotonic()
        self.process = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                        env=env)
        self.opened = wait_open(self.process) - begun
        self.pid = self.process.pid

    def memory(self):
        return bench.peak_memory(self.pid)

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def wait_open(process, seconds=300):
    """When the port opened (time.monotonic); the collector's own words if it ended first."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise SystemExit("the collector ended: " + process.stderr.read().decode(errors="replace"))
        try:
            with socket.create_connection(("127.0.0.1", PORT), timeout=1) as s:
                if s.getsockname() != s.getpeername():
                    return time.monotonic()
        except OSError:
            time.sleep(0.02)
    raise SystemExit(f"nothing listens on {PORT} after {seconds} s")


def get(path, timeout=TIMEOUT, token=True):
    """One GET, read to its end: (status, or "timeout" or an error's name; seconds; bytes)."""
    start = time.perf_counter()
    connection = http.client.HTTPConnection("127.0.0.1", PORT, timeout=timeout)
    try:
        connection.request("GET", path,
                           headers={"Authorization": f"Bearer {bench.TOKEN}"} if token else {})
        response = connection.getresponse()
        body = response.read()
        return response.status, time.perf_counter() - start, body
    except TimeoutError:
        return "timeout", time.perf_counter() - start, b""
    except (OSError, http.client.HTTPException) as e:
        return type(e).__name__, time.perf_counter() - start, b""
    finally:
        connection.close()


class Timing:
    """A view's figure: the median of its runs in ms, or what went wrong."""

    def __init__(self, times, failure=None, runs=5):
        self.times, self.failure, self.runs = times, failure, runs

    def __str__(self):
        if self.failure is not None:
            failed = f"timeout {TIMEOUT}s" if self.failure == "timeout" else str(self.failure)
            return failed if not self.times else f"{failed} (after {len(self.times)} runs)"
        text = f"{statistics.median(self.times) * 1000:.1f}"
        return text if len(self.times) == self.runs else f"{text} (n={len(self.times)})"


def timed(path, runs=5):
    """The median of five GETs; one only when the first takes longer than SLOW seconds."""
    times = []
    for _ in range(runs):
        status, seconds, _ = get(path)
        if status != 200:
            return Timing(times, status)
        times.append(seconds)
        if seconds > SLOW:
            break
    return Timing(times)


def last_page(path):
    """The school view's last page, as its first page says ("第 1 / N 页")."""
    status, _, body = get(path)
    if status != 200:
        return None
    found = re.search(r"/ ([\d,]+) 页", body.decode())
    return int(found.group(1).replace(",", "")) if found else 1


def at_once(paths):
    """The views started together, each timed alone, with /readyz asked every quarter of a
    second until the last has answered: each view's figure, and the probes that answered 200
    of those asked."""
    results, start = {}, threading.Barrier(len(paths) + 1)
    done = threading.Event()

    def view(label, path):
        start.wait()
        status, seconds, _ = get(path)
        results[label] = Timing([seconds], runs=1) if status == 200 else Timing([], status)

    probes = []

    def probe():
        start.wait()
        while not done.is_set():
            asked = time.monotonic()
            status, _, _ = get("/readyz", timeout=2, token=False)
            probes.append(status == 200)
            done.wait(max(0.0, 0.25 - (time.monotonic() - asked)))

    threads = [threading.Thread(target=view, args=item) for item in paths.items()]
    poller = threading.Thread(target=probe)
    for t in threads + [poller]:
        t.start()
    for t in threads:
        t.join()
    done.set()
    poller.join()
    return results, f"{sum(probes)} of {len(probes)}"


def fill_store(fill, url, work, schools):
    """Every report saved through the store, a working day's reports at a time, each day's
    received at its own time; the seconds it took."""
    templates = os.path.join(work, "templates.jsonl")
    with open(templates, "w") as f:
        for v in range(len(VARIANTS)):
            f.write(json.dumps(record(v), ensure_ascii=False) + "\n")
    sqlite = url.startswith("sqlite:")
    connections = "1" if sqlite else "4"
    # PostgreSQL commits each report alone; the fill's own sessions do not wait for each commit
    # to reach the disk (the rows are the same), or the fill alone would take most of the run.
    unsynced = {} if sqlite else {"PGOPTIONS": "-c synchronous_commit=off"}
    begun = time.monotonic()
    for k, at, day in slots(schools):
        names = "".join(f"{variant(s, k)}\t{typed_name(s, k)}\n" for s in day)
        subprocess.run([fill, url, templates, connections], input=names.encode(),
                       env={**faketime(at), **unsynced}, check=True, stdout=subprocess.DEVNULL)
    how = ("through the store (scale_fill, batches of 5,000 in one transaction each)" if sqlite
           else "through the store (scale_fill, 4 connections, synchronous_commit off)")
    return time.monotonic() - begun, how


def fill_endpoint(binary, url, work, schools):
    """Every report sent to the endpoint, the collector started under each working day's time
    in turn; the seconds it took."""
    begun = time.monotonic()
    for k, at, day in slots(schools):
        collector = Collector(binary, url, work, env=faketime(at))
        try:
            bench.submit_each(len(day), lambda i: {**record(variant(day[i], k)),
                                                   "school": typed_name(day[i], k)})
        finally:
            collector.stop()
    return time.monotonic() - begun, "through the endpoint (8 connections)"


def settle(url):
    """What the fill left for the database to write out, written, and PostgreSQL's statistics
    taken, as its autovacuum would have by now."""
    if url.startswith("sqlite:"):
        with sqlite3.connect(url[len("sqlite:"):], timeout=60) as db:
            db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    else:
        subprocess.run(["psql", url, "-qc", "ANALYZE"], check=True, capture_output=True)
        subprocess.run(["psql", url, "-qc", "CHECKPOINT"], check=True, capture_output=True)


def pg_database(server, name, fresh=True):
    """A database of this name on the server of `server` (a libpq URL), made afresh (or dropped
    when not `fresh`); its URL."""
    subprocess.run(["psql", server, "-qc", f"DROP DATABASE IF EXISTS {name}"], check=True,
                   capture_output=True)
    if fresh:
        subprocess.run(["psql", server, "-qc", f"CREATE DATABASE {name}"], check=True,
                       capture_output=True)
    scheme, rest = server.split("://", 1)
    host, _, path = rest.partition("/")
    return f"{scheme}://{host}/{name}" + (path[path.index("?"):] if "?" in path else "")


def one_size(binary, fill, database, url, work, schools, script):
    """Everything measured at one size on one database: a dict of figures."""
    f = {}
    school = schools // 2 + 13  # reports all four under its roster name
    name = f"第{school}中学"
    if fill:
        f["fill s"], f["filled"] = fill_store(fill, url, work, schools)
    else:
        f["fill s"], f["filled"] = fill_endpoint(binary, url, work, schools)
    settle(url)
    print(f"  {database}, {schools:,} schools: filled {f['filled']} in {f['fill s']:.1f} s",
          flush=True)

    plain = Collector(binary, url, work)
    try:
        f["open"] = plain.opened
        f["overview"] = timed("/dashboard")
        f["one school's reports"] = timed("/dashboard/school?name=" + urllib.parse.quote(name))
        f["school view p.1"] = timed("/dashboard/schools")
        f["one flag"] = timed("/dashboard/schools?flag=" + urllib.parse.quote(FLAG))
        pages = last_page("/dashboard/schools")
        f["last page"] = timed(f"/dashboard/schools?page={pages}") if pages else Timing([], "?")
        f["pages"] = pages
        f["export"] = timed("/dashboard/export.csv?school=" + urllib.parse.quote(name))
        f["memory"] = plain.memory()
    finally:
        plain.stop()
    print(f"  {database}, {schools:,} schools: no roster measured", flush=True)

    roster = Collector(binary, url, work, roster=os.path.join(work, "roster.csv"))
    try:
        f["roster open"] = roster.opened
        f["roster memory at start"] = roster.memory()
        f["with a roster: school view"] = timed("/dashboard/schools")
        f["unmatched"] = timed("/dashboard/unmatched")
        f["roster overview"] = timed("/dashboard")
        f["roster one flag"] = timed("/dashboard/schools?flag=" + urllib.parse.quote(FLAG))
        pages = last_page("/dashboard/schools")
        f["roster last page"] = (timed(f"/dashboard/schools?page={pages}") if pages
                                 else Timing([], "?"))
        f["roster pages"] = pages
        f["roster school page"] = timed(f"/dashboard/school?id=S{school:06d}")
        f["at once"], f["readyz"] = at_once({"school view": "/dashboard/schools",
                                            "unmatched": "/dashboard/unmatched",
                                            "overview": "/dashboard"})
        f["roster memory after"] = roster.memory()
        f["roster rate"] = bench.wrk(script, 15)
    finally:
        roster.stop()
    plain = Collector(binary, url, work)
    try:
        f["rate"] = bench.wrk(script, 15)
    finally:
        plain.stop()
    print(f"  {database}, {schools:,} schools: with the roster and submissions measured",
          flush=True)
    return f


def table(headers, rows):
    print("| " + " | ".join(headers) + " |")
    print("|" + "|".join("---" for _ in headers) + "|")
    for row in rows:
        print("| " + " | ".join(str(c) for c in row) + " |")


def report(figures):
    def label(schools, database):
        return f"{schools:,} ({schools * REPORTS_PER_SCHOOL:,}), {database}"

    print("\nViews, ms (median of 5; n= when fewer, as a view slower than "
          f"{SLOW} s is timed once; a view given up after {TIMEOUT} s says so)")
    table(["schools (reports)", "overview", "one school's reports", "school view p.1", "one flag",
           "with a roster: school view", "unmatched"],
          [[label(s, d), f["overview"], f["one school's reports"], f["school view p.1"],
            f["one flag"], f["with a roster: school view"], f["unmatched"]]
           for (s, d), f in figures.items()])
    print("\nMore views, ms")
    table(["schools (reports)", "school view, last page", "export.csv, one school",
           "with a roster: overview", "one flag", "last page", "a school's page"],
          [[label(s, d), f"{f['last page']} (p.{f['pages']})", f["export"], f["roster overview"],
            f["roster one flag"], f"{f['roster last page']} (p.{f['roster pages']})",
            f["roster school page"]]
           for (s, d), f in figures.items()])
    print("\nThree at once with a roster (each one's ms), and /readyz polled every 0.25 s "
          "meanwhile (answered 200 of asked)")
    table(["schools (reports)", "school view", "unmatched", "overview", "/readyz 200"],
          [[label(s, d), f["at once"]["school view"], f["at once"]["unmatched"],
            f["at once"]["overview"], f["readyz"]] for (s, d), f in figures.items()])
    print("\nThe collector: its port open after its start (s), its peak memory (VmHWM, MB); "
          "submissions after the fill (wrk, 32 connections, 15 s: reports/s, answers not 200)")
    table(["schools (reports)", "port open", "port open, roster", "memory, no roster, after views",
           "memory, roster loaded", "memory, roster, after views", "submissions/s",
           "submissions/s, roster", "fill s"],
          [[label(s, d), f"{f['open']:.2f}", f"{f['roster open']:.2f}", f["memory"],
            f["roster memory at start"], f["roster memory after"],
            f"{f['rate'][0]:,.0f} ({f['rate'][1]})",
            f"{f['roster rate'][0]:,.0f} ({f['roster rate'][1]})",
            f"{f['fill s']:.0f} ({f['filled'].split(' (')[0].split()[-1]})"]
           for (s, d), f in figures.items()])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("sizes", nargs="?", default="5000,50000,500000")
    parser.add_argument("--fill", choices=["store", "endpoint"])
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    sizes = [int(s) for s in args.sizes.split(",")]
    binary = os.path.join(build, "netcheck-collector")
    fill = os.path.join(build, "tests", "scale_fill")
    if args.fill == "endpoint" or (args.fill is None and not os.path.exists(fill)):
        fill = None
    elif not os.path.exists(fill):
        raise SystemExit(f"{fill} is not built")
    server = os.environ.get("NETCHECK_TEST_POSTGRES_URL")

    work = tempfile.mkdtemp(prefix="netcheck-scale-bench-")
    with open(os.path.join(work, "token"), "w") as f:
        f.write(bench.TOKEN)
    os.chmod(os.path.join(work, "token"), 0o600)
    with open(os.path.join(work, "ranges"), "w") as f:
        f.write(bench.RANGES)

    print(f"Sizes {', '.join(f'{s:,}' for s in sizes)} roster schools, {REPORTS_PER_SCHOOL} "
          f"reports each over {REPORTS_PER_SCHOOL} weeks; filled "
          f"{'through the store (bulk)' if fill else 'through the endpoint'}; on SQLite"
          f"{' and PostgreSQL' if server else ' only (no NETCHECK_TEST_POSTGRES_URL)'}; plain "
          "HTTP on loopback, as one client held to no client's share", flush=True)
    figures = {}
    try:
        for schools in sizes:
            with open(os.path.join(work, "roster.csv"), "w", encoding="utf-8-sig") as f:
                f.write(roster_csv(schools))
            script = os.path.join(work, "submit.lua")
            lua_script(script, schools)
            databases = [("SQLite", f"sqlite:{work}/reports-{schools}.db")]
            if server:
                databases.append(("PostgreSQL", None))
            for database, url in databases:
                begun = time.monotonic()
                name = f"netcheck_scale_bench_{schools}"
                if url is None:
                    url = pg_database(server, name)
                try:
                    figures[(schools, database)] = one_size(binary, fill, database, url, work,
                                                            schools, script)
                finally:
                    if database == "PostgreSQL":
                        pg_database(server, name, fresh=False)
                    else:
                        for ext in ("", "-wal", "-shm"):
                            if os.path.exists(url[len("sqlite:"):] + ext):
                                os.remove(url[len("sqlite:"):] + ext)
                print(f"  {database}, {schools:,} schools: {time.monotonic() - begun:.0f} s in all",
                      flush=True)
            if schools != sizes[-1]:
                print(f"\nThe figures so far, up to {schools:,} schools:")
                report(figures)
                print(flush=True)
    finally:
        if figures:
            report(figures)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
