"""The district's roster: every roster school reported or missing under whichever of its names
was typed, the names that match none, the missing schools' CSV, the overview's completion by
片区, SIGHUP reloading it, and a roster the collector refuses."""

import html
import http.client
import json
import os
import re
import signal
import ssl
import subprocess
import time
import unittest
import urllib.parse
import uuid

from collector_test import (CLEAN, COLLECTOR, KEYS, RANGES, SQLiteDatabase, databases,
                            district_time, labels, start_collector)
from harness import PORT, SUBMIT, ToolTestCase

ROSTER_PORT = PORT + 9
TOKEN = "roster-token-0123456789abcdefghijklmn"

# Two 片区 and a school in none; aliases with each separator, a quoted alias cell holding a
# line break, a character that GB18030 writes in four bytes (㮾, of a place name), and cells a
# spreadsheet would take for formulas.
ROSTER = """学校编号,学校名称,片区,别名
D01,第1中学,东区,一中；县一中
D02,实验小学,东区,"实小、师大附小
实验小学本部"
D03,"育才中学 ""东校""\",东区,=育才;-东校
X01,SH中学,西区,上海中学|SHZX
X02,光明小学,西区,㮾下小学
N01,@红星学校,,红星
"""
SCHOOLS = [("D01", "第1中学", "东区"), ("D02", "实验小学", "东区"),
           ("D03", '育才中学 "东校"', "东区"), ("X01", "SH中学", "西区"), ("X02", "光明小学", "西区"),
           ("N01", "@红星学校", "")]
NAMES = {school_id: name for school_id, name, _ in SCHOOLS}

ENCODINGS = [
    ("UTF-8 with a byte order mark, CRLF", lambda text: b"\xef\xbb\xbf" + text.replace("\n", "\r\n").encode()),
    ("GB18030", lambda text: text.encode("gb18030")),
]

NO_ROUTES = {"routes": "无法获取路由表"}
OTHER_EXIT = {"public_ip": "198.51.100.20"}  # 电信 by RANGES, while the probe answered 联通
# The reports in the order sent: the name typed, what differs from a clean report, the flags
# that report carries, and the roster school it is (None: no school).
REPORTS = [
    ("一中", NO_ROUTES, ["未取得路由表"], "D01"),                   # an alias
    ("第一中学", {}, [], None),                                      # 一 for 1: no school's name
    ("实验小学", NO_ROUTES, ["未取得路由表"], "D02"),               # the name itself
    ("第１中学 ", {}, [], "D01"),                                    # full-width 1, a space after
    ("ｓｈ\u3000中学", OTHER_EXIT, ["DNS 与出口运营商不一致"], "X01"),  # full-width, lower case
    ("第一中学", {}, [], None),
    ("实验中学", {}, [], None),
    ("某某职业技术学院", {}, [], None),
]
# Whom the unknown names may have meant: the nearest first, ties in roster order. 第一中学 is
# one edit from 第1中学 and two from SH中学 and 上海中学; 实验中学 one from 实验小学 and two
# from 第1中学 and SH中学.
SUGGESTED = {"第一中学": ["D01", "X01"], "实验中学": ["D02", "D01", "X01"], "某某职业技术学院": []}
EXIT_CARRIERS = {"203.0.113.7": "联通", "198.51.100.20": "电信"}


def policy_directives(header):
    """A Content-Security-Policy as {directive: its values}."""
    directives = {}
    for part in header.split(";"):
        name, _, values = part.strip().partition(" ")
        if name:
            directives[name] = values.strip()
    return directives


