"""The district's rounds: each roster school on time, late or missing in a round, what changed
since the previous round, the rounds' counts, SIGHUP with a new round, and a rounds file the
collector refuses. The collector runs under faketime to receive each report at a chosen moment
of the past (its timers keep the real clock)."""

import csv
import datetime
import io
import os
import re
import signal
import subprocess
import time
import unittest
import urllib.parse
import uuid

from collector_test import COLLECTOR, RANGES, SQLiteDatabase, databases
from harness import wait_for_port
from roster_test import NO_ROUTES, OTHER_EXIT, ROSTER, ROSTER_PORT, RosterCase

FAKETIME = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1"

TWO_ROUNDS = """轮次,开始,截止
秋季第1轮,2026-09-01,2026-09-11
秋季第2轮,2026-11-02,2026-11-13
"""
# A third round, inserted on SIGHUP: the open second round ends where it starts.
THREE_ROUNDS = TWO_ROUNDS + "冬季补报,2026-12-14,2026-12-18\n"

FIRST, SECOND, THIRD = "秋季第1轮", "秋季第2轮", "冬季补报"
ROUTES, DNS = "未取得路由表", "DNS 与出口运营商不一致"
# When each report is received, at the district's +08:00, what it is sent as and by whom, and
# what differs from a clean report. Each moment is a collector run of its own.
MOMENTS = [
    ("2026-09-02 10:00:00", [("一中", NO_ROUTES), ("SH中学", {})]),        # on time
    ("2026-09-11 23:58:00", [("光明小学", {})]),                           # on time, at the edge
    ("2026-09-12 00:02:00", [("实验小学", OTHER_EXIT)]),                   # late
    ("2026-11-03 09:00:00", [("第1中学", {}), ("实小", {**OTHER_EXIT, **NO_ROUTES}),
                             ('育才中学 "东校"', {}), ("某某学校", {})]),
    ("2026-11-14 00:00:30", [("SH中学", NO_ROUTES)]),                      # late
]
# The last moment, in the second round until the third is added, then in the third.
LAST = ("2026-12-15 10:00:00", [("县一中", NO_ROUTES)])


def utc(moment):
    """A moment at +08:00 as faketime takes it in UTC."""
    day, clock = moment.split(" ")
    at = datetime.datetime.fromisoformat(f"{day}T{clock}") - datetime.timedelta(hours=8)
    return "@" + at.strftime("%Y-%m-%d %H:%M:%S")


def entry(status, round_status, changes=None, before=True, reports=1, flags=()):
    return {"status": status, "round_status": round_status,
            "reported_before": None if round_status == "missing" else before,
            "changes": changes or {}, "reports": reports, "flags": list(flags)}


MISSING = entry("missing", "missing", reports=0)
# Each roster school in each round, as the school view's JSON gives it: the round's status,
# whether it reported in the round before, each flag's change, and its reports and flags there.
EXPECTED = {
    FIRST: {"D01": entry("reported", "on_time", before=False, flags=[ROUTES]),
            "D02": entry("reported", "late", before=False, flags=[DNS]),
            "D03": MISSING,
            "X01": entry("reported", "on_time", before=False),
            "X02": entry("reported", "on_time", before=False),
            "N01": MISSING},
    SECOND: {"D01": entry("reported", "on_time", {ROUTES: "fixed"}),
             "D02": entry("reported", "on_time", {DNS: "persisting", ROUTES: "new"},
                          flags=[DNS, ROUTES]),
             "D03": entry("reported", "on_time", before=False),
             "X01": entry("reported", "late", {ROUTES: "new"}, flags=[ROUTES]),
             "X02": MISSING,
             "N01": MISSING},
}
# Before the third round, the last report is the second round's: D01's latest there.
SECOND_WITH_LAST = {**EXPECTED[SECOND],
                    "D01": entry("reported", "on_time", {ROUTES: "persisting"}, reports=2,
                                 flags=[ROUTES])}
THIRD_EXPECTED = {"D01": entry("reported", "on_time", {ROUTES: "new"}, flags=[ROUTES]),
                  **{s: MISSING for s in ("D02", "D03", "X01", "X02", "N01")}}


