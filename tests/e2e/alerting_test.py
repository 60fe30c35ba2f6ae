"""The shipped alert rules at work: the collector, its round past its deadline (under faketime)
with schools of one 片区 missing, scraped by Debian's Prometheus with packaging/alerts.yml, which
sends to Debian's Alertmanager, which routes to a webhook of this test's own. Prometheus and
Alertmanager run with the README's configuration ("Alerting"), changed only in its addresses and
ports, in the route's waits (a second each) and in Prometheus's intervals (a second each), so
that what the README says is what runs.

The webhook gets the deadline alert for the 片区 with missing schools, with their count, and the
alert of a flag a school's report newly raised; once the missing schools report, the deadline
alert comes again, resolved. What it received is printed, and kept in NETCHECK_ARTIFACTS when
that is set."""

import http.client
import http.server
import json
import os
import re
import subprocess
import threading
import time
import unittest
import urllib.parse
from pathlib import Path

from harness import wait_for_port
from roster_test import NO_ROUTES
from rounds_test import RoundsCollector, TWO_ROUNDS

ROOT = Path(__file__).resolve().parents[2]
README = ROOT / "README.md"
RULES = ROOT / "packaging" / "alerts.yml"
# This test's own; nothing listens on the mail port, and no mail is due.
METRICS_PORT, PROMETHEUS_PORT, ALERTMANAGER_PORT, WEBHOOK_PORT, MAIL_PORT = (
    28061, 28062, 28063, 28064, 28065)

ALERT_ROSTER = """学校编号,学校名称,片区,别名
D01,第1中学,东区,一中
D02,实验小学,东区,
X01,SH中学,西区,
X02,光明小学,西区,
X03,育才中学,西区,
S01,红星学校,南区,
"""
ROUND, LAST_DAY = "秋季第2轮", "2026-11-13"  # the second of TWO_ROUNDS
# In the round, before its deadline: every school but two of 西区's, clean.
ON_TIME = ("2026-11-10 09:00:00", ["第1中学", "实验小学", "SH中学", "红星学校"])
# Now, the deadline past and the round still the current one.
NOW = "2026-11-16 10:00:00"
LATE = ["光明小学", "育才中学"]
DEADLINE, NEW_FLAG = "NetcheckRoundDeadlineMissingSchools", "NetcheckFlagNewlyRaised"
ROUTES = "未取得路由表"
WAIT = 150  # seconds; the alerts come within about 45 (a 10 s count, a 30 s `for:`)

MARKED = re.compile(r"^<!-- operator-test: ([a-z-]+) -->\n```yaml\n(.*?)\n```$", re.M | re.S)


def readme_block(name):
    blocks = dict(MARKED.findall(README.read_text(encoding="utf-8")))
    if name not in blocks:
        raise AssertionError(f"the README marks no YAML block {name}")
    return blocks[name]


def adapted(text, changes):
    """`text` with each (old, new) made, each old found exactly once."""
    for old, new in changes:
        if text.count(old) != 1:
            raise AssertionError(f"the README's block no longer holds {old!r} once:\n{text}")
        text = text.replace(old, new)
    return text


class Webhook(http.server.ThreadingHTTPServer):
    """Alertmanager's webhook receiver: keeps each POST's path and JSON, answers 200."""

    def __init__(self, port):
        self.received = []
        self.lock = threading.Lock()
        super().__init__(("127.0.0.1", port), WebhookHandler)
        threading.Thread(target=self.serve_forever, daemon=True).start()

    def payloads(self):
        with self.lock:
            return list(self.received)

    def close(self):
        self.shutdown()
        self.server_close()


class WebhookHandler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        with self.server.lock:
            self.server.received.append({"path": self.path, "payload": json.loads(body)})
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


def alerts(payloads, status=None):
    """Every alert of every payload, with the receiver and the path it came to."""
    return [{**a, "receiver": p["payload"]["receiver"], "path": p["path"]}
            for p in payloads for a in p["payload"]["alerts"]
            if status is None or a["status"] == status]


def get(port, path):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        connection.request("GET", path)
        response = connection.getresponse()
        return response.status, response.read().decode()
    finally:
        connection.close()


