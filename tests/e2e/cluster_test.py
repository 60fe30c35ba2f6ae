"""Two collectors on one PostgreSQL database behind Debian's nginx as the load balancer: the
reports spread over both, none answered 200 lost or stored twice while one of them stops or is
killed in the middle of a stream, the dashboard alike on both, a sign-in made on one taken by
the other, and a reload that changes only the collector it was sent to.

The collectors and nginx listen on loopback ports of their own, below the ephemeral range, so
that a port polled while nothing listens on it cannot connect to itself."""

import http.client
import itertools
import json
import os
import re
import shutil
import signal
import ssl
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.parse
import uuid

from collector_test import CLEAN, COLLECTOR, KEYS, POSTGRES_URL, PostgresDatabase
from harness import SUBMIT, ToolTestCase, wait_for_port

PORT_A, PORT_B, BALANCER_PORT = 28041, 28042, 28043
TOKEN = "cluster-test-token-0123456789abcdefghij"
ACCEPTED = re.compile(r" POST /api/client_submit 200 ")
MISMATCH = "DNS 与出口运营商不一致"
RANGES = "198.51.100.0/24 电信\n"


def nginx_binary():
    return shutil.which("nginx", path=os.environ.get("PATH", "") + ":/usr/sbin:/sbin")


def wait_until(condition, seconds, what):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError(f"not within {seconds} s: {what}")
        time.sleep(0.05)


class Collector:
    """One collector process, started again as often as a test wants; its access log (its
    standard output) and its error log each go to one file across all its runs."""

    def __init__(self, name, port, workspace, ranges):
        self.name, self.port, self.workspace, self.ranges = name, port, workspace, ranges
        self.out_path = workspace.path(f"cluster-{name}.out")
        self.err_path = workspace.path(f"cluster-{name}.err")
        self.process = None

    def start(self):
        cert, key = self.workspace.server_cert
        with open(self.out_path, "a") as out, open(self.err_path, "a") as err:
            self.process = subprocess.Popen(
                [COLLECTOR, "--listen", f"127.0.0.1:{self.port}", "--tls-cert", cert,
                 "--tls-key", key, "--database", POSTGRES_URL,
                 "--token-file", self.workspace.path("cluster-token"),
                 "--trusted-proxy", "127.0.0.1", "--unlimited-clients", "127.0.0.1",
                 "--carrier-ranges", self.ranges], stdout=out, stderr=err)
        self.wait_ready()

    def wait_ready(self, seconds=20):
        """Until GET /readyz answers 200: the database answers and the queue has room."""
        deadline = time.monotonic() + seconds
        last = None
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise AssertionError(f"collector {self.name} ended ({self.process.returncode}): "
                                     + self.errors()[-2000:])
            try:
                last = request(self.workspace, self.port, "GET", "/readyz")[:2]
                if last == (200, "ready\n"):
                    return
            except OSError as e:
                last = e
            time.sleep(0.1)
        raise AssertionError(f"collector {self.name} not ready within {seconds} s: {last!r}")

    def running(self):
        return self.process is not None and self.process.poll() is None

    def stop(self, sig=signal.SIGTERM):
        """Sends `sig` and waits for the end; returns the exit status."""
        self.process.send_signal(sig)
        return self.process.wait(timeout=20)

    def log_size(self):
        return os.path.getsize(self.out_path) if os.path.exists(self.out_path) else 0

    def accepted_since(self, offset):
        """Submissions the access log shows answered 200 after byte `offset` of it."""
        with open(self.out_path, "rb") as f:
            f.seek(offset)
            return len(ACCEPTED.findall(f.read().decode(errors="replace")))

    def err_size(self):
        return os.path.getsize(self.err_path) if os.path.exists(self.err_path) else 0

    def errors(self, since=0):
        with open(self.err_path, "rb") as f:
            f.seek(since)
            return f.read().decode(errors="replace")


def request(workspace, port, method, path, body=None, headers=None, source="127.0.0.1"):
    """One request on a connection of its own: (status, text, headers of the answer)."""
    context = ssl.create_default_context(cafile=workspace.ca[0])
    connection = http.client.HTTPSConnection("127.0.0.1", port, context=context, timeout=10,
                                             source_address=(source, 0))
    try:
        connection.request(method, path, body=body, headers=headers or {})
        response = connection.getresponse()
        return response.status, response.read().decode("utf-8-sig"), response
    finally:
        connection.close()


