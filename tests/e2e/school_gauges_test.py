"""The gauges of schools on the metrics port, against the school view's own JSON: each roster
school counted once per 片区 and status in the current round and once per flag it carries, the
round itself, the names that match no school, and the flags a school's newest report raised in
the last hour; a series for every 片区 of the roster and no other, its label values escaped as
the exposition format requires; and Debian's promtool takes the scrape."""

import datetime
import re
import shutil
import subprocess
import time
import unittest
import urllib.request

from roster_test import NO_ROUTES, OTHER_EXIT
from rounds_test import RoundsCollector, TWO_ROUNDS

METRICS_PORT = 28057
# A 片区 whose name needs escaping in a label value, and schools without one.
ODD = '西"区\\'
GAUGE_ROSTER = f"""学校编号,学校名称,片区,别名
D01,第1中学,东区,一中
D02,实验小学,东区,
D03,育才中学,东区,
X01,SH中学,"{ODD.replace('"', '""')}",
X02,光明小学,"{ODD.replace('"', '""')}",
N01,红星学校,,
"""
AREAS = {"D01": "东区", "D02": "东区", "D03": "东区", "X01": ODD, "X02": ODD, "N01": "未分片区"}
FLAGS = ["解析拨测失败", "解析结果无法识别", "多运营商解析", "DNS 与出口运营商不一致",
         "未取得公网地址", "未取得出网地址", "未取得网卡信息", "未取得路由表"]
ROUTES = "未取得路由表"
# Each moment (+08:00) a collector of its own; the last is now, in the second round after its
# deadline.
MOMENTS = [
    ("2026-09-02 10:00:00", [("一中", NO_ROUTES), ("SH中学", {})]),
    ("2026-11-03 09:00:00", [("第1中学", {}), ("某某学校", {})]),
    ("2026-11-16 08:00:00", [("实验小学", {**NO_ROUTES, **OTHER_EXIT}), ("另一所学校", {})]),
    ("2026-11-16 09:30:00", [("光明小学", NO_ROUTES)]),
]
NOW = "2026-11-16 10:00:00"
# Now: SH中学's second report, late, raises the route table its first did not; so does 一中's,
# whose report before it came under the school's other name; 光明小学's report before carried it.
NOW_REPORTS = [("SH中学", NO_ROUTES), ("一中", NO_ROUTES), ("光明小学", NO_ROUTES)]


def unescape(value):
    return re.sub(r'\\(.)', lambda m: "\n" if m.group(1) == "n" else m.group(1), value)


def parse(text):
    """Each sample as (name, labels) -> value."""
    samples = {}
    for line in text.splitlines():
        if not line or line.startswith("#"):
            continue
        m = re.fullmatch(r'(\w+)(?:\{(.*)\})? (\S+)', line)
        assert m, line
        labels = tuple(sorted((k, unescape(v)) for k, v in
                              re.findall(r'(\w+)="((?:[^"\\]|\\.)*)"', m.group(2) or "")))
        assert (m.group(1), labels) not in samples, f"{line} twice"
        samples[(m.group(1), labels)] = float(m.group(3))
    return samples


def family(samples, name):
    return {dict(labels).get("area", "") + "|" + dict(labels).get("status", dict(labels).get("flag", "")): v
            for (n, labels), v in samples.items() if n == name}


class SchoolGaugesCase(RoundsCollector):
    def scrape(self):
        with urllib.request.urlopen(f"http://127.0.0.1:{METRICS_PORT}/metrics", timeout=10) as r:
            return r.read().decode()

    def test_gauges_are_the_school_views_counts(self):
        with open(self.roster, "w") as f:
            f.write(GAUGE_ROSTER)
        with open(self.rounds, "w") as f:
            f.write(TWO_ROUNDS)
        for moment, reports in MOMENTS:
            self.start_at(moment)
            for typed, changes in reports:
                self.submit(typed, changes)
            self.stop()
        self.start_at(NOW, extra=("--metrics-listen", f"127.0.0.1:{METRICS_PORT}"))
        for typed, changes in NOW_REPORTS:
            self.submit(typed, changes)

        # Made every ten seconds: wait for the ones made after the last report.
        raised = ("netcheck_collector_newly_flagged_schools",
                  (("area", "东区"), ("flag", ROUTES)))
        deadline = time.monotonic() + 30
        while True:
            text = self.scrape()
            samples = parse(text)
            if samples.get(raised) == 1 or time.monotonic() > deadline:
                break
            time.sleep(0.5)

        # The school view of the current round, counted here by 片区.
        schools = self.answer("/dashboard/api/schools")["schools"]
        self.assertEqual(sorted(s["school_id"] for s in schools), sorted(AREAS))
        statuses, flagged = {}, {}
        for area in set(AREAS.values()):
            for status in ("on_time", "late", "missing"):
                statuses[f"{area}|{status}"] = 0
            for flag in FLAGS:
                flagged[f"{area}|{flag}"] = 0
        for s in schools:
            statuses[f"{AREAS[s['school_id']]}|{s['round_status']}"] += 1
            for flag in s["flags"]:
                flagged[f"{AREAS[s['school_id']]}|{flag}"] += 1
        self.assertEqual(family(samples, "netcheck_collector_round_schools"), statuses)
        self.assertEqual(family(samples, "netcheck_collector_flagged_schools"), flagged)
        self.assertEqual(statuses[f"{ODD}|late"], 2)     # SH中学, now, and 光明小学
        self.assertEqual(statuses["东区|late"], 1)        # 实验小学
        self.assertEqual(flagged[f"东区|{ROUTES}"], 2)     # 实验小学 and 一中

        # 实验小学's report is two hours old; 光明小学's route table was missing before too.
        newly = {key: 0 for key in flagged}
        newly[f"{ODD}|{ROUTES}"] = 1
        newly[f"东区|{ROUTES}"] = 1
        self.assertEqual(family(samples, "netcheck_collector_newly_flagged_schools"), newly)

        unmatched = self.answer("/dashboard/api/unmatched")
        self.assertEqual(samples[("netcheck_collector_unmatched_names", ())], unmatched["total"])
        self.assertEqual(samples[("netcheck_collector_unmatched_names", ())], 2)
        self.assertEqual(samples[("netcheck_collector_roster_schools", ())], 6)
        self.assertEqual(samples[("netcheck_collector_round_info", (("deadline", "2026-11-13"),
                                  ("round", "秋季第2轮"), ("start", "2026-11-02")))], 1)
        deadline_end = datetime.datetime(2026, 11, 13, 16, tzinfo=datetime.timezone.utc)
        self.assertEqual(samples[("netcheck_collector_round_deadline_seconds",
                                  (("round", "秋季第2轮"),))], deadline_end.timestamp())
        made = samples[("netcheck_collector_school_gauges_made_seconds", ())]
        self.assertEqual(datetime.datetime.fromtimestamp(made, datetime.timezone.utc).date(),
                         datetime.date(2026, 11, 16))  # the collector's clock, under faketime
        self.assertIn('area="西\\"区\\\\"', text)
        self.assertIn("# HELP netcheck_collector_store_schools School names as typed", text)

        if shutil.which("promtool"):
            checked = subprocess.run(["promtool", "check", "metrics"], input=text,
                                     capture_output=True, text=True)
            self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)


class SchoolGaugesOnSQLiteTest(SchoolGaugesCase):
    pass


class SchoolGaugesOnPostgresTest(SchoolGaugesCase):
    engine = "PostgreSQL"


del SchoolGaugesCase

if __name__ == "__main__":
    unittest.main()
