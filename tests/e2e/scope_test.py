"""A 片区 head's dashboard, walked over every route the collector lists (netcheck-collector
routes, so that a new route cannot be left out): each page, JSON answer and CSV export she
receives equals the administrator's restricted to her 片区's schools (rows, totals, chart
counts, CSV rows); another 片区's school, report and export, a name that is nobody's, and the
administrator's own pages are 404 to her; and without a roster she sees no school."""

import csv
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
from collector_test import COLLECTOR, RANGES
from harness import wait_for_port

PORT = 28036
HEAD, ADMIN = "head.east", "admin.all"
PASSWORD = "a password for the walk"
ROSTER = """学校编号,学校名称,片区,别名
E01,东区一中,东区,东一中
E02,东区实验小学,东区,
E03,东区二中,东区,
W01,西区一中,西区,
W02,西区小学,西区,
"""
ROUNDS = "轮次,开始,截止\n上学期,2025-09-01,2025-09-30\n本学期,2026-03-01,2026-03-31\n"
HERS = {"E01", "E02", "E03"}
HER_NAMES = {"东区一中", "东一中", "东区实验小学"}
CLEAN = {"local_ip": "10.0.0.2", "public_ip": "203.0.113.7", "configured_dns": "10.0.0.1",
         "interfaces_info": "网卡|10.0.0.2|10.0.0.1", "outbound_if": "网卡 (10.0.0.2)",
         "routes": "IPv4 Route Table\r\n0.0.0.0  0.0.0.0  10.0.0.1\r\n"}
# What is sent, as (the name typed, the probe's answer, what differs from a clean report).
SENT = [("东区一中", "221.0.0.130 (联通)", {}),
        ("东一中", "218.0.0.189 (电信)", {"routes": "无法获取路由表"}),
        ("东区实验小学", "221.0.0.130 (联通)", {}),
        ("西区一中", "218.0.0.189 (电信)", {}),
        ("西区一中", "218.0.0.189 (电信)", {"routes": "无法获取路由表"}),
        ("西区小学", "112.0.0.139 (移动)", {}),
        ("某某学校", "221.0.0.130 (联通)", {})]


def csv_rows(text):
    return list(csv.DictReader(io.StringIO(text.lstrip("\ufeff"))))


def chart(html, name):
    """The page's <div id=NAME> that holds a chart."""
    found = re.search(f'<div id="{name}"[^>]*>(.*?)</div>', html, re.S)
    assert found, name
    return found.group(1)


def bars(html, name):
    """A bar chart's bars, label to count."""
    return {label: int(count) for label, count in re.findall(
        r'<text x="0" y="\d+">([^<]*)</text><rect[^>]*/><text x="100%" y="\d+" '
        r'text-anchor="end">(\d+)</text>', chart(html, name))}


def reports_by_day(html):
    """The day chart's reports, all its columns together."""
    return sum(int(n) for n in re.findall(r'<title>[^<]*：(\d+) 份</title>', chart(html, "day-chart")))


