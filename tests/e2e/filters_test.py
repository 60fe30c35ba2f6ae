"""Every filter of the dashboard on every view, from tables: each view the collector lists
(netcheck-collector routes, so that a new route without a row fails) says which filters it
takes; each filter a view takes has rows of (query, what must come back) checked on what
arrived (the rows of the school view's HTML and JSON, the reports of export.csv, the roster's
rows of missing.csv), with a roster, rounds, both and neither, and for a 片区 head; each filter a
view does not take, and each value outside a filter's values, is 400 with a text naming the
filter. missing.csv gives the roster's own rows back, every column, byte for byte, from a UTF-8
and from a GB18030 roster. Reports are received at moments of the past under faketime, one
collector run a moment; each request goes on its own connection."""

import csv
import datetime
import http.client
import io
import json
import os
import re
import signal
import subprocess
import tempfile
import unittest
import urllib.parse

from accounts_test import Client, run_account
from collector_test import COLLECTOR, POSTGRES_URL, RANGES, PostgresDatabase
from harness import wait_for_port

PORT = 28044
FAKETIME = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1"
ADMIN, HEAD = "admin.filters", "head.east"
PASSWORD = "a password for the filters"

# A roster as a district keeps it: columns besides the four read, a quoted cell with a comma,
# one with quotes, a cell a spreadsheet would take for a formula, a row shorter than the
# header, a school without a 片区.
ROSTER = ('学校编号,学校名称,片区,联系人,联系电话,别名,备注\r\n'
          'E01,东区一中,东区,张老师,13800000001,东一中,"初中部,高中部"\r\n'
          'E02,东区实验小学,东区,李老师,+86 138 0000 0002,,\r\n'
          'E03,东区二中,东区,王老师,=1+2,,\r\n'
          'W01,西区一中,西区,赵老师,13800000004,,"备注 ""带引号"""\r\n'
          'W02,西区小学,西区\r\n'
          'N01,无片区学校,,孙老师,13800000006,,\r\n')
ROUNDS = "轮次,开始,截止\n上轮,2026-09-01,2026-09-11\n本轮,2026-11-02,2026-11-13\n"
BEFORE, NOW = "上轮", "本轮"  # 本轮 is the current round from 2026-11-02 on
R, DNS = "未取得路由表", "DNS 与出口运营商不一致"
CLEAN = {"local_ip": "10.0.0.2", "public_ip": "203.0.113.7", "configured_dns": "10.0.0.1",
         "interfaces_info": "网卡|10.0.0.2|10.0.0.1", "outbound_if": "网卡 (10.0.0.2)",
         "routes": "IPv4 Route Table\r\n", "c4_result": "221.0.0.130 (联通)"}
FLAGS = {(): {}, (R,): {"routes": "无法获取路由表"},
         (DNS,): {"public_ip": "198.51.100.20"}}  # 电信 by RANGES, while the probe said 联通
# Each moment (+08:00) a collector run of its own: what is received then, in that order, as
# (the name typed, its roster school or None, its round, the flags it raises).
MOMENTS = [
    ("2026-09-02 10:00:00", [("东区一中", "E01", BEFORE, (R,)), ("西区一中", "W01", BEFORE, ())]),
    ("2026-09-12 09:00:00", [("东区实验小学", "E02", BEFORE, (DNS,)),        # late
                             ("某某学校", None, BEFORE, ())]),
    ("2026-11-03 09:00:00", [("东一中", "E01", NOW, ()), ("西区一中", "W01", NOW, (R,)),
                             ("东区实验小学", "E02", NOW, (DNS,))]),
    ("2026-11-14 10:00:00", [("东区二中", "E03", NOW, (R,)), ("西区小学", "W02", NOW, ())]),  # late
]
REPORTS = [report for _, reports in MOMENTS for report in reports]
ALL_IDS = ["E01", "E02", "E03", "W01", "W02", "N01"]
# The names typed, by their latest report, newest first: of all time, and in each round.
NAMES = ["西区小学", "东区二中", "东区实验小学", "西区一中", "东一中", "某某学校", "东区一中"]
NAMES_NOW = ["西区小学", "东区二中", "东区实验小学", "西区一中", "东一中"]
NAMES_BEFORE = ["某某学校", "东区实验小学", "西区一中", "东区一中"]

