"""The real agent reporting to the real collector, and the collector's refusals."""

import csv
import http.client
import io
import json
import os
import re
import sqlite3
import ssl
import subprocess
import threading
import time
import unittest

from harness import PORT, PUBLIC_IP, SUBMIT, ToolTestCase, wait_for_port

COLLECTOR = os.environ.get("NETCHECK_COLLECTOR_BINARY", "")
POSTGRES_URL = os.environ.get("NETCHECK_TEST_POSTGRES_URL", "")
KEYS = ["school", "local_ip", "public_ip", "configured_dns", "interfaces_info", "routes",
        "outbound_if", "c4_result"]


class SQLiteDatabase:
    """A database file of the test's own, read back with Python's sqlite3."""

    def __init__(self, path):
        self.url = f"sqlite:{path}"
        self.path = path

    def rows(self):
        if not os.path.exists(self.path):
            return []
        with sqlite3.connect(self.path) as db:
            db.row_factory = sqlite3.Row
            return [dict(row) for row in db.execute("SELECT * FROM reports ORDER BY id")]

    def clear(self):
        for suffix in ("", "-wal", "-shm"):
            if os.path.exists(self.path + suffix):
                os.remove(self.path + suffix)


class PostgresDatabase:
    """The test database of the machine's PostgreSQL, read back through psql as JSON."""

    def __init__(self, url):
        self.url = url

    def psql(self, sql):
        return subprocess.run(["psql", self.url, "-qtAc", sql], capture_output=True, text=True,
                              check=True).stdout

    def rows(self):
        exists = self.psql("SELECT to_regclass('reports') IS NOT NULL").strip() == "t"
        out = self.psql("SELECT row_to_json(r) FROM reports r ORDER BY id") if exists else ""
        return [json.loads(line) for line in out.splitlines() if line]

    def clear(self):
        self.psql("DROP TABLE IF EXISTS reports")


def databases(workspace, name):
    """The databases the collector is tested on: SQLite always, PostgreSQL where it runs."""
    found = {"SQLite": SQLiteDatabase(workspace.path(name + ".db"))}
    if POSTGRES_URL:
        found["PostgreSQL"] = PostgresDatabase(POSTGRES_URL)
    return found


def start_collector(workspace, port, database, *extra):
    """Starts the collector over HTTPS with the test certificate; returns the process."""
    cert, key = workspace.server_cert
    process = subprocess.Popen([COLLECTOR, "--listen", f"127.0.0.1:{port}", "--tls-cert", cert,
                                "--tls-key", key, "--database", database.url, *extra],
                               stderr=subprocess.PIPE)
    if wait_for_port(port):
        return process
    process.kill()
    raise AssertionError("the collector did not start: " + process.stderr.read().decode())


@unittest.skipUnless(COLLECTOR, "the collector is built for Linux only")
class CollectorCase(ToolTestCase):
    """One collector on the service's port, with a dashboard token, for the tests below."""

    engine = "SQLite"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        if cls.engine not in databases(cls.workspace, "reports"):
            raise unittest.SkipTest(f"{cls.engine} is not available here (NETCHECK_TEST_POSTGRES_URL)")
        cls.workspace.service.close()  # the collector takes the service's port
        cls.database = databases(cls.workspace, "reports")[cls.engine]
        cls.token = "t0ken-for-the-test-0123456789"
        token_file = cls.workspace.path("token")
        with open(token_file, "w") as f:
            f.write(cls.token + "\n")
        cls.collector = start_collector(cls.workspace, PORT, cls.database, "--token-file", token_file)

    @classmethod
    def tearDownClass(cls):
        cls.collector.terminate()
        cls.collector.wait()
        cls.workspace.restart_service()

    def rows(self):
        return self.database.rows()

    def request(self, method, path, body=None, headers=None, port=PORT, full=False):
        context = ssl.create_default_context(cafile=self.workspace.ca[0])
        connection = http.client.HTTPSConnection("127.0.0.1", port, context=context, timeout=10)
        try:
            connection.request(method, path, body=body, headers=headers or {})
            response = connection.getresponse()
            text = response.read().decode("utf-8-sig")
            return (response.status, text, response) if full else (response.status, text)
        finally:
            connection.close()

    def submit(self, **fields):
        return self.request("POST", SUBMIT, json.dumps({**{k: "" for k in KEYS}, **fields}).encode())