@unittest.skipUnless(COLLECTOR, "the collector is built for Linux only")
class ScopeTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="netcheck-scope-")
        cls.database = "sqlite:" + os.path.join(cls.work, "reports.db")
        for name, text in [("roster.csv", ROSTER), ("rounds.csv", ROUNDS), ("ranges", RANGES)]:
            with open(os.path.join(cls.work, name), "w", encoding="utf-8") as f:
                f.write(text)
        for name, role in [(ADMIN, ["--role", "admin"]), (HEAD, ["--role", "area", "--areas", "东区"])]:
            status, _, err = run_account(cls.database, "add", name, *role, password=PASSWORD)
            assert status == 0, err
        cls.collector = cls.start("--roster", os.path.join(cls.work, "roster.csv"),
                                  "--rounds", os.path.join(cls.work, "rounds.csv"))
        for name, c4, changes in SENT:
            record = {**CLEAN, "school": name, "c4_result": c4, **changes}
            status, text, _ = cls.submit(record)
            assert status == 200, text
        cls.admin, cls.head = Client(PORT, "198.51.100.40"), Client(PORT, "198.51.100.41")
        assert cls.admin.sign_in(ADMIN, PASSWORD)[0] == 303
        assert cls.head.sign_in(HEAD, PASSWORD)[0] == 303
        cls.routes = [line.split("\t") for line in subprocess.run(
            [COLLECTOR, "routes"], capture_output=True, text=True, check=True).stdout.splitlines()]

    @classmethod
    def start(cls, *extra):
        with open(os.path.join(cls.work, "collector.err"), "a") as err:
            process = subprocess.Popen(
                [COLLECTOR, "--plain-http", "--listen", f"127.0.0.1:{PORT}", "--database",
                 cls.database, "--carrier-ranges", os.path.join(cls.work, "ranges"),
                 "--utc-offset", "+08:00", "--trusted-proxy", "127.0.0.1",
                 "--unlimited-clients", "127.0.0.1", *extra], stderr=err,
                stdout=subprocess.DEVNULL)
        if not wait_for_port(PORT):
            process.kill()
            raise AssertionError("the collector did not start")
        return process

    @classmethod
    def submit(cls, record):
        connection = http.client.HTTPConnection("127.0.0.1", PORT, timeout=10)
        try:
            connection.request("POST", "/api/client_submit", json.dumps(record).encode())
            response = connection.getresponse()
            return response.status, response.read().decode(), response
        finally:
            connection.close()

    @classmethod
    def tearDownClass(cls):
        cls.collector.send_signal(signal.SIGTERM)
        cls.collector.wait(timeout=20)

    def both(self, path):
        """The administrator's and the 片区 head's answers to one GET."""
        return self.admin.request("GET", path)[:2], self.head.request("GET", path)[:2]

    def ids_of(self, rows, key="id"):
        return {row[key] for row in rows}

    def test_every_route_is_walked(self):
        walks = {
            "/dashboard": self.walk_overview,
            "/dashboard/schools": self.walk_school_view,
            "/dashboard/api/schools": self.walk_school_json,
            "/dashboard/school": self.walk_school_pages,
            "/dashboard/report": self.walk_reports,
            "/dashboard/export.csv": self.walk_export,
            "/dashboard/missing.csv": self.walk_missing,
            "/dashboard/api/rounds": self.walk_rounds,
        }
        self.assertTrue(self.routes)
        figures = []
        for path, kind, who in self.routes:
            with self.subTest(path=path):
                if who == "admin":
                    (admin, _), (head, _) = self.both(path)
                    self.assertEqual((admin, head), (200, 404))
                    figures.append((path, "HTTP status", admin, head))
                    continue
                self.assertIn(path, walks, "a route the walk does not know")
                figures.append((path, *walks[path]()))
        # What the walk saw, for the record: each route's count for each of the two.
        print(f"\n{'route':28} {'what':32} {'admin':>6} {HEAD:>10}")
        for path, what, admin, head in figures:
            print(f"{path:28} {what:32} {admin:6} {head:10}")

    def admin_export(self, query=""):
        (status, text), _ = self.both("/dashboard/export.csv?round=all" + query)
        self.assertEqual(status, 200)
        return csv_rows(text)

    def walk_overview(self):
        everything = self.admin_export()
        hers = [r for r in everything if r["school"] in HER_NAMES]
        (admin_status, admin), (head_status, head) = self.both("/dashboard?round=all")
        self.assertEqual((admin_status, head_status), (200, 200))
        total = lambda html: int(re.search(r'<strong id="total">(\d+)</strong>', html).group(1))
        self.assertEqual((total(admin), total(head)), (len(everything), len(hers)))

        def labels(rows):
            counts = {}
            for row in rows:
                for label in row["carriers"].split(",") if row["carriers"] else ["无结果"]:
                    counts[label] = counts.get(label, 0) + 1
            return counts
        self.assertEqual(bars(admin, "carrier-chart"), labels(everything))
        self.assertEqual(bars(head, "carrier-chart"), labels(hers))
        self.assertEqual(reports_by_day(head), len(hers))
        self.assertEqual(reports_by_day(admin), len(everything))
        # The flag chart: her schools' latest reports, as the administrator's school view says.
        schools = json.loads(self.both("/dashboard/api/schools?round=all")[0][1])["schools"]
        flags = {}
        for s in schools:
            if s["school_id"] in HERS:
                for flag in s["flags"]:
                    flags[flag] = flags.get(flag, 0) + 1
        self.assertEqual({k: v for k, v in bars(head, "flag-chart").items() if v}, flags)
        # The exit chart: her schools that reported, by their latest report's exit carrier.
        exits = {}
        for s in schools:
            if s["school_id"] in HERS and s["reports"]:
                exits[s["exit_carrier"] or "未知"] = exits.get(s["exit_carrier"] or "未知", 0) + 1
        self.assertEqual(bars(head, "exit-chart"), exits)
        self.assertIn("已上报 2 / 3", head)
        self.assertNotIn("西区", head)
        self.assertNotIn("某某学校", head)
        self.assertNotIn("/dashboard/unmatched", head)
        latest = re.findall(r'<td class="school">([^<]*)</td>', head)
        self.assertEqual(sorted(latest), sorted(r["school"] for r in hers))
        # In the round, as the round's view: the same restricted.
        (_, admin_round), (_, head_round) = self.both("/dashboard")
        self.assertEqual(total(head_round), len(hers))
        self.assertEqual(total(admin_round), len(everything))
        self.assertNotIn("西区", head_round)
        return "reports (total)", total(admin), total(head)

    def walk_school_json(self):
        for query in ("?round=all", "", "?status=missing", "?flag=" +
                      urllib.parse.quote("未取得路由表")):
            with self.subTest(query=query):
                (s1, admin), (s2, head) = self.both("/dashboard/api/schools" + query)
                self.assertEqual((s1, s2), (200, 200))
                admin, head = json.loads(admin), json.loads(head)
                restricted = [s for s in admin["schools"] if s["school_id"] in HERS]
                self.assertEqual(head["schools"], restricted)
                self.assertEqual(head["total"], len(restricted))
                if query == "?round=all":
                    counted = (len(admin["schools"]), len(head["schools"]))
        return "schools (all rounds)", *counted

    def walk_school_view(self):
        (s1, admin), (s2, head) = self.both("/dashboard/schools?round=all")
        self.assertEqual((s1, s2), (200, 200))
        shown = lambda html: set(re.findall(r"school\?id=([A-Z]\d\d)", html))
        self.assertEqual(shown(admin), {"E01", "E02", "E03", "W01", "W02"})
        self.assertEqual(shown(head), shown(admin) & HERS)
        self.assertNotIn("西区", head)
        return "schools listed", len(shown(admin)), len(shown(head))

    def walk_school_pages(self):
        for school in ("E01", "E03"):
            (s1, admin), (s2, head) = self.both(f"/dashboard/school?id={school}")
            self.assertEqual((s1, s2), (200, 200))
            strip = lambda html: re.sub(r'<p id="signed-in">.*?</p>', "", html)
            self.assertEqual(strip(head), strip(admin))
        for query in ("id=W01", "name=" + urllib.parse.quote("西区一中"),
                      "name=" + urllib.parse.quote("某某学校")):
            with self.subTest(query=query):
                (s1, _), (s2, _) = self.both("/dashboard/school?" + query)
                self.assertEqual((s1, s2), (200, 404))
        opened = lambda who: sum(who.request("GET", f"/dashboard/school?id={s}")[0] == 200
                                 for s in ("E01", "E02", "E03", "W01", "W02"))
        return "school pages that open", opened(self.admin), opened(self.head)

    def walk_reports(self):
        opened = [0, 0]
        for row in self.admin_export():
            with self.subTest(school=row["school"]):
                (s1, _), (s2, _) = self.both(f"/dashboard/report?id={row['id']}")
                self.assertEqual((s1, s2), (200, 200 if row["school"] in HER_NAMES else 404))
                opened = [opened[0] + (s1 == 200), opened[1] + (s2 == 200)]
        return "reports that open", *opened

    def walk_export(self):
        for query in ("?round=all", "", "?round=all&school=" + urllib.parse.quote("一中"),
                      "?round=all&id=E01"):
            with self.subTest(query=query):
                (s1, admin), (s2, head) = self.both("/dashboard/export.csv" + query)
                self.assertEqual((s1, s2), (200, 200))
                restricted = [r for r in csv_rows(admin) if r["school"] in HER_NAMES]
                self.assertEqual(csv_rows(head), restricted)
                if query == "?round=all":
                    counted = (len(csv_rows(admin)), len(csv_rows(head)))
        for query in ("?id=W01", "?name=" + urllib.parse.quote("西区小学")):
            with self.subTest(query=query):
                (s1, _), (s2, _) = self.both("/dashboard/export.csv?round=all&" + query[1:])
                self.assertEqual((s1, s2), (200, 404))
        return "CSV rows (all rounds)", *counted

    def walk_missing(self):
        for query in ("", "?round=all"):
            (s1, admin), (s2, head) = self.both("/dashboard/missing.csv" + query)
            self.assertEqual((s1, s2), (200, 200))
            restricted = [r for r in csv_rows(admin) if r["片区"] == "东区"]
            self.assertEqual(csv_rows(head), restricted)
            self.assertEqual(self.ids_of(restricted, "学校编号"), {"E03"})
        return "CSV rows (this round)", len(csv_rows(admin)), len(csv_rows(head))

    def walk_rounds(self):
        (s1, admin), (s2, head) = self.both("/dashboard/api/rounds")
        self.assertEqual((s1, s2), (200, 200))
        admin, head = json.loads(admin)["rounds"], json.loads(head)["rounds"]
        self.assertEqual(len(head), len(admin))
        for mine, all_of in zip(head, admin):
            east = [a for a in all_of["areas"] if a["area"] == "东区"]
            self.assertEqual(mine["areas"], east)
            self.assertEqual(mine["reported"], sum(a["on_time"] + a["late"] for a in east))
            self.assertEqual(mine["flags"], east[0]["flags"])
        return "schools reported (this round)", admin[-1]["reported"], head[-1]["reported"]

    def test_her_api_token_reads_what_she_reads(self):
        status, out, err = run_account(self.database, "token", HEAD)
        self.assertEqual(status, 0, err)
        bearer = {"Authorization": f"Bearer {out.strip()}"}
        status, text, _ = Client(PORT, "198.51.100.43").request("GET", "/dashboard/api/schools",
                                                                 headers=bearer)
        self.assertEqual(status, 200)
        self.assertEqual({s["school_id"] for s in json.loads(text)["schools"]}, HERS)
        self.assertEqual(Client(PORT, "198.51.100.43").request(
            "GET", "/dashboard/api/audit", headers=bearer)[0], 404)

    def test_the_audit_log_says_what_she_exported(self):
        self.head.request("GET", "/dashboard/missing.csv")
        status, text, _ = self.admin.request("GET", "/dashboard/api/audit?account=" + HEAD +
                                             "&action=export")
        self.assertEqual(status, 200)
        entries = json.loads(text)["entries"]
        self.assertTrue(entries)
        self.assertEqual(entries[0]["detail"], "/dashboard/missing.csv")
        self.assertEqual(entries[0]["client"], "198.51.100.41")

    def test_without_a_roster_she_sees_no_school(self):
        self.collector.send_signal(signal.SIGTERM)
        self.collector.wait(timeout=20)
        type(self).collector = self.start()
        try:
            head = Client(PORT, "198.51.100.42")
            self.assertEqual(head.sign_in(HEAD, PASSWORD)[0], 303)
            status, text, _ = head.request("GET", "/dashboard/api/schools")
            self.assertEqual((status, json.loads(text)["schools"]), (200, []))
            status, text, _ = head.request("GET", "/dashboard")
            self.assertEqual(status, 200)
            self.assertIn('<strong id="total">0</strong>', text)
            with open(os.path.join(self.work, "collector.err"), encoding="utf-8") as f:
                self.assertIn(f"the 片区 account {HEAD} sees no school: there is no roster",
                              f.read())
        finally:
            self.collector.send_signal(signal.SIGTERM)
            self.collector.wait(timeout=20)
            type(self).collector = self.start(
                "--roster", os.path.join(self.work, "roster.csv"),
                "--rounds", os.path.join(self.work, "rounds.csv"))


if __name__ == "__main__":
    unittest.main()