def report(school, **changes):
    return {**{k: "" for k in KEYS}, **CLEAN, "school": school, **changes}


@unittest.skipUnless(COLLECTOR, "the collector is built for Linux only")
@unittest.skipUnless(POSTGRES_URL, "PostgreSQL is not available here (NETCHECK_TEST_POSTGRES_URL)")
@unittest.skipUnless(nginx_binary(), "nginx is not installed")
class ClusterTest(ToolTestCase):
    """Collectors A and B on the test database, nginx in front of both."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.database = PostgresDatabase(POSTGRES_URL)
        cls.clear_database()
        cls.addClassCleanup(cls.clear_database)
        cls.run_id = uuid.uuid4().hex[:6]
        with open(cls.workspace.path("cluster-token"), "w") as f:
            f.write(TOKEN + "\n")
        os.chmod(cls.workspace.path("cluster-token"), 0o600)
        cls.collectors = {}
        for name, port in [("A", PORT_A), ("B", PORT_B)]:
            ranges = cls.workspace.path(f"cluster-ranges-{name}")
            with open(ranges, "w") as f:
                f.write(RANGES)
            collector = Collector(name, port, cls.workspace, ranges)
            cls.collectors[name] = collector
            cls.addClassCleanup(lambda c=collector: c.running() and c.stop())
            collector.start()
        cls.start_balancer()

    @classmethod
    def clear_database(cls):
        cls.database.psql("DROP TABLE IF EXISTS reports, school_summary, carrier_counts, "
                          "period_counts, sessions")

    @classmethod
    def start_balancer(cls):
        work = tempfile.mkdtemp(prefix="nginx-", dir=cls.workspace.dir)
        cert, key = cls.workspace.server_cert
        # Passive checks only: a collector that refuses connections, times out or answers 503
        # is passed over for the next; after two such failures it rests for a second. A POST that
        # reached a collector is never sent to the other (no non_idempotent), so a report is
        # not stored twice by a retry. The Host header keeps the port, as the sign-in form's
        # Origin names it. Bodies and answers stay in memory: the workers may not write here.
        with open(os.path.join(work, "nginx.conf"), "w") as f:
            f.write(f"""worker_processes 1; pid {work}/nginx.pid; error_log {work}/error.log;
events {{ worker_connections 512; }}
http {{ access_log off; client_body_temp_path {work}/body; proxy_temp_path {work}/proxy;
  fastcgi_temp_path {work}/fastcgi; uwsgi_temp_path {work}/uwsgi; scgi_temp_path {work}/scgi;
  client_max_body_size 2m; client_body_buffer_size 2m; proxy_max_temp_file_size 0;
  upstream netcheck {{
    server 127.0.0.1:{PORT_A} max_fails=2 fail_timeout=1s;
    server 127.0.0.1:{PORT_B} max_fails=2 fail_timeout=1s;
    keepalive 16;
  }}
  server {{ listen 127.0.0.1:{BALANCER_PORT} ssl; ssl_certificate {cert}; ssl_certificate_key {key};
    location / {{
      proxy_pass https://netcheck; proxy_http_version 1.1; proxy_set_header Connection "";
      proxy_set_header Host $http_host;
      proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;
      proxy_next_upstream error timeout http_503;
      proxy_connect_timeout 2s; proxy_read_timeout 15s;
      proxy_ssl_verify on; proxy_ssl_trusted_certificate {cls.workspace.ca[0]};
      proxy_ssl_name localhost; proxy_ssl_server_name on; }} }} }}