@unittest.skipUnless(COLLECTOR and os.path.exists(FAKETIME), "the collector and faketime")
class RoundsCollector(RosterCase):
    """A collector of each moment's own on one database, with a roster and rounds."""

    def setUp(self):
        if self.engine == "SQLite":
            self.database = SQLiteDatabase(self.workspace.path(f"rounds-{uuid.uuid4().hex[:8]}.db"))
        else:
            self.database = databases(self.workspace, "rounds")[self.engine]
            self.database.clear()
        self.roster = self.workspace.path(f"roster-{uuid.uuid4().hex[:8]}.csv")
        with open(self.roster, "w") as f:
            f.write(ROSTER)
        self.rounds = self.workspace.path(f"rounds-{uuid.uuid4().hex[:8]}.csv")
        with open(self.rounds, "w") as f:
            f.write(TWO_ROUNDS)

    def start_at(self, moment, expect_start=True, extra=()):
        """A collector whose clock starts at `moment` (+08:00) and runs on from there, with the
        `extra` arguments."""
        self.log = open(self.workspace.path(f"rounds-{uuid.uuid4().hex[:8]}.log"), "w+")
        self.addCleanup(self.log.close)
        env = {**os.environ, "LD_PRELOAD": FAKETIME, "FAKETIME": utc(moment), "TZ": "UTC",
               "FAKETIME_DONT_FAKE_MONOTONIC": "1",
               "ASAN_OPTIONS": ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"),
                                                      "verify_asan_link_order=0"]))}
        cert, key = self.workspace.server_cert
        process = subprocess.Popen(
            [COLLECTOR, "--listen", f"127.0.0.1:{ROSTER_PORT}", "--tls-cert", cert, "--tls-key", key,
             "--database", self.database.url, "--unlimited-clients", "127.0.0.1", "--token-file",
             self.token_file, "--roster", self.roster, "--rounds", self.rounds, "--carrier-ranges",
             self.ranges, "--utc-offset", "+08:00", *extra], stderr=self.log, env=env)
        self.collector = process
        if not expect_start:
            return process.wait(timeout=60)
        self.addCleanup(process.wait)
        self.addCleanup(process.terminate)
        self.assertTrue(wait_for_port(ROSTER_PORT), self.logged())

    def stop(self):
        self.collector.terminate()
        self.assertEqual(self.collector.wait(timeout=30), 0, self.logged())

    def logged(self):
        self.log.seek(0)
        return self.log.read()

    def schools(self, query=""):
        """Each school in the school view's JSON: its id and what a round says of it."""
        answer = self.answer("/dashboard/api/schools?" + query)
        keys = ("status", "round_status", "reported_before", "changes", "reports", "flags")
        return {s["school_id"]: {k: s.get(k) for k in keys} for s in answer["schools"]}

    def ids(self, query):
        quoted = urllib.parse.urlencode(urllib.parse.parse_qsl(query))
        return [s["school_id"] for s in self.answer("/dashboard/api/schools?" + quoted)["schools"]]

    def reload_rounds(self, text):
        """Writes the rounds file, sends SIGHUP and waits until the rounds are taken or
        refused; what the collector logged meanwhile."""
        with open(self.rounds, "w") as f:
            f.write(text)
        mark = self.log.seek(0, os.SEEK_END)
        self.collector.send_signal(signal.SIGHUP)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            self.log.seek(mark)
            logged = self.log.read()
            if "rounds from" in logged or "the previous rounds stay" in logged:
                return logged
            time.sleep(0.05)
        self.fail("the collector did not reload its rounds")