FILTERS = ["school", "flag", "area", "status", "order", "page", "round", "change"]
# The filters each view takes; a route the collector lists and this does not fails the test.
LIST = set(FILTERS)
TAKES = {
    "/dashboard": {"school", "round"},
    "/dashboard/schools": LIST,
    "/dashboard/api/schools": LIST,
    "/dashboard/school": {"page"},
    "/dashboard/report": set(),
    "/dashboard/export.csv": LIST - {"order", "page"},
    "/dashboard/missing.csv": LIST - {"page"},
    "/dashboard/api/rounds": set(),
    "/dashboard/unmatched": {"page"},
    "/dashboard/api/unmatched": {"page"},
    "/dashboard/audit": set(),
    "/dashboard/api/audit": set(),
}
# A value each filter takes on every view that takes it, in every configuration (area: with a
# roster), for the refusals of the views that do not.
GOOD = {"school": "东区", "flag": R, "area": "东区", "status": "reported", "order": "oldest",
        "page": "1", "round": "all", "change": "new"}
# Values outside each filter's values, in every configuration: (query, filter named).
BAD = [("school=%FF", "school"), ("school=%E4%B8", "school"), ("flag=未知问题", "flag"),
       ("flag=" + R + "x", "flag"), ("area=北区", "area"), ("area=东", "area"),
       ("status=sideways", "status"), ("status=Missing", "status"), ("order=sideways", "order"),
       ("order=Oldest", "order"), ("page=0", "page"), ("page=x", "page"), ("page=-1", "page"),
       ("page=1234567890", "page"), ("round=第9轮", "round"), ("round=ALL", "round"),
       ("change=worse", "change"), ("change=New", "change")]
CONFIGS = {"both", "roster", "rounds", "none", "head"}
# Values outside a filter's values in some configurations only: (configurations, query, filter).
BAD_IN = [({"roster", "none"}, "round=" + BEFORE, "round"),   # no rounds: only all
          ({"rounds", "none"}, "area=东区", "area"),          # no roster: no 片区
          (CONFIGS, "round=all&status=on_time", "status"),
          (CONFIGS, "round=all&status=late", "status"),
          (CONFIGS, "round=all&change=fixed", "change"),
          ({"roster", "none"}, "status=on_time", "status"),  # no rounds: no round to be in
          ({"roster", "none"}, "change=new", "change"),
          ({"head"}, "area=西区", "area"),                   # another 片区's: not hers
          ({"head"}, "area=未分片区", "area")]