class AlertingTest(RoundsCollector):

    def start_program(self, name, argv, port):
        log = open(self.workspace.path(f"{name}.log"), "w+")
        self.addCleanup(log.close)
        process = subprocess.Popen(argv, stdout=log, stderr=subprocess.STDOUT)
        self.addCleanup(process.wait)
        self.addCleanup(process.terminate)
        self.assertTrue(wait_for_port(port, 30), f"{name} did not start")
        self.logs[name] = log
        return process

    def tell(self, webhook):
        """What the programs know, for a failure's message."""
        said = [f"the webhook received: {json.dumps(webhook.payloads(), ensure_ascii=False, indent=1)}"]
        for port, path in ((PROMETHEUS_PORT, "/api/v1/rules"), (PROMETHEUS_PORT, "/api/v1/alerts"),
                           (ALERTMANAGER_PORT, "/api/v2/alerts"), (METRICS_PORT, "/metrics")):
            try:
                said.append(f"{path}: {get(port, path)[1]}")
            except OSError as e:
                said.append(f"{path}: {e}")
        for name, log in self.logs.items():
            log.seek(0)
            said.append(f"{name}'s log:\n{log.read()[-4000:]}")
        return "\n".join(said)

    def wait_for(self, webhook, found, what):
        """Polls the webhook's alerts until `found` of them is true."""
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            if found(alerts(webhook.payloads())):
                return
            time.sleep(0.2)
        self.fail(f"within {WAIT} s the webhook did not receive {what}\n{self.tell(webhook)}")

    def test_the_district_is_told(self):
        with open(self.roster, "w") as f:
            f.write(ALERT_ROSTER)
        with open(self.rounds, "w") as f:
            f.write(TWO_ROUNDS)
        moment, schools = ON_TIME
        self.start_at(moment)
        for school in schools:
            self.submit(school)
        self.stop()
        self.start_at(NOW, extra=("--metrics-listen", f"127.0.0.1:{METRICS_PORT}"))
        # 第1中学's second report, under its alias, lacks the route table its first had.
        self.submit("一中", NO_ROUTES)
        self.logs = {}

        webhook = Webhook(WEBHOOK_PORT)
        self.addCleanup(webhook.close)
        route = readme_block("alertmanager-route")
        hook = urllib.parse.urlsplit(re.search(r"url: '([^']+)'", route).group(1))
        manager_config = self.workspace.path("alertmanager.yml")
        with open(manager_config, "w") as f:
            f.write(adapted(route, [(hook.netloc, f"127.0.0.1:{WEBHOOK_PORT}"),
                                    ("mail.school-district.example:587", f"127.0.0.1:{MAIL_PORT}"),
                                    ("group_wait: 30s", "group_wait: 1s"),
                                    ("group_interval: 5m", "group_interval: 1s")]))
        prometheus_config = self.workspace.path("prometheus.yml")
        with open(prometheus_config, "w") as f:
            f.write("global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n" + adapted(
                readme_block("prometheus-alerting"),
                [("/usr/share/netcheck-collector/alerts.yml", str(RULES)),
                 ("localhost:9093", f"127.0.0.1:{ALERTMANAGER_PORT}"),
                 ("127.0.0.1:9464", f"127.0.0.1:{METRICS_PORT}")]))
        for check in (["amtool", "check-config", manager_config],
                      ["promtool", "check", "config", prometheus_config]):
            done = subprocess.run(check, capture_output=True, text=True)
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)

        # The route as Alertmanager's own tool reads it: every alert to the webhook, the
        # critical ones by mail too.
        severities = re.findall(r"- alert: (\w+)\n(?:.*\n)*?\s+severity: (\w+)", RULES.read_text())
        self.assertEqual(len(severities), RULES.read_text().count("- alert: "))
        for name, severity in severities:
            with self.subTest(alert=name):
                done = subprocess.run(["amtool", "config", "routes", "test", f"--config.file={manager_config}",
                                       f"alertname={name}", f"severity={severity}"],
                                      capture_output=True, text=True)
                self.assertEqual(done.stdout.strip(), "operator-mail,district-webhook"
                                 if severity == "critical" else "district-webhook", done.stderr)

        self.start_program("alertmanager", [
            "prometheus-alertmanager", f"--config.file={manager_config}",
            f"--storage.path={self.workspace.path('alertmanager-data')}",
            f"--web.listen-address=127.0.0.1:{ALERTMANAGER_PORT}", "--cluster.listen-address="],
            ALERTMANAGER_PORT)
        self.start_program("prometheus", [
            "prometheus", f"--config.file={prometheus_config}",
            f"--storage.tsdb.path={self.workspace.path('prometheus-data')}",
            f"--web.listen-address=127.0.0.1:{PROMETHEUS_PORT}"], PROMETHEUS_PORT)

        def deadline_for(area, status):
            return lambda got: [a for a in got if a["labels"]["alertname"] == DEADLINE and
                                a["labels"].get("area") == area and a["status"] == status]

        def new_flag(got):
            return [a for a in got if a["labels"]["alertname"] == NEW_FLAG and a["status"] == "firing"]

        self.wait_for(webhook, lambda got: deadline_for("西区", "firing")(got) and new_flag(got),
                      "the deadline alert for 西区 and the new flag's")
        got = alerts(webhook.payloads())
        missing = deadline_for("西区", "firing")(got)[0]
        self.assertEqual(missing["labels"], {"alertname": DEADLINE, "area": "西区", "round": ROUND,
                                             "deadline": LAST_DAY, "job": "netcheck",
                                             "severity": "warning"})
        self.assertEqual(missing["annotations"]["summary"], f"西区：{ROUND}已截止，仍有 2 所学校未上报")
        self.assertIn("名册学校中有 2 所在本轮还没有任何报告", missing["annotations"]["description"])
        self.assertIn("/dashboard/missing.csv?" + urllib.parse.urlencode({"round": ROUND, "area": "西区"}),
                      missing["annotations"]["description"])
        self.assertEqual((missing["receiver"], missing["path"]), ("district-webhook", hook.path))
        flag = new_flag(got)[0]
        self.assertEqual(flag["labels"], {"alertname": NEW_FLAG, "area": "东区", "flag": ROUTES,
                                          "job": "netcheck", "severity": "warning"})
        self.assertEqual(flag["annotations"]["summary"], f"东区：1 所学校新出现“{ROUTES}”")

        # Counted from the same scrape, and the scrape as Prometheus's checker reads it.
        status, text = get(METRICS_PORT, "/metrics")
        self.assertEqual(status, 200)
        self.assertIn('netcheck_collector_round_schools{area="西区",status="missing"} 2\n', text)
        checked = subprocess.run(["promtool", "check", "metrics"], input=text, capture_output=True,
                                 text=True)
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)

        # The two missing schools report, late: the alert resolves.
        for school in LATE:
            self.submit(school)
        self.wait_for(webhook, deadline_for("西区", "resolved"), "the deadline alert resolved")
        resolved = [p["payload"] for p in webhook.payloads()
                    if deadline_for("西区", "resolved")(alerts([p]))][0]
        self.assertEqual(resolved["status"], "resolved")
        self.assertEqual(resolved["groupLabels"], {"alertname": DEADLINE, "area": "西区", "round": ROUND})

        # Nothing else was said: no 片区 but 西区 missed the deadline, and no school but 第1中学
        # raised a flag (the late schools' first reports are clean).
        told = {(a["labels"]["alertname"], a["labels"].get("area"), a["labels"].get("flag"))
                for a in alerts(webhook.payloads(), "firing")}
        self.assertEqual(told, {(DEADLINE, "西区", None), (NEW_FLAG, "东区", ROUTES)},
                         self.tell(webhook))

        received = json.dumps(webhook.payloads(), ensure_ascii=False, indent=2)
        print("what the webhook received:\n" + received)
        if os.environ.get("NETCHECK_ARTIFACTS"):
            os.makedirs(os.environ["NETCHECK_ARTIFACTS"], exist_ok=True)
            with open(os.path.join(os.environ["NETCHECK_ARTIFACTS"], "alerting-webhook.json"), "w",
                      encoding="utf-8") as f:
                f.write(received + "\n")


if __name__ == "__main__":
    unittest.main()