@unittest.skipUnless(COLLECTOR, "the collector is built for Linux only")
class RosterCase(ToolTestCase):
    """A collector of each test's own, on a database of its own, with a roster file."""

    engine = "SQLite"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        if cls.engine not in databases(cls.workspace, "roster"):
            raise unittest.SkipTest(f"{cls.engine} is not available here (NETCHECK_TEST_POSTGRES_URL)")
        cls.token_file = cls.workspace.path("roster-token")
        with open(cls.token_file, "w") as f:
            f.write(TOKEN + "\n")
        cls.ranges = cls.workspace.path("roster-ranges")
        with open(cls.ranges, "w") as f:
            f.write(RANGES)

    def start(self, roster_bytes):
        """A collector with this roster on an empty database; its error log is `self.log`."""
        if self.engine == "SQLite":
            self.database = SQLiteDatabase(self.workspace.path(f"roster-{uuid.uuid4().hex[:8]}.db"))
        else:
            self.database = databases(self.workspace, "roster")[self.engine]
            self.database.clear()
        self.roster = self.workspace.path(f"roster-{uuid.uuid4().hex[:8]}.csv")
        with open(self.roster, "wb") as f:
            f.write(roster_bytes)
        self.log = open(self.workspace.path(f"roster-{uuid.uuid4().hex[:8]}.log"), "w+")
        self.addCleanup(self.log.close)
        collector = start_collector(self.workspace, ROSTER_PORT, self.database, "--token-file",
                                    self.token_file, "--roster", self.roster, "--carrier-ranges",
                                    self.ranges, "--utc-offset", "+08:00", stderr=self.log)
        self.addCleanup(collector.wait)
        self.addCleanup(collector.terminate)
        self.collector = collector

    def request(self, method, path, body=None, token=TOKEN):
        """One request on a connection of its own: the status, the headers and the body."""
        context = ssl.create_default_context(cafile=self.workspace.ca[0])
        connection = http.client.HTTPSConnection("127.0.0.1", ROSTER_PORT, context=context, timeout=10)
        try:
            connection.request(method, path, body=body,
                               headers={"Authorization": f"Bearer {token}"} if token else {})
            response = connection.getresponse()
            return response.status, response, response.read()
        finally:
            connection.close()

    def submit(self, school, changes=None):
        record = {**{k: "" for k in KEYS}, **CLEAN, **(changes or {}), "school": school}
        status, _, body = self.request("POST", SUBMIT, json.dumps(record).encode(), token=None)
        self.assertEqual(status, 200, body.decode())

    def text(self, path):
        status, _, body = self.request("GET", path)
        self.assertEqual(status, 200, body.decode())
        return body.decode()

    def answer(self, path):
        return json.loads(self.text(path))

    def reload(self, roster_bytes):
        """Writes the roster file, sends SIGHUP and waits for the reload; what it logged."""
        with open(self.roster, "wb") as f:
            f.write(roster_bytes)
        mark = self.log.seek(0, os.SEEK_END)
        self.collector.send_signal(signal.SIGHUP)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            self.log.seek(mark)
            logged = self.log.read()
            if "reloaded" in logged:
                return logged
            time.sleep(0.05)
        self.fail("the collector did not reload")

    def expected_schools(self, reports):
        """Every roster school as the JSON answer gives it, by id, from the rows stored for
        `reports` (sent in that order, one after the other): each typed name on the school
        the test says it is."""
        rows = self.database.rows()
        self.assertEqual([r["school"] for r in rows], [r[0] for r in reports])
        order = lambda row: (row["received_at"], row["id"])
        expected = {}
        for school_id, name, area in SCHOOLS:
            mine = [(row, report) for row, report in zip(rows, reports) if report[3] == school_id]
            entry = {"school_id": school_id, "school": name, "area": area}
            if not mine:
                expected[school_id] = {**entry, "status": "missing", "reported_as": [],
                                       "reports": 0, "flags": []}
                continue
            latest_of = {}  # each name typed: its latest row
            for row, _ in mine:
                if row["school"] not in latest_of or order(row) > order(latest_of[row["school"]]):
                    latest_of[row["school"]] = row
            latest, (_, _, flags, _) = max(mine, key=lambda m: order(m[0]))
            expected[school_id] = {
                **entry, "status": "reported",
                "reported_as": sorted(latest_of, key=lambda n: order(latest_of[n]), reverse=True),
                "reports": len(mine),
                "first_report": district_time(min(row["received_at"] for row, _ in mine)),
                "last_report": district_time(latest["received_at"]),
                "latest_report_id": latest["id"], "public_ip": latest["public_ip"],
                "client_address": latest["client_address"],
                "exit_carrier": EXIT_CARRIERS.get(latest["public_ip"], ""),
                "local_ip": latest["local_ip"], "outbound_if": latest["outbound_if"],
                "configured_dns": latest["configured_dns"], "c4_result": latest["c4_result"],
                "probe_labels": labels(latest["c4_result"]), "flags": flags}
        return expected

    def expected_unmatched(self, reports):
        """The unmatched names as the JSON answer gives them: the most reported first, then
        the latest, then by name."""
        rows = self.database.rows()
        names = {}
        for row, (typed, _, _, school_id) in zip(rows, reports):
            if school_id is None:
                names.setdefault(typed, []).append(row)
        latest = {n: max(r["received_at"] for r in named) for n, named in names.items()}
        listed = sorted(names)  # a stable sort keeps this order among equals
        listed.sort(key=lambda n: (len(names[n]), latest[n]), reverse=True)
        return [{"name": n, "reports": len(names[n]), "last_report": district_time(latest[n]),
                 "suggestions": [{"school_id": s, "school": NAMES[s]} for s in SUGGESTED[n]]}
                for n in listed]