# What the school view lists, in order: roster ids (with a roster) or names typed, for each
# configuration and query. The round is the current one (本轮) by default, where there are
# rounds. Each row is checked on the HTML and the JSON, and where it filters by schools on
# export.csv (the reports of the schools listed) and with a roster on missing.csv (their rows).
LISTED = {
    "both": [
        ("", ALL_IDS),
        ("school=东区", ["E01", "E02", "E03"]),
        ("school=东一中", ["E01"]),                       # an alias
        ("school=W0", ["W01", "W02"]),                    # part of an id
        ("flag=" + R, ["E03", "W01"]),
        ("flag=" + DNS, ["E02"]),
        ("area=东区", ["E01", "E02", "E03"]),
        ("area=未分片区", ["N01"]),
        ("status=on_time", ["E01", "E02", "W01"]),
        ("status=late", ["E03", "W02"]),
        ("status=missing", ["N01"]),
        ("status=reported", ["E01", "E02", "E03", "W01", "W02"]),
        ("order=newest", ["W02", "E03", "E02", "W01", "E01", "N01"]),
        ("order=oldest", ["N01", "E01", "W01", "E02", "E03", "W02"]),
        ("page=1", ALL_IDS),
        ("page=2", []),
        ("round=" + NOW, ALL_IDS),
        ("round=" + BEFORE + "&status=late", ["E02"]),
        ("round=" + BEFORE + "&status=missing", ["E03", "W02", "N01"]),
        ("round=" + BEFORE + "&order=newest", ["E02", "W01", "E01", "E03", "W02", "N01"]),
        ("round=" + BEFORE + "&flag=" + R, ["E01"]),
        ("round=all", ALL_IDS),
        ("round=all&status=missing", ["N01"]),
        ("round=all&flag=" + R, ["E03", "W01"]),
        ("round=all&order=oldest", ["N01", "E01", "W01", "E02", "E03", "W02"]),
        ("change=fixed", ["E01"]),
        ("change=new", ["W01"]),
        ("change=persisting", ["E02"]),
        ("change=new&flag=" + R, ["W01"]),
        ("change=persisting&flag=" + R, []),
        ("area=西区&status=late", ["W02"]),
        ("area=东区&order=oldest&status=reported", ["E01", "E02", "E03"]),
        ("status=reported&flag=" + DNS, ["E02"]),
        ("change=new&status=on_time", ["W01"]),
    ],
    "roster": [
        ("", ALL_IDS),
        ("school=东区", ["E01", "E02", "E03"]),
        ("flag=" + R, ["E03", "W01"]),
        ("area=西区", ["W01", "W02"]),
        ("status=missing", ["N01"]),
        ("status=reported", ["E01", "E02", "E03", "W01", "W02"]),
        ("order=newest", ["W02", "E03", "E02", "W01", "E01", "N01"]),
        ("order=oldest", ["N01", "E01", "W01", "E02", "E03", "W02"]),
        ("page=2", []),
        ("round=all", ALL_IDS),
        ("area=东区&flag=" + DNS, ["E02"]),
    ],
    "rounds": [
        ("", NAMES_NOW),
        ("school=东区", ["东区二中", "东区实验小学"]),
        ("flag=" + R, ["东区二中", "西区一中"]),
        ("status=on_time", ["东区实验小学", "西区一中", "东一中"]),
        ("status=late", ["西区小学", "东区二中"]),
        ("status=missing", []),
        ("status=reported", NAMES_NOW),
        ("order=oldest", NAMES_NOW[::-1]),
        ("order=newest", NAMES_NOW),
        ("page=2", []),
        ("round=" + BEFORE, NAMES_BEFORE),
        ("round=" + BEFORE + "&status=late", ["某某学校", "东区实验小学"]),
        ("round=all", NAMES),
        ("round=all&flag=" + R, ["东区二中", "西区一中", "东区一中"]),
        ("change=new", ["西区一中"]),
        ("change=persisting", ["东区实验小学"]),
        ("change=fixed", []),
    ],
    "none": [
        ("", NAMES),
        ("school=东区", ["东区二中", "东区实验小学", "东区一中"]),
        ("flag=" + R, ["东区二中", "西区一中", "东区一中"]),
        ("flag=" + DNS, ["东区实验小学"]),
        ("status=reported", NAMES),
        ("status=missing", []),
        ("order=oldest", NAMES[::-1]),
        ("page=2", []),
        ("round=all", NAMES),
    ],
    # The 东区 head: her 片区's schools alone, whatever the filters.
    "head": [
        ("", ["E01", "E02", "E03"]),
        ("area=东区", ["E01", "E02", "E03"]),
        ("status=late", ["E03"]),
        ("flag=" + R, ["E03"]),
        ("order=newest", ["E03", "E02", "E01"]),
        ("change=fixed", ["E01"]),
        ("round=" + BEFORE + "&status=missing", ["E03"]),
        ("round=all&school=一中", ["E01"]),
    ],
}
# The other views' rows: (configuration, route, query, what comes back).
OTHER = [
    # The overview: the latest reports' names (sorted), or the total of reports.
    ("both", "/dashboard", "school=西区", ("latest", ["西区一中", "西区小学"])),
    ("both", "/dashboard", "round=" + BEFORE, ("total", 4)),
    ("both", "/dashboard", "round=all", ("total", 9)),
    ("none", "/dashboard", "school=东区", ("latest", ["东区一中", "东区二中", "东区实验小学",
                                                     "东区实验小学"])),
    ("none", "/dashboard", "round=all", ("total", 9)),
    ("head", "/dashboard", "round=all&school=一中", ("latest", ["东一中", "东区一中"])),
    # A school's own page, in pages of 50 reports.
    ("both", "/dashboard/school", "id=E01&page=1", ("reports", 2)),
    ("both", "/dashboard/school", "id=E01&page=2", ("reports", 0)),
    ("none", "/dashboard/school", "name=西区一中&page=1", ("reports", 2)),
    # The names that match no school, in pages of 200.
    ("both", "/dashboard/unmatched", "page=1", ("unmatched", ["某某学校"])),
    ("both", "/dashboard/unmatched", "page=2", ("unmatched", [])),
    ("both", "/dashboard/api/unmatched", "page=1", ("unmatched", ["某某学校"])),
    ("both", "/dashboard/api/unmatched", "page=2", ("unmatched", [])),
    # The export's school= is a text of the names typed, as the overview's; with round=.
    ("both", "/dashboard/export.csv", "school=东区", ("reports", ["东区二中", "东区实验小学"])),
    ("both", "/dashboard/export.csv", "round=" + BEFORE,
     ("reports", ["东区一中", "东区实验小学", "某某学校", "西区一中"])),
    ("both", "/dashboard/export.csv", "round=all&school=西区",
     ("reports", ["西区一中", "西区一中", "西区小学"])),
    ("none", "/dashboard/export.csv", "school=一中", ("reports", ["东一中", "东区一中", "西区一中",
                                                                 "西区一中"])),
    ("head", "/dashboard/export.csv", "round=all&school=一中", ("reports", ["东一中", "东区一中"])),
    # missing.csv: the missing schools by default, with the school view's filters.
    ("both", "/dashboard/missing.csv", "", ("roster rows", ["N01"])),
    ("both", "/dashboard/missing.csv", "round=" + BEFORE, ("roster rows", ["E03", "W02", "N01"])),
    ("both", "/dashboard/missing.csv", "round=" + BEFORE + "&area=西区", ("roster rows", ["W02"])),
    ("both", "/dashboard/missing.csv", "round=" + BEFORE + "&school=二中", ("roster rows", ["E03"])),
    ("roster", "/dashboard/missing.csv", "", ("roster rows", ["N01"])),
    ("head", "/dashboard/missing.csv", "round=" + BEFORE, ("roster rows", ["E03"])),
]