""")
        with open(os.path.join(work, "stderr.log"), "w") as err:
            balancer = subprocess.Popen([nginx_binary(), "-c", os.path.join(work, "nginx.conf"),
                                         "-p", work, "-g", "daemon off;"], stderr=err)
        cls.addClassCleanup(lambda: (balancer.terminate(), balancer.wait()))
        if not wait_for_port(BALANCER_PORT):
            balancer.kill()
            logged = ""
            for name in ("stderr.log", "error.log"):
                if os.path.exists(os.path.join(work, name)):
                    with open(os.path.join(work, name)) as f:
                        logged += f.read()
            raise AssertionError("nginx did not start: " + logged)

    def setUp(self):
        super().setUp()
        for collector in self.collectors.values():  # a test that failed half-way may leave one down
            if not collector.running():
                collector.start()

    # Requests, each on a connection of its own.

    def on(self, port, method, path, body=None, headers=None, source="127.0.0.1"):
        return request(self.workspace, port, method, path, body, headers, source)

    def submit(self, port, record, source="127.0.0.1"):
        return self.on(port, "POST", SUBMIT, json.dumps(record).encode(),
                       {"Content-Type": "application/json"}, source)[0]

    def schools(self, port, query=""):
        status, text, _ = self.on(port, "GET", "/dashboard/api/schools" + query,
                                  headers={"Authorization": f"Bearer {TOKEN}"})
        self.assertEqual(status, 200, text)
        return json.loads(text)

    # 1. Spread, nothing lost, nothing twice.

    def test_streams_through_the_balancer_while_a_collector_stops(self):
        # The balancer passes the client on, and the collectors take it from the trusted proxy.
        status, text, _ = self.on(BALANCER_PORT, "GET", "/api/ip", source="127.0.0.2")
        self.assertEqual((status, text), (200, '{"ip":"127.0.0.2"}'))
        school = f"集群{self.run_id}-转发"
        self.assertEqual(self.submit(BALANCER_PORT, report(school), source="127.0.0.2"), 200)
        [row] = [r for r in self.database.rows() if r["school"] == school]
        self.assertEqual((row["peer_address"], row["client_address"]), ("127.0.0.1", "127.0.0.2"))

        for label, stopped, sig in [("SIGTERM", "A", signal.SIGTERM), ("SIGKILL", "B", signal.SIGKILL)]:
            with self.subTest(label):
                self.stream(label, self.collectors[stopped], sig)

    def stream(self, label, stopped, sig):
        """Four senders through the balancer, each report on a connection of its own, while
        `stopped` gets `sig` in the middle and is started again; then the database holds every
        report answered 200 once, whole, and nothing that was not sent."""
        prefix = f"集群{self.run_id}-{label}-"
        other = next(c for c in self.collectors.values() if c is not stopped)
        marks = {c.name: c.log_size() for c in self.collectors.values()}
        records, answered, refused = {}, set(), {}
        lock, stop, numbers = threading.Lock(), threading.Event(), itertools.count()

        def send():
            for i in numbers:
                if stop.is_set() or i >= 3000:  # bounded, should the stream's end never come
                    return
                record = {k: f"{k} {prefix}{i:04}" for k in KEYS} | {"school": f"{prefix}{i:04}"}
                record["routes"] += "\r\n" + "路由 " * 400
                with lock:
                    records[i] = record
                try:
                    status = self.submit(BALANCER_PORT, record)
                except (OSError, http.client.HTTPException) as e:
                    status = type(e).__name__
                with lock:
                    if status == 200:
                        answered.add(i)
                    else:
                        refused[status] = refused.get(status, 0) + 1

        senders = [threading.Thread(target=send) for _ in range(4)]
        for t in senders:
            t.start()
        try:
            wait_until(lambda: len(answered) >= 50, 60, "50 reports answered 200")
            status = stopped.stop(sig)
            if sig == signal.SIGTERM:
                self.assertEqual(status, 0, stopped.errors()[-2000:])
            before = len(answered)
            wait_until(lambda: len(answered) >= before + 50, 60,
                       f"50 more answered with {stopped.name} down")
            restart = stopped.log_size()
            stopped.start()
            # nginx tries the collector again once its rest is over, and it takes reports.
            wait_until(lambda: stopped.accepted_since(restart) >= 20, 60,
                       f"{stopped.name} taking reports again after its restart")
        finally:
            stop.set()
            for t in senders:
                t.join(timeout=60)
        taken = {c.name: c.accepted_since(marks[c.name]) for c in self.collectors.values()}

        copies = {}
        for row in self.database.rows():
            if not row["school"].startswith(prefix):
                continue
            i = int(row["school"][len(prefix):])
            self.assertIn(i, records, f"a report that was never sent: {row['school']}")
            self.assertEqual({k: row[k] for k in KEYS}, records[i])  # whole, and its own
            copies[i] = copies.get(i, 0) + 1
        stored = set(copies)
        twice = sorted(i for i, n in copies.items() if n > 1)
        unanswered = set(records) - answered
        print(f"\n  {label} to {stopped.name} mid-stream: sent {len(records)}, answered 200 "
              f"{len(answered)}, stored {sum(copies.values())} ({len(stored)} reports), "
              f"duplicates {len(twice)}; not answered 200: {len(unanswered)} "
              f"({dict(sorted(refused.items(), key=str))}), of them stored "
              f"{len(unanswered & stored)}; accepted in the access logs: "
              + ", ".join(f"{n} {taken[n]}" for n in sorted(taken)))
        self.assertEqual(twice, [])
        self.assertEqual(sorted(answered - stored), [], "answered 200 and not stored")
        self.assertGreater(taken[stopped.name], 0)
        self.assertGreater(taken[other.name], 0)

    # 2. The dashboard alike on both.

    def test_the_dashboard_is_the_same_on_either(self):
        prefix = f"集群{self.run_id}-看板-"
        # Written on one collector, read on both: a school reported to A and then to B, and
        # others to each of them alone, with problems of their own.
        sent = [(PORT_A, report(prefix + "两处", public_ip="198.51.100.20")),
                (PORT_B, report(prefix + "两处")),
                (PORT_A, report(prefix + "甲", routes="")),
                (PORT_B, report(prefix + "乙", c4_result="112.0.0.139 (移动), 221.0.0.130 (联通)")),
                (PORT_B, report(prefix + "丙", public_ip=""))]
        for port, record in sent:
            self.assertEqual(self.submit(port, record), 200)
        query = "?school=" + urllib.parse.quote(prefix)
        for q in [query, query + "&order=oldest", ""]:
            with self.subTest(query=q):
                on_a, on_b = self.schools(PORT_A, q), self.schools(PORT_B, q)
                self.assertEqual(on_a, on_b)
        listed = {s["school"]: s for s in self.schools(PORT_B, query)["schools"]}
        self.assertEqual(sorted(listed), sorted({r["school"] for _, r in sent}))
        both = listed[prefix + "两处"]
        self.assertEqual((both["reports"], both["flags"], both["exit_carrier"]), (2, [], ""))

    # 3. One sign-in for both.

    def test_a_sign_in_on_one_is_valid_on_the_other(self):
        def sign_in(port):
            # As a browser posts the form: the page's origin is the host the request is for.
            status, _, answer = self.on(port, "POST", "/dashboard/login", f"token={TOKEN}".encode(),
                                        {"Content-Type": "application/x-www-form-urlencoded",
                                         "Origin": f"https://127.0.0.1:{port}"})
            self.assertEqual(status, 303)
            return answer.getheader("Set-Cookie").split(";")[0]

        def page(port, cookie):
            return self.on(port, "GET", "/dashboard", headers={"Cookie": cookie})[0]

        cookie = sign_in(PORT_A)
        self.assertEqual((page(PORT_B, cookie), page(PORT_A, cookie)), (200, 200))
        status, _, answer = self.on(PORT_B, "POST", "/dashboard/logout", b"",
                                    {"Cookie": cookie, "Origin": f"https://127.0.0.1:{PORT_B}"})
        self.assertEqual(status, 303)
        self.assertIn("Max-Age=0", answer.getheader("Set-Cookie"))
        self.assertEqual((page(PORT_A, cookie), page(PORT_B, cookie)), (401, 401))
        # Signed in through the balancer, whichever collector took the form.
        through = sign_in(BALANCER_PORT)
        self.assertEqual((page(PORT_A, through), page(PORT_B, through)), (200, 200))

    # 4. A reload is the business of the collector that got the signal.

    def test_sighup_reloads_only_the_collector_signalled(self):
        a, b = self.collectors["A"], self.collectors["B"]
        school = f"集群{self.run_id}-重读"
        self.assertEqual(self.submit(PORT_A, report(school, public_ip="198.51.100.20")), 200)
        query = "?school=" + urllib.parse.quote(school)

        def seen(port):
            [row] = self.schools(port, query)["schools"]
            return row["exit_carrier"], row["flags"]

        def reload(collector, text):
            with open(collector.ranges, "w") as f:
                f.write(text)
            mark = collector.err_size()
            collector.process.send_signal(signal.SIGHUP)
            wait_until(lambda: "reloaded" in collector.errors(mark), 10, f"{collector.name} reloaded")
            return collector.errors(mark)

        self.assertEqual((seen(PORT_A), seen(PORT_B)), (("电信", [MISMATCH]),) * 2)
        self.addCleanup(lambda: a.running() and reload(a, RANGES))
        logged = reload(a, "198.51.100.0/24 联通\n")
        self.assertIn(f"1 carrier ranges from {a.ranges}", logged)
        self.assertEqual(seen(PORT_A), ("联通", []))
        self.assertEqual(seen(PORT_B), ("电信", [MISMATCH]))
        self.assertTrue(b.running())


if __name__ == "__main__":
    unittest.main()