class RosterTest(RosterCase):

    def test_the_views_by_the_roster(self):
        for encoding, encode in ENCODINGS:
            with self.subTest(encoding):
                try:
                    self.start(encode(ROSTER))
                    for typed, changes, _, _ in REPORTS:
                        self.submit(typed, changes)
                    self.views_by_the_roster()
                finally:
                    self.doCleanups()  # the collector stopped before the next one starts

    def views_by_the_roster(self):
        schools = self.expected_schools(REPORTS)
        every = [s for s, _, _ in SCHOOLS]
        page = {"page": 1, "per_page": 200}
        filters = [
            ("", every),
            ("status=missing", ["D03", "X02", "N01"]),
            ("status=reported&area=东区", ["D01", "D02"]),
            ("status=missing&area=西区", ["X02"]),
            ("area=未分片区", ["N01"]),
            # 一中 reported without routes, but the school's latest report, as 第１中学, has them.
            ("flag=未取得路由表", ["D02"]),
            ("flag=DNS 与出口运营商不一致&status=reported", ["X01"]),
            ("flag=DNS 与出口运营商不一致&area=东区", []),
            ("school=县一中", ["D01"]),  # an alias
            ("school=ｓｈ", ["X01"]),   # a part of a name, folded
        ]
        for query, ids in filters:
            with self.subTest(query):
                quoted = urllib.parse.urlencode(urllib.parse.parse_qsl(query))
                self.assertEqual(self.answer("/dashboard/api/schools?" + quoted),
                                 {"schools": [schools[i] for i in ids], **page, "total": len(ids)})
        self.assertEqual(self.answer("/dashboard/api/schools?page=2"),
                         {"schools": [], "page": 2, "per_page": 200, "total": len(every)})
        self.assertEqual(self.request("GET", "/dashboard/api/schools?status=sideways")[0], 400)

        unmatched = self.expected_unmatched(REPORTS)
        self.assertEqual(self.answer("/dashboard/api/unmatched"),
                         {"unmatched": unmatched, **page, "total": len(unmatched)})

        status, response, body = self.request("GET", "/dashboard/missing.csv")
        self.assertEqual((status, response.getheader("Content-Type")), (200, "text/csv; charset=utf-8"))
        # The roster's own rows: its header and each cell as it gave it, written back quoted.
        self.assertEqual(body, '\ufeff"学校编号","学校名称","片区","别名"\r\n'
                               '"D03","育才中学 ""东校""","东区","\'=育才;-东校"\r\n'
                               '"X02","光明小学","西区","㮾下小学"\r\n'
                               '"N01","\'@红星学校","","红星"\r\n'.encode())

        # The overview: how many have reported, a bar per 片区 whose parts lead to the schools
        # they count, and the flag chart counting each roster school once.
        overview = self.text("/dashboard")
        reported = [s for s in every if schools[s]["status"] == "reported"]
        self.assertIn(f'<p id="completion">已上报 {len(reported)} / {len(every)} 所学校 · ', overview)
        self.assertIn(f'<a id="unmatched" href="/dashboard/unmatched">{len(unmatched)} 个名称未对应名册</a>',
                      overview)
        chart = re.search(r'<div id="area-chart"[^>]*>(.*?)</div>', overview).group(1)
        bars = re.findall(r'<g class="area"><text[^>]*>([^<]*)</text>(.*?)</g>', chart)
        self.assertEqual([label for label, _ in bars], ["东区", "西区", "未分片区"])
        for label, bar in bars:
            with self.subTest(area=label):
                area = "" if label == "未分片区" else label
                ids = {"reported": [s for s in reported if schools[s]["area"] == area],
                       "missing": [s for s in every if schools[s]["area"] == area and s not in reported]}
                counts = len(ids["reported"]), len(ids["reported"]) + len(ids["missing"])
                self.assertRegex(bar, f">{counts[0]} / {counts[1]}</text>$")
                for kind, status in [("done", "reported"), ("not-done", "missing")]:
                    link = f"/dashboard/schools?area={urllib.parse.quote(label, safe='')}&status={status}"
                    found = re.findall(f'<a class="{kind}" href="([^"]*)">', bar)
                    self.assertEqual(found, [html.escape(link)] if ids[status] else [])
                    if ids[status]:
                        listed = re.findall(r'<td class="school"><a href="[^"]*">([^<]*)</a></td>',
                                            self.text(link))
                        self.assertEqual(listed, [html.escape(NAMES[s]) for s in ids[status]])
        for flag in ["未取得路由表", "DNS 与出口运营商不一致"]:
            with self.subTest(flag):
                link = "/dashboard/schools?flag=" + urllib.parse.quote(flag, safe="")
                count = sum(flag in s["flags"] for s in schools.values())
                self.assertRegex(overview, f'<a href="{re.escape(link)}"><text[^>]*>{flag}</text>'
                                           f'<rect[^>]*/><text[^>]*>{count}</text></a>')

        for path in ["/dashboard/api/schools", "/dashboard/schools", "/dashboard/api/unmatched",
                     "/dashboard/unmatched", "/dashboard/missing.csv"]:
            with self.subTest(path, token="none"):
                status, _, body = self.request("GET", path, token=None)
                self.assertEqual(status, 401)
                self.assertNotIn("光明小学", body.decode())

    def test_reloaded_on_sighup(self):
        self.start(ROSTER.encode())
        reports = [("SH中学", {}, [], "X01"), ("第一中学", {}, [], None)]
        for typed, changes, _, _ in reports:
            self.submit(typed, changes)
        every = lambda schools: {"schools": [schools[s] for s, _, _ in SCHOOLS], "page": 1,
                                 "per_page": 200, "total": len(SCHOOLS)}
        before = self.expected_schools(reports)
        self.assertEqual(before["D01"]["status"], "missing")
        self.assertEqual(self.answer("/dashboard/api/schools"), every(before))
        self.assertEqual(self.answer("/dashboard/api/unmatched"),
                         {"unmatched": self.expected_unmatched(reports), "page": 1, "per_page": 200,
                          "total": 1})

        # 第一中学 becomes an alias of 第1中学: its report is that school's now.
        aliased = ROSTER.replace("一中；县一中", "一中；县一中、第一中学")
        logged = self.reload(aliased.encode())
        self.assertIn(f"6 schools in 3 areas from the roster {self.roster}", logged)
        reports[1] = ("第一中学", {}, [], "D01")
        after = self.expected_schools(reports)
        self.assertEqual((after["D01"]["status"], after["D01"]["reported_as"]), ("reported", ["第一中学"]))
        nothing = {"unmatched": [], "page": 1, "per_page": 200, "total": 0}
        self.assertEqual(self.answer("/dashboard/api/schools"), every(after))
        self.assertEqual(self.answer("/dashboard/api/unmatched"), nothing)
        missing_csv = self.request("GET", "/dashboard/missing.csv")[2]
        self.assertNotIn("第1中学".encode(), missing_csv)
        self.assertIn(">已上报 2 / 6 所学校 · ", self.text("/dashboard"))

        # Without the alias, a new school, and then an id given twice: none of it is taken.
        broken = ROSTER + "Y01,新建学校,北区,\nD02,重复学校,北区,\n"
        logged = self.reload(broken.encode("gb18030"))
        self.assertIn(f'reload: {self.roster} line 10: the id "D02" is given twice; '
                      "the previous roster stays", logged)
        self.assertEqual(self.answer("/dashboard/api/schools"), every(after))
        self.assertEqual(self.answer("/dashboard/api/unmatched"), nothing)
        self.assertEqual(self.request("GET", "/dashboard/missing.csv")[2], missing_csv)
        self.assertIn(">已上报 2 / 6 所学校 · ", self.text("/dashboard"))


