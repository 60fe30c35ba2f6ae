"""The collector's metrics on a listener of their own: counters that match what was sent,
the text as Prometheus's own checker reads it, and a real Prometheus scraping it."""

import http.client
import json
import os
import re
import shutil
import socket
import ssl
import subprocess
import time
import unittest
import urllib.parse

from harness import ToolTestCase, wait_for_port
from collector_test import COLLECTOR, KEYS, SQLiteDatabase, start_collector

# Below the ephemeral range, as every fixed port of the tests (see the Makefile).
SERVICE_PORT, METRICS_PORT, PROMETHEUS_PORT = 28032, 28033, 28034


@unittest.skipUnless(COLLECTOR, "the collector is built for Linux only")
class MetricsTest(ToolTestCase):

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.collector = start_collector(cls.workspace, SERVICE_PORT,
                                        SQLiteDatabase(cls.workspace.path("metrics.db")),
                                        "--metrics-listen", f"127.0.0.1:{METRICS_PORT}")
        assert wait_for_port(METRICS_PORT)

    @classmethod
    def tearDownClass(cls):
        cls.collector.terminate()
        cls.collector.wait()

    def send(self, raw):
        """One request, as bytes, on a connection of its own; the answer's status."""
        context = ssl.create_default_context(cafile=self.workspace.ca[0])
        with socket.create_connection(("127.0.0.1", SERVICE_PORT), timeout=10) as plain:
            with context.wrap_socket(plain, server_hostname="127.0.0.1") as s:
                s.sendall(raw)
                answer = b""
                while b"\r\n" not in answer:
                    chunk = s.recv(4096)
                    if not chunk:
                        break
                    answer += chunk
        return int(answer.split(b" ", 2)[1])

    def submission(self, body, extra=b""):
        return (b"POST /api/client_submit HTTP/1.1\r\nHost: collector.test\r\n"
                b"Content-Type: application/json\r\nConnection: close\r\n" + extra +
                b"Content-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)

    def scrape(self):
        connection = http.client.HTTPConnection("127.0.0.1", METRICS_PORT, timeout=10)
        try:
            connection.request("GET", "/metrics")
            response = connection.getresponse()
            self.assertEqual(response.status, 200)
            self.assertTrue(response.getheader("Content-Type").startswith("text/plain; version=0.0.4"))
            return response.read().decode()
        finally:
            connection.close()

    @staticmethod
    def value(text, series):
        """The sum of the samples whose name and labels begin as `series` does."""
        return sum(float(line.rsplit(" ", 1)[1]) for line in text.splitlines()
                   if line.startswith(series))

    def test_counts_the_checker_and_a_real_scrape(self):
        record = json.dumps({k: "" for k in KEYS} | {"school": "一中"}).encode()
        before = self.scrape()
        sent = {200: 5, 413: 2, 431: 3}
        statuses = [self.send(self.submission(record)) for _ in range(sent[200])]
        statuses += [self.send(self.submission(b"{" + b" " * (1024 * 1024 + 1) + b"}"))
                     for _ in range(sent[413])]
        statuses += [self.send(self.submission(record, b"X-Filler: " + b"x" * 20000 + b"\r\n"))
                     for _ in range(sent[431])]
        self.assertEqual(statuses, [200] * 5 + [413] * 2 + [431] * 3)
        # Not on the service's own port.
        self.assertEqual(self.send(b"GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"), 404)
        text = self.scrape()

        def grew(series):
            return self.value(text, series) - self.value(before, series)
        self.assertEqual(grew('netcheck_collector_submissions_total{status="200"}'), 5)
        self.assertEqual(grew('netcheck_collector_submissions_total{status="413"}'), 2)
        self.assertEqual(grew('netcheck_collector_requests_total{route="/api/client_submit",status="200"}'), 5)
        # A header too large is refused before its path is taken in.
        self.assertEqual(grew('netcheck_collector_requests_total{route="other",status="431"}'), 3)
        self.assertEqual(grew('netcheck_collector_request_duration_seconds_count{route="/api/client_submit"}'), 7)
        self.assertGreaterEqual(grew("netcheck_collector_store_commit_duration_seconds_count"), 1)
        self.assertIn('netcheck_collector_build_info{version="', text)
        self.assertIn("netcheck_collector_open_connections ", text)

        checked = subprocess.run(["promtool", "check", "metrics"], input=text, capture_output=True,
                                 text=True)
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)

        # Debian's Prometheus, scraping every second, has the same count in its own store.
        config = self.workspace.path("prometheus.yml")
        with open(config, "w") as f:
            f.write("global:\n  scrape_interval: 1s\nscrape_configs:\n  - job_name: netcheck\n"
                    f"    static_configs:\n      - targets: ['127.0.0.1:{METRICS_PORT}']\n")
        data = self.workspace.path("prometheus-data")
        server = subprocess.Popen(["prometheus", f"--config.file={config}",
                                   f"--storage.tsdb.path={data}",
                                   f"--web.listen-address=127.0.0.1:{PROMETHEUS_PORT}"],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            self.assertTrue(wait_for_port(PROMETHEUS_PORT), "Prometheus did not start")
            query = urllib.parse.quote('netcheck_collector_submissions_total{status="200"}')
            expected = self.value(text, 'netcheck_collector_submissions_total{status="200"}')
            deadline, found = time.monotonic() + 30, None
            while time.monotonic() < deadline:
                connection = http.client.HTTPConnection("127.0.0.1", PROMETHEUS_PORT, timeout=10)
                connection.request("GET", f"/api/v1/query?query={query}")
                response = connection.getresponse()
                body = response.read()
                connection.close()
                # Its port is open before its store is: until then it answers 503, not JSON.
                result = json.loads(body)["data"]["result"] if response.status == 200 else None
                if result:
                    found = float(result[0]["value"][1])
                    if found == expected:
                        break
                time.sleep(0.5)
            self.assertEqual(found, expected)
        finally:
            server.terminate()
            server.wait()
            shutil.rmtree(data, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