def utc(moment):
    """A moment at +08:00 as faketime takes it in UTC."""
    day, clock = moment.split(" ")
    at = datetime.datetime.fromisoformat(f"{day}T{clock}") - datetime.timedelta(hours=8)
    return "@" + at.strftime("%Y-%m-%d %H:%M:%S")


def csv_rows(text):
    return list(csv.DictReader(io.StringIO(text.lstrip("\ufeff"))))


def with_query(path, *parts):
    query = "&".join(p for p in parts if p)
    return path + ("?" + query if query else "")


def quoted(query):
    """A query's values percent-encoded, as a browser sends them; %XX kept as given."""
    return "&".join(k + "=" + urllib.parse.quote(v, safe="%") for k, v in
                    (part.split("=", 1) for part in query.split("&") if part))


def given(query):
    """The filters a query gives a value, by name."""
    return {part.split("=", 1)[0] for part in query.split("&") if part and "=" in part
            and part.split("=", 1)[1]}


@unittest.skipUnless(COLLECTOR and os.path.exists(FAKETIME), "the collector and faketime")
class FiltersTest(unittest.TestCase):
    engine = "SQLite"
    collector = None

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="netcheck-filters-")
        if cls.engine == "SQLite":
            cls.database = "sqlite:" + os.path.join(cls.work, "reports.db")
        elif POSTGRES_URL:
            cls.database = POSTGRES_URL
            PostgresDatabase(POSTGRES_URL).psql(
                "DROP TABLE IF EXISTS reports, school_summary, carrier_counts, period_counts, "
                "rounds, round_schools, sessions, accounts, audit")
        else:
            raise unittest.SkipTest("PostgreSQL is not available here (NETCHECK_TEST_POSTGRES_URL)")
        cls.files = {}
        for name, text, encoding in [("roster.csv", ROSTER, "utf-8"),
                                     ("roster-gb.csv", ROSTER, "gb18030"),
                                     ("rounds.csv", ROUNDS, "utf-8"), ("ranges", RANGES, "utf-8")]:
            cls.files[name] = os.path.join(cls.work, name)
            with open(cls.files[name], "w", encoding=encoding, newline="") as f:
                f.write(text)
        for name, role in [(ADMIN, ["--role", "admin"]),
                           (HEAD, ["--role", "area", "--areas", "东区"])]:
            status, _, err = run_account(cls.database, "add", name, *role, password=PASSWORD)
            assert status == 0, err
        for moment, reports in MOMENTS:
            process = cls.start("both", faketime=moment)
            try:
                for name, _, _, flags in reports:
                    status, text = cls.submit({**CLEAN, "school": name, **FLAGS[flags]})
                    assert status == 200, text
            finally:
                cls.stop(process)
        cls.routes = [line.split("\t") for line in subprocess.run(
            [COLLECTOR, "routes"], capture_output=True, text=True, check=True).stdout.splitlines()]
        cls.admin, cls.head = Client(PORT, "198.51.100.60"), Client(PORT, "198.51.100.61")

    @classmethod
    def start(cls, config, faketime=None):
        """A collector of a configuration: with a roster and rounds (both), either, or neither."""
        extra = {"both": ["--roster", cls.files["roster.csv"], "--rounds", cls.files["rounds.csv"]],
                 "gb18030": ["--roster", cls.files["roster-gb.csv"],
                             "--rounds", cls.files["rounds.csv"]],
                 "roster": ["--roster", cls.files["roster.csv"]],
                 "rounds": ["--rounds", cls.files["rounds.csv"]], "none": []}[config]
        env = dict(os.environ)
        if faketime:
            env.update({"LD_PRELOAD": FAKETIME, "FAKETIME": utc(faketime), "TZ": "UTC",
                        "FAKETIME_DONT_FAKE_MONOTONIC": "1",
                        "ASAN_OPTIONS": ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"),
                                                               "verify_asan_link_order=0"]))})
        with open(os.path.join(cls.work, "collector.err"), "a") as err:
            process = subprocess.Popen(
                [COLLECTOR, "--plain-http", "--listen", f"127.0.0.1:{PORT}", "--database",
                 cls.database, "--carrier-ranges", cls.files["ranges"], "--utc-offset", "+08:00",
                 "--trusted-proxy", "127.0.0.1", "--unlimited-clients", "127.0.0.1", *extra],
                stderr=err, stdout=subprocess.DEVNULL, env=env)
        if not wait_for_port(PORT, 30):
            process.kill()
            raise AssertionError("the collector did not start: " + cls.errors())
        return process

    @classmethod
    def stop(cls, process):
        process.send_signal(signal.SIGTERM)
        assert process.wait(timeout=30) == 0, cls.errors()

    @classmethod
    def errors(cls):
        with open(os.path.join(cls.work, "collector.err"), encoding="utf-8") as f:
            return f.read()

    @classmethod
    def submit(cls, record):
        connection = http.client.HTTPConnection("127.0.0.1", PORT, timeout=30)
        try:
            connection.request("POST", "/api/client_submit", json.dumps(record).encode())
            response = connection.getresponse()
            return response.status, response.read().decode()
        finally:
            connection.close()

    def serve(self, config):
        """The collector of `config` ("head": both, read by the 东区 head), signed in."""
        cls = type(self)
        if cls.collector:
            self.stop(cls.collector)
        cls.collector = None
        cls.collector = self.start("both" if config == "head" else config)
        for client, name in [(self.admin, ADMIN), (self.head, HEAD)]:
            if not client.cookie:
                self.assertEqual(client.sign_in(name, PASSWORD)[0], 303)
        return self.head if config == "head" else self.admin

    def get(self, client, path, status=200):
        code, text, _ = client.request("GET", path)
        self.assertEqual(code, status, f"{path}: {text[:300]}")
        return text

    # What arrived, as the rows a table says.

    @staticmethod
    def html_listed(html, by_roster):
        if by_roster:
            return re.findall(r'<tr class="[a-z_]+"><td class="school">.*?</td><td class="id">([^<]*)</td>', html)
        return re.findall(r'<td class="school"><a href="[^"]*">([^<]*)</a>', html)

    @staticmethod
    def json_listed(text, by_roster):
        return [s["school_id" if by_roster else "school"] for s in json.loads(text)["schools"]]

    def what(self, client, route, query, kind):
        text = self.get(client, with_query(route, quoted(query)))
        if kind == "latest":
            table = re.search(r'<table id="latest">(.*?)</table>', text, re.S).group(1)
            return sorted(re.findall(r'<td class="school">([^<]*)</td>', table))
        if kind == "total":
            return int(re.search(r'<strong id="total">(\d+)</strong>', text).group(1))
        if kind == "reports" and route.endswith(".csv"):
            return sorted(row["school"] for row in csv_rows(text))
        if kind == "reports":
            table = re.search(r'<table id="reports">(.*?)</table>', text, re.S).group(1)
            return len(re.findall(r"<tr><td", table))
        if kind == "unmatched" and "/api/" in route:
            return [n["name"] for n in json.loads(text)["unmatched"]]
        if kind == "unmatched":
            return re.findall(r'<td class="school"><a href="[^"]*">([^<]*)</a>', text)
        if kind == "roster rows":
            return [row["学校编号"] for row in csv_rows(text)]
        raise AssertionError(kind)

    def exported(self, config, query, listed):
        """The reports export.csv must give for a query that filters by schools: those, in the
        round, of the schools the school view lists."""
        rounds = config in ("both", "rounds", "head")
        chosen = dict(p.split("=", 1) for p in query.split("&") if p).get(
            "round", NOW if rounds else "all")
        by_roster = config in ("both", "roster", "head")
        return sorted(name for name, school, round_, _ in REPORTS
                      if (chosen == "all" or round_ == chosen)
                      and (school if by_roster else name) in listed)

    def test_every_filter_on_every_view(self):
        exercised = set()  # (route, filter) pairs some row gave a value to
        self.assertTrue(self.routes)
        routes = {path: who for path, _, who in self.routes}
        for path in routes:
            self.assertIn(path, TAKES, "a route the filter table has no row for")
        for config in ["both", "roster", "rounds", "none", "head"]:
            client = self.serve(config)
            by_roster = config in ("both", "roster", "head")
            for query, listed in LISTED[config]:
                with self.subTest(config=config, query=query):
                    for route, read in [("/dashboard/schools", self.html_listed),
                                        ("/dashboard/api/schools", self.json_listed)]:
                        exercised |= {(route, f) for f in given(query)}
                        text = self.get(client, with_query(route, quoted(query)))
                        self.assertEqual(read(text, by_roster), listed, route)
                    filters = given(query)
                    if filters & {"flag", "area", "status", "change"} and \
                            not filters & {"school", "order", "page"}:
                        route = "/dashboard/export.csv"
                        exercised |= {(route, f) for f in filters}
                        self.assertEqual(self.what(client, route, query, "reports"),
                                         self.exported(config, query, listed), route)
                    if by_roster and "page" not in filters and "status" in filters:
                        route = "/dashboard/missing.csv"
                        exercised |= {(route, f) for f in filters}
                        self.assertEqual(self.what(client, route, query, "roster rows"), listed,
                                         route)
            for row_config, route, query, (kind, expected) in OTHER:
                if row_config != config:
                    continue
                with self.subTest(config=config, route=route, query=query):
                    exercised |= {(route, f) for f in given(query)}
                    self.assertEqual(self.what(client, route, query, kind), expected)
            self.refusals(config, client, routes)
        # Each filter a view takes is shown to do something there.
        missed = sorted((route, f) for route, taken in TAKES.items() for f in taken
                        if (route, f) not in exercised)
        self.assertEqual(missed, [], "filters a view takes that no row of the tables gives it")

    def refusals(self, config, client, routes):
        """Every filter a view does not take, and every value outside a filter's values, is
        400 with a short text that names the filter; a 片区 head's pages of the administrator
        stay 404 to her."""
        for route, who in routes.items():
            hidden = config == "head" and who == "admin"
            # A view's own selection, so that what is refused is the filter alone.
            base = {"/dashboard/school": "id=E01" if config != "rounds" and config != "none"
                    else "name=东区一中", "/dashboard/report": "id=1"}.get(route, "")
            cases = [(f"{f}={GOOD[f]}", f) for f in FILTERS if f not in TAKES[route]]
            cases += [(q, f) for q, f in BAD if f in TAKES[route]]
            cases += [(q, f) for configs, q, f in BAD_IN
                      if config in configs and given(q) <= TAKES[route]]
            for query, named in cases:
                with self.subTest(config=config, route=route, query=query):
                    code, text, _ = client.request("GET", with_query(route, quoted(base), quoted(query)))
                    if hidden:
                        self.assertEqual(code, 404)
                        continue
                    self.assertEqual(code, 400, text[:300])
                    self.assertIn(named, text)
                    self.assertLess(len(text), 120)
                    self.assertRegex(text, "[\u4e00-\u9fff]")

    def test_missing_csv_gives_the_roster_rows_back(self):
        # The roster's header, then each school's row: every cell, extra columns included, in
        # the roster's order; a row shorter than the header has empty cells; each cell quoted,
        # one a spreadsheet would take for a formula defused.
        header = '\ufeff"学校编号","学校名称","片区","联系人","联系电话","别名","备注"\r\n'
        missing_before = (header +
                          '"E03","东区二中","东区","王老师","\'=1+2","",""\r\n'
                          '"W02","西区小学","西区","","","",""\r\n'
                          '"N01","无片区学校","","孙老师","13800000006","",""\r\n').encode()
        reported = (header +
                    '"E01","东区一中","东区","张老师","13800000001","东一中","初中部,高中部"\r\n'
                    '"E02","东区实验小学","东区","李老师","\'+86 138 0000 0002","",""\r\n'
                    '"E03","东区二中","东区","王老师","\'=1+2","",""\r\n'
                    '"W01","西区一中","西区","赵老师","13800000004","","备注 ""带引号"""\r\n'
                    '"W02","西区小学","西区","","","",""\r\n').encode()
        for config in ["both", "gb18030"]:
            client = self.serve(config)
            for query, expected in [("round=" + BEFORE, missing_before),
                                    ("round=all&status=reported", reported)]:
                with self.subTest(config=config, query=query):
                    self.assertEqual(self.raw(client, with_query("/dashboard/missing.csv",
                                                                 quoted(query))), expected)
        # Read by a 片区 head: her schools' rows under the same header.
        client = self.serve("head")
        self.assertEqual(self.raw(client, with_query("/dashboard/missing.csv",
                                                     quoted("round=all&status=reported"))),
                         b"".join(reported.split(b"\r\n")[i] + b"\r\n" for i in range(4)))

    def raw(self, client, path):
        connection = http.client.HTTPConnection("127.0.0.1", PORT, timeout=30)
        try:
            connection.request("GET", path, headers={"X-Forwarded-For": client.address,
                                                     "Cookie": client.cookie})
            response = connection.getresponse()
            body = response.read()
            self.assertEqual(response.status, 200, body[:300])
            self.assertEqual(response.getheader("Content-Type"), "text/csv; charset=utf-8")
            return body
        finally:
            connection.close()

    @classmethod
    def tearDownClass(cls):
        if cls.collector:
            cls.stop(cls.collector)


class FiltersPostgresTest(FiltersTest):
    engine = "PostgreSQL"


if __name__ == "__main__":
    unittest.main()