class RosterOnPostgresTest(RosterTest):
    engine = "PostgreSQL"


HOSTILE_NAME = '<script>alert("名册")</script>实验学校'
HOSTILE_AREA = '<b onmouseover="x()">片区</b>'
HOSTILE_ROSTER = f"""学校编号,学校名称,片区,别名
"H<1>","{HOSTILE_NAME.replace('"', '""')}","{HOSTILE_AREA.replace('"', '""')}",脚本学校
P01,平安小学,"{HOSTILE_AREA.replace('"', '""')}",
"""


class RosterPagesTest(RosterCase):
    """What the roster says is shown as text, and a roster the collector will not start with."""

    def test_roster_texts_are_escaped(self):
        self.start(HOSTILE_ROSTER.encode())
        self.submit("脚本学校")
        self.submit(HOSTILE_NAME[:-1])  # one character short: suggests the school
        area = urllib.parse.quote(HOSTILE_AREA, safe="")
        name, area_text = html.escape(HOSTILE_NAME), html.escape(HOSTILE_AREA)
        pages = {
            "/dashboard/schools": [f'{name}</a></td>', f"<td class=\"area\">{area_text}</td>",
                                   f'<option value="{area_text}">{area_text}</option>',
                                   "<td class=\"id\">H&lt;1&gt;</td>"],
            f"/dashboard/schools?area={area}&status=missing": [
                f'<option value="{area_text}" selected>{area_text}</option>',
                '>平安小学</a></td>'],
            "/dashboard": [f">{area_text}</text>",
                           f'<a class="done" href="/dashboard/schools?area={area}&amp;status=reported">',
                           f'<a class="not-done" href="/dashboard/schools?area={area}&amp;status=missing">'],
            "/dashboard/unmatched": [f"{name}（H&lt;1&gt;）"],
        }
        for path, shown in pages.items():
            with self.subTest(path):
                status, response, body = self.request("GET", path)
                self.assertEqual(status, 200)
                text = body.decode()
                for piece in shown:
                    self.assertIn(piece, text)
                self.assertNotIn("<script", text)
                self.assertNotIn("<b ", text)
                policy = policy_directives(response.getheader("Content-Security-Policy"))
                self.assertEqual(policy.get("default-src"), "'none'")
                self.assertNotIn("script-src", policy)  # so none: default-src holds for scripts
        # The JSON answers hold the texts as written, with no "<" a browser could sniff.
        answers = [("/dashboard/api/schools", lambda a: a["schools"][0]["school"], HOSTILE_NAME),
                   ("/dashboard/api/schools", lambda a: a["schools"][0]["area"], HOSTILE_AREA),
                   ("/dashboard/api/unmatched", lambda a: a["unmatched"][0]["suggestions"][0]["school"],
                    HOSTILE_NAME)]
        for path, member, written in answers:
            with self.subTest(path, text=written):
                status, response, body = self.request("GET", path)
                self.assertEqual((status, response.getheader("X-Content-Type-Options")), (200, "nosniff"))
                self.assertNotIn(b"<", body)
                self.assertEqual(member(json.loads(body)), written)

    def test_a_roster_longer_than_a_page(self):
        """Pages of 200 roster schools, in the roster's order, with links to the pages before
        and after that keep the filters."""
        schools = [(f"S{i:03}", f"第{i:03}学校", "东区" if i % 2 == 0 else "西区") for i in range(450)]
        self.start(("学校编号,学校名称,片区,别名\n" +
                    "".join(f"{i},{name},{area},\n" for i, name, area in schools)).encode())
        self.submit("第000学校")
        missing = [{"school_id": i, "school": name, "area": area, "status": "missing",
                    "reported_as": [], "reports": 0, "flags": []}
                   for i, name, area in schools[1:] if area == "东区"]
        query = "area=%E4%B8%9C%E5%8C%BA&status=missing"
        listed = []
        for page, size in [(1, 200), (2, len(missing) - 200)]:
            with self.subTest(page=page):
                answer = self.answer(f"/dashboard/api/schools?{query}&page={page}")
                self.assertEqual((answer["page"], answer["per_page"], answer["total"], len(answer["schools"])),
                                 (page, 200, len(missing), size))
                listed += answer["schools"]
        self.assertEqual(listed, missing)
        first, second = self.text(f"/dashboard/schools?{query}"), self.text(f"/dashboard/schools?{query}&page=2")
        base = "/dashboard/schools?school=&amp;" + query.replace("&", "&amp;")
        self.assertIn(f'id="shown">共 {len(missing)} 所学校，第 1 / 2 页<', first)
        self.assertIn(f'id="next" href="{base}&amp;page=2"', first)
        self.assertNotIn('id="previous"', first)
        self.assertIn(f'id="previous" href="{base}"', second)
        self.assertNotIn('id="next"', second)
        self.assertEqual([first.count('<tr class="missing">'), second.count('<tr class="missing">')],
                         [200, len(missing) - 200])

    def test_a_bad_roster_refuses_the_start(self):
        cert, key = self.workspace.server_cert
        roster = self.workspace.path("bad-roster.csv")
        absent = self.workspace.path("no-such-roster.csv")
        # The quoted alias with a line break puts the second D01 on line 5.
        twice = ('学校编号,学校名称,片区,别名\r\nD01,第1中学,东区,"一中\r\n县一中"\r\n'
                 "D02,实验小学,东区,\r\nD01,光明小学,西区,\r\n")
        cases = [("an id twice", roster, twice.encode("gb18030"), f'{roster} line 5: the id "D01" is given twice'),
                 ("no such file", absent, None, f"cannot read the roster from {absent}")]
        for name, path, contents, error in cases:
            with self.subTest(name):
                if contents is not None:
                    with open(path, "wb") as f:
                        f.write(contents)
                result = subprocess.run([COLLECTOR, "--listen", f"127.0.0.1:{ROSTER_PORT}", "--tls-cert", cert,
                                         "--tls-key", key, "--database",
                                         "sqlite:" + self.workspace.path("bad-roster.db"), "--roster", path],
                                        capture_output=True, text=True, timeout=10)
                self.assertNotEqual(result.returncode, 0)
                self.assertEqual(result.stderr, f"netcheck-collector: {error}\n")


if __name__ == "__main__":
    unittest.main()