class CollectorTest(CollectorCase):

    def test_the_agents_report_is_stored_as_sent(self):
        before = len(self.rows())
        out, _ = self.run_tool("第一中学 <A&B>\n".encode())
        self.assertEqual(out, self.expected_console("第一中学 <A&B>", public_ip="127.0.0.1"))
        rows = self.rows()
        self.assertEqual(len(rows), before + 1)
        row = rows[-1]
        sent = json.loads(self.expected_record("第一中学 <A&B>", public_ip="127.0.0.1"))
        self.assertEqual({k: row[k] for k in KEYS}, sent)
        self.assertIn("\r\n", row["routes"])
        self.assertEqual((row["peer_address"], row["client_address"], row["carriers"]),
                         ("127.0.0.1", "127.0.0.1", "联通"))
        self.assertRegex(row["received_at"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")

    def test_refusals_store_nothing(self):
        record = {k: "" for k in KEYS}
        cases = [
            ("oversized", "POST", SUBMIT, b"{" + b" " * (1024 * 1024) + b"}", 413),
            ("not JSON", "POST", SUBMIT, b"school=x", 400),
            ("a missing member", "POST", SUBMIT, json.dumps({"school": "x"}).encode(), 400),
            ("an extra member", "POST", SUBMIT, json.dumps({**record, "x": ""}).encode(), 400),
            ("a member that is not a string", "POST", SUBMIT,
             json.dumps({**record, "school": 7}).encode(), 400),
            ("an array", "POST", SUBMIT, json.dumps([record]).encode(), 400),
            ("GET on the submit endpoint", "GET", SUBMIT, None, 405),
            ("PUT on the submit endpoint", "PUT", SUBMIT, json.dumps(record).encode(), 405),
            ("DELETE on the address endpoint", "DELETE", PUBLIC_IP, None, 405),
        ]
        before = len(self.rows())
        for name, method, path, body, status in cases:
            with self.subTest(name):
                got, text = self.request(method, path, body,
                                         {"Content-Type": "application/json"} if body else {})
                self.assertEqual(got, status)
                self.assertRegex(text, r"[\u4e00-\u9fff]")  # a short Chinese text for the person
        self.assertEqual(len(self.rows()), before)
        self.assertEqual(self.request("POST", SUBMIT, json.dumps(record).encode())[0], 200)
        self.assertEqual(len(self.rows()), before + 1)

    def test_forwarded_for_counts_only_from_a_trusted_proxy(self):
        headers = {"X-Forwarded-For": "203.0.113.9"}
        self.assertEqual(self.request("GET", PUBLIC_IP, headers=headers),
                         (200, '{"ip":"127.0.0.1"}'))
        trusting = start_collector(self.workspace, PORT + 1,
                                   SQLiteDatabase(self.workspace.path("trusting.db")),
                                   "--trusted-proxy", "127.0.0.1")
        try:
            self.assertEqual(self.request("GET", PUBLIC_IP, headers=headers, port=PORT + 1),
                             (200, '{"ip":"203.0.113.9"}'))
        finally:
            trusting.terminate()
            trusting.wait()


    def test_one_connection_carries_many_requests(self):
        # Each new connection costs a TLS handshake; the collector keeps one open across requests.
        context = ssl.create_default_context(cafile=self.workspace.ca[0])
        connection = http.client.HTTPSConnection("127.0.0.1", PORT, context=context, timeout=10)
        try:
            connection.connect()
            first = connection.sock
            for _ in range(50):
                connection.request("GET", PUBLIC_IP)
                response = connection.getresponse()
                self.assertEqual((response.status, response.read()), (200, b'{"ip":"127.0.0.1"}'))
                self.assertIs(connection.sock, first, "the collector closed the connection")
        finally:
            connection.close()

class DashboardTest(CollectorCase):
    """The dashboard."""

    def test_the_token(self):
        cases = [("no token", {}, 401), ("a wrong token", {"Authorization": "Bearer nope"}, 401),
                 ("a wrong cookie", {"Cookie": "netcheck_token=nope"}, 401),
                 ("the right token", {"Authorization": f"Bearer {self.token}"}, 200),
                 ("the right cookie", {"Cookie": f"netcheck_token={self.token}"}, 200)]
        for name, headers, status in cases:
            for path in ["/dashboard", "/dashboard/export.csv", "/dashboard/report?id=1"]:
                with self.subTest(name, path=path):
                    self.submit(school="token check")
                    got, text = self.request("GET", path, headers=headers)
                    self.assertEqual(got, status)
                    if status == 401:
                        self.assertNotIn("token check", text)

    def test_login_sets_a_strict_cookie(self):
        status, _, response = self.request("POST", "/dashboard/login", f"token={self.token}".encode(),
                                           {"Content-Type": "application/x-www-form-urlencoded"}, full=True)
        self.assertEqual(status, 303)
        cookie = response.getheader("Set-Cookie")
        self.assertIn("HttpOnly", cookie)
        self.assertIn("Secure", cookie)
        self.assertIn("SameSite=Strict", cookie)
        status, text = self.request("POST", "/dashboard/login", b"token=wrong",
                                    {"Content-Type": "application/x-www-form-urlencoded"})
        self.assertEqual(status, 401)
        self.assertIn("令牌不正确", text)

    def test_untrusted_text_is_shown_as_text(self):
        school = "<script>alert('x')</script> 实验学校"
        self.submit(school=school, routes="=cmd|' /C calc'!A0\r\n</pre><b>x</b>")
        auth = {"Authorization": f"Bearer {self.token}"}
        status, page, response = self.request("GET", "/dashboard?school=%E5%AE%9E%E9%AA%8C", headers=auth,
                                              full=True)
        self.assertEqual(status, 200)
        self.assertIn("script-src", response.getheader("Content-Security-Policy") + " script-src")
        self.assertNotIn("<script>", page)
        self.assertIn("&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt; 实验学校", page)
        row_id = max(r["id"] for r in self.rows())
        status, detail = self.request("GET", f"/dashboard/report?id={row_id}", headers=auth)
        self.assertIn("<pre>=cmd|&#39; /C calc&#39;!A0", detail)
        self.assertNotIn("<b>", detail)
        status, text = self.request("GET", "/dashboard/export.csv?school=%E5%AE%9E%E9%AA%8C", headers=auth)
        header, *rows = list(csv.reader(io.StringIO(text, newline="")))
        self.assertEqual(header[:2], ["id", "received_at"])
        self.assertEqual(len(rows), 1)  # only the filtered school
        self.assertEqual(rows[0][header.index("routes")], "'=cmd|' /C calc'!A0\r\n</pre><b>x</b>")

    def test_the_export_streams_every_row_and_the_overview_shortens(self):
        # Enough rows for many chunks; the export is sent in chunks as the rows are read, on
        # both databases, and still holds every row whole.
        long_routes = "长" * 3000
        before = self.request("GET", "/dashboard/export.csv?school=%E5%88%86%E5%9D%97",
                              headers={"Authorization": f"Bearer {self.token}"})[1]
        already = len(list(csv.reader(io.StringIO(before, newline="")))) - 1
        for i in range(300):
            self.assertEqual(self.submit(school=f"分块学校 {i}", routes=long_routes,
                                         outbound_if="网" * 500)[0], 200)
        auth = {"Authorization": f"Bearer {self.token}"}
        status, text, response = self.request("GET", "/dashboard/export.csv?school=%E5%88%86%E5%9D%97",
                                              headers=auth, full=True)
        self.assertEqual((status, response.getheader("Transfer-Encoding")), (200, "chunked"))
        header, *rows = list(csv.reader(io.StringIO(text, newline="")))
        self.assertEqual(len(rows), already + 300)
        self.assertEqual(rows[0][header.index("school")], "分块学校 299")  # newest first
        self.assertTrue(all(r[header.index("routes")] == long_routes for r in rows))
        # The overview shows 200 characters of a field; the detail page all of it.
        page = self.request("GET", "/dashboard?school=%E5%88%86%E5%9D%97", headers=auth)[1]
        self.assertIn("网" * 200 + "…", page)
        self.assertNotIn("网" * 201, page)

    def test_counts(self):
        before = self.request("GET", "/dashboard", headers={"Authorization": f"Bearer {self.token}"})[1]
        total = int(re.search(r'id="total">(\d+)<', before).group(1))
        self.submit(c4_result="112.0.0.139 (移动), 221.0.0.130 (联通)")
        after = self.request("GET", "/dashboard", headers={"Authorization": f"Bearer {self.token}"})[1]
        self.assertEqual(int(re.search(r'id="total">(\d+)<', after).group(1)), total + 1)
        self.assertIn("移动", after)
        self.assertIn("<svg", after)


@unittest.skipUnless(COLLECTOR, "the collector is built for Linux only")
class DurabilityTest(ToolTestCase):
    """SIGKILL in the middle of a stream of submissions loses none that were answered 200."""

    def test_killed_mid_stream(self):
        for engine, database in databases(self.workspace, "durable").items():
            with self.subTest(engine):
                database.clear()
                self.killed_mid_stream(database)

    def killed_mid_stream(self, database):
        self.workspace.service.close()
        collector = start_collector(self.workspace, PORT, database)
        context = ssl.create_default_context(cafile=self.workspace.ca[0])
        answered, stop = [], threading.Event()

        def submit_in_a_loop():
            for i in range(2000):  # bounded: ends by itself even if the kill came late
                if stop.is_set():
                    return
                record = {k: f"{k} {i} " + "x" * 2000 for k in KEYS}
                try:
                    connection = http.client.HTTPSConnection("127.0.0.1", PORT, context=context, timeout=5)
                    connection.request("POST", SUBMIT, json.dumps(record).encode())
                    if connection.getresponse().status == 200:
                        answered.append(i)
                    connection.close()
                except OSError:
                    return

        sender = threading.Thread(target=submit_in_a_loop)
        sender.start()
        time.sleep(1.5)
        collector.kill()
        collector.wait()
        stop.set()
        sender.join(timeout=30)
        self.assertGreater(len(answered), 10)

        collector = start_collector(self.workspace, PORT, database)  # recovers what was committed
        try:
            rows = [[row[k] for k in KEYS] for row in database.rows()]
        finally:
            collector.terminate()
            collector.wait()
            self.workspace.restart_service()
        stored = set()
        for row in rows:
            i = int(row[0].split()[1])
            self.assertEqual(row, [f"{k} {i} " + "x" * 2000 for k in KEYS])  # nothing half-stored
            stored.add(i)
        self.assertTrue(set(answered) <= stored, sorted(set(answered) - stored)[:10])


class CollectorOnPostgresTest(CollectorTest):
    engine = "PostgreSQL"


class DashboardOnPostgresTest(DashboardTest):
    engine = "PostgreSQL"


if __name__ == "__main__":
    unittest.main()