class RoundsCase(RoundsCollector):
    def test_rounds(self):
        for moment, reports in MOMENTS:
            self.start_at(moment)
            for typed, changes in reports:
                self.submit(typed, changes)
            self.stop()
        self.start_at(LAST[0])
        self.assertIn("2 rounds from " + self.rounds + ", the current one " + SECOND, self.logged())
        for typed, changes in LAST[1]:
            self.submit(typed, changes)

        # Each round whole; the current one by default.
        self.assertEqual(self.schools("round=" + urllib.parse.quote(FIRST)), EXPECTED[FIRST])
        self.assertEqual(self.schools(), SECOND_WITH_LAST)
        self.assertEqual(self.schools("round=" + urllib.parse.quote(SECOND)), SECOND_WITH_LAST)
        every = self.answer("/dashboard/api/schools?round=all")["schools"]
        self.assertNotIn("round_status", every[0])
        self.assertEqual({s["school_id"]: s["status"] for s in every},
                         {"D01": "reported", "D02": "reported", "D03": "reported",
                          "X01": "reported", "X02": "reported", "N01": "missing"})

        # The filters of a round.
        first = "round=" + FIRST + "&"
        for query, ids in [(first + "status=on_time", ["D01", "X01", "X02"]),
                           (first + "status=late", ["D02"]),
                           (first + "status=missing", ["D03", "N01"]),
                           (first + "status=reported&area=西区", ["X01", "X02"]),
                           ("status=late", ["X01"]),
                           ("change=new", ["D02", "X01"]),
                           ("change=new&flag=" + ROUTES, ["D02", "X01"]),
                           ("change=persisting", ["D01", "D02"]),
                           ("change=fixed", []),
                           ("change=persisting&flag=" + DNS, ["D02"])]:
            with self.subTest(query):
                self.assertEqual(self.ids(query), ids)
        for query in ["round=第9轮", "status=sideways", "change=worse", "round=all&status=late",
                      "round=all&change=new"]:
            with self.subTest(query):
                self.assertEqual(self.request("GET", "/dashboard/api/schools?" +
                                              urllib.parse.quote(query, safe="=&"))[0], 400)

        # The missing schools of a round, byte for byte.
        status, _, body = self.request("GET", "/dashboard/missing.csv?round=" +
                                       urllib.parse.quote(FIRST))
        self.assertEqual((status, body), (200, '\ufeff"学校编号","学校名称","片区","别名"\r\n'
                                               '"D03","育才中学 ""东校""","东区","\'=育才;-东校"\r\n'
                                               '"N01","\'@红星学校","","红星"\r\n'.encode()))

        # Every round's counts.
        rounds = self.answer("/dashboard/api/rounds")["rounds"]
        self.assertEqual([(r["round"], r["start"], r["deadline"], r["current"], r["reported"])
                          for r in rounds],
                         [(FIRST, "2026-09-01", "2026-09-11", False, 4),
                          (SECOND, "2026-11-02", "2026-11-13", True, 4)])
        self.assertEqual([{k: a[k] for k in ("area", "expected", "on_time", "late", "missing")}
                          for a in rounds[1]["areas"]],
                         [{"area": "东区", "expected": 3, "on_time": 3, "late": 0, "missing": 0},
                          {"area": "西区", "expected": 2, "on_time": 0, "late": 1, "missing": 1},
                          {"area": "未分片区", "expected": 1, "on_time": 0, "late": 0, "missing": 1}])
        self.assertEqual(rounds[1]["flags"][ROUTES], {"schools": 3, "new": 2, "fixed": 0})
        self.assertEqual(rounds[0]["flags"][ROUTES], {"schools": 1, "new": 0, "fixed": 0})
        self.assertEqual(rounds[1]["areas"][0]["flags"][DNS], {"schools": 1, "new": 0, "fixed": 0})

        # A bad rounds file at a reload: the rounds stay as they were.
        logged = self.reload_rounds(TWO_ROUNDS + "冬季补报,2026-12-14,2026-12-13\n")
        self.assertIn("line 4: the 截止 2026-12-13 is before the 开始 2026-12-14", logged)
        self.assertIn("the previous rounds stay", logged)
        self.assertEqual(self.schools(), SECOND_WITH_LAST)

        # A third round: the last report moves into it, and it is the current one.
        logged = self.reload_rounds(THREE_ROUNDS)
        self.assertIn("3 rounds from " + self.rounds + ", the current one " + THIRD, logged)
        self.assertEqual(self.schools(), THIRD_EXPECTED)
        self.assertEqual(self.schools("round=" + urllib.parse.quote(SECOND)), EXPECTED[SECOND])
        self.assertEqual(self.schools("round=" + urllib.parse.quote(FIRST)), EXPECTED[FIRST])
        # A flag fixed is one no longer raised: the school where it was fixed is listed.
        second = "round=" + SECOND + "&"
        for query, ids in [(second + "change=fixed&flag=" + ROUTES, ["D01"]),
                           (second + "change=fixed&flag=" + DNS, []),
                           ("change=new&flag=" + ROUTES, ["D01"]),
                           (second + "flag=" + ROUTES, ["D02", "X01"])]:
            with self.subTest(query):
                self.assertEqual(self.ids(query), ids)

        # A school's own page: a row per round, the latest first, and its reports under every
        # name typed for it; its export holds them all.
        own = self.text("/dashboard/school?id=D01")
        self.assertIn("<h1>第1中学</h1>", own)
        self.assertIn('<p id="school">学校编号 D01 · 片区 东区 · 上报名称：县一中、第1中学、一中</p>', own)
        rows = re.findall(r'<tr class="(\w+)"><td>([^<]*)</td><td class="status">([^<]*)</td>'
                          r'.*?<td class="changes">(.*?)</td></tr>', own)
        self.assertEqual(rows, [
            ("on_time", THIRD, "按时上报", f'<span class="change new">新出现：{ROUTES}</span>'),
            ("on_time", SECOND, "按时上报", f'<span class="change fixed">已解决：{ROUTES}</span>'),
            ("on_time", FIRST, "按时上报", "上轮未上报")])
        self.assertIn('<p id="shown">共 3 份报告</p>', own)
        self.assertEqual(own.count('<g class="report">'), 3)
        self.assertIn('href="/dashboard/export.csv?id=D01&amp;round=all"', own)
        _, _, body = self.request("GET", "/dashboard/export.csv?id=D01&round=all")
        header, *reports = csv.reader(io.StringIO(body.decode("utf-8-sig"), newline=""))
        self.assertEqual([r[header.index("school")] for r in reports], ["县一中", "第1中学", "一中"])
        self.assertIn("<h1>某某学校</h1>", self.text("/dashboard/school?name=" +
                                                  urllib.parse.quote("某某学校")))
        self.assertEqual(self.request("GET", "/dashboard/school?id=Z99")[0], 404)
        self.stop()

        # A bad rounds file at the start: the collector does not start, and says where.
        with open(self.rounds, "w") as f:
            f.write(TWO_ROUNDS + "秋季第1轮,2026-12-14,2026-12-18\n")
        self.assertEqual(self.start_at(LAST[0], expect_start=False), 1)
        self.assertIn('line 4: the name "秋季第1轮" is given twice (line 2)', self.logged())


class RoundsOnPostgresTest(RoundsCase):
    engine = "PostgreSQL"


class RoundsOnSQLiteTest(RoundsCase):
    pass


del RoundsCase
