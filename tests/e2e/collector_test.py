"""The real agent reporting to the real collector, and the collector's refusals."""

import csv
import datetime
import http.client
import io
import json
import os
import re
import signal
import sqlite3
import ssl
import subprocess
import threading
import time
import unittest
import urllib.parse
import uuid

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
        self.psql("DROP TABLE IF EXISTS reports, school_summary, carrier_counts, period_counts, rounds, "
                  "round_schools")


def databases(workspace, name):
    """The databases the collector is tested on: SQLite always, PostgreSQL where it runs."""
    found = {"SQLite": SQLiteDatabase(workspace.path(name + ".db"))}
    if POSTGRES_URL:
        found["PostgreSQL"] = PostgresDatabase(POSTGRES_URL)
    return found


def start_collector(workspace, port, database, *extra, stderr=subprocess.PIPE):
    """Starts the collector over HTTPS with the test certificate; returns the process. The
    tests' own address, which sends far more than any school, is held to no client's share."""
    cert, key = workspace.server_cert
    process = subprocess.Popen([COLLECTOR, "--listen", f"127.0.0.1:{port}", "--tls-cert", cert,
                                "--tls-key", key, "--database", database.url,
                                "--unlimited-clients", "127.0.0.1", *extra],
                               stderr=stderr)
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
        cls.token = "t0ken-for-the-test-0123456789abcdefghij"
        token_file = cls.workspace.path("token")
        with open(token_file, "w") as f:
            f.write(cls.token + "\n")
        cls.collector = start_collector(cls.workspace, PORT, cls.database, "--token-file", token_file,
                                        *cls.options())

    @classmethod
    def options(cls):
        """Further options for the collector."""
        return []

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

    def dashboard(self, path):
        """A dashboard GET with the token: the status and the text."""
        return self.request("GET", path, headers={"Authorization": f"Bearer {self.token}"})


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

    def session(self):
        """The cookie of a sign-in with the token."""
        status, _, response = self.request("POST", "/dashboard/login", f"token={self.token}".encode(),
                                           {"Content-Type": "application/x-www-form-urlencoded"}, full=True)
        self.assertEqual(status, 303)
        return response.getheader("Set-Cookie").split(";")[0]

    def test_the_token(self):
        cases = [("no token", {}, 401), ("a wrong token", {"Authorization": "Bearer nope"}, 401),
                 ("a session that does not exist", {"Cookie": "netcheck_session=nope"}, 401),
                 ("the token as a cookie", {"Cookie": f"netcheck_session={self.token}"}, 401),
                 ("the right token", {"Authorization": f"Bearer {self.token}"}, 200),
                 ("a session", {"Cookie": self.session()}, 200)]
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


RANGES = """# the test's carrier table
203.0.113.0/24  联通
198.51.100.0/24 电信   # a comment after a range
2001:db8::/32   移动
"""
CLEAN = {"local_ip": "10.0.0.2", "public_ip": "203.0.113.7", "configured_dns": "10.0.0.1",
         "interfaces_info": "网卡|10.0.0.2|10.0.0.1", "routes": "IPv4 路由表\r\n",
         "outbound_if": "网卡 (10.0.0.2)", "c4_result": "221.0.0.130 (联通)"}
# One school for each flag, by what its only report changes in a clean one.
FLAGGED = [
    ("解析拨测失败", {"c4_result": "解析失败: lookup probe.netcheck.test: no such host"}),
    ("解析结果无法识别", {"c4_result": "192.0.2.1 (未知), 2001:db8::1 (未知)"}),
    ("多运营商解析", {"c4_result": "112.0.0.139 (移动), 221.0.0.130 (联通)"}),
    ("DNS 与出口运营商不一致", {"public_ip": "198.51.100.20"}),
    ("未取得公网地址", {"public_ip": ""}),
    ("未取得出网地址", {"local_ip": "", "outbound_if": ""}),
    ("未取得网卡信息", {"interfaces_info": ""}),
    ("未取得路由表", {"routes": "无法获取路由表"}),
]


def district_time(received_at, hours=8):
    """A stored UTC time as ISO 8601 at UTC+`hours`."""
    utc = datetime.datetime.strptime(received_at, "%Y-%m-%dT%H:%M:%S.%fZ")
    local = utc + datetime.timedelta(hours=hours)
    return local.strftime("%Y-%m-%dT%H:%M:%S.") + received_at[20:23] + f"+{hours:02d}:00"


def labels(c4_result):
    """The probe's labels, each once, in order."""
    if c4_result.startswith("解析失败"):
        return []
    return list(dict.fromkeys(answer.split(" (")[1][:-1] for answer in c4_result.split(", ")))


class SchoolViewTest(CollectorCase):
    """The schools one row each, with the flags of their latest reports, as a page and as JSON."""

    @classmethod
    def options(cls):
        ranges = cls.workspace.path("ranges")
        with open(ranges, "w") as f:
            f.write(RANGES)
        return ["--carrier-ranges", ranges, "--utc-offset", "+08:00"]

    def setUp(self):
        # Names of this run's own, so that reports of other tests and runs stay out of the view.
        self.prefix = f"诊断{uuid.uuid4().hex[:8]}-"
        self.quoted = urllib.parse.quote(self.prefix)
        # A school whose earlier reports had problems and whose latest is clean.
        for changes in [FLAGGED[0][1], FLAGGED[3][1], {}]:
            self.assertEqual(self.submit(**{**CLEAN, **changes, "school": self.prefix + "已修复"})[0], 200)
        for flag, changes in FLAGGED:
            self.assertEqual(self.submit(**{**CLEAN, **changes, "school": self.prefix + flag})[0], 200)
        self.stored = [r for r in self.rows() if r["school"].startswith(self.prefix)]

    def expected(self, school, flags):
        """The JSON row of a school, from what the database holds."""
        rows = [r for r in self.stored if r["school"] == self.prefix + school]
        latest = rows[-1]
        exit_carrier = {"203.0.113.7": "联通", "198.51.100.20": "电信"}.get(latest["public_ip"], "")
        return {"school": latest["school"], "reports": len(rows),
                "first_report": district_time(rows[0]["received_at"]),
                "last_report": district_time(latest["received_at"]),
                "latest_report_id": latest["id"], "public_ip": latest["public_ip"],
                "client_address": latest["client_address"],
                "exit_carrier": exit_carrier, "local_ip": latest["local_ip"],
                "outbound_if": latest["outbound_if"], "configured_dns": latest["configured_dns"],
                "c4_result": latest["c4_result"], "probe_labels": labels(latest["c4_result"]),
                "flags": flags}

    def schools(self, query=""):
        status, text = self.dashboard(f"/dashboard/api/schools?school={self.quoted}{query}")
        self.assertEqual(status, 200, text)
        return json.loads(text)

    def every_school(self, query=""):
        """Every school of the JSON answer, page by page; each page in full but the last."""
        first = json.loads(self.dashboard(f"/dashboard/api/schools?{query}")[1])
        schools, page = first["schools"], 1
        while len(schools) < first["total"]:
            page += 1
            more = json.loads(self.dashboard(f"/dashboard/api/schools?{query}&page={page}")[1])
            self.assertEqual((more["page"], more["total"]), (page, first["total"]))
            self.assertTrue(more["schools"])
            schools += more["schools"]
        self.assertEqual(len(schools), first["total"])
        return schools

    def test_the_json_answer_whole(self):
        newest_first = [self.expected(flag, [flag]) for flag, _ in reversed(FLAGGED)]
        newest_first.append(self.expected("已修复", []))
        page = {"page": 1, "per_page": 200, "total": len(newest_first)}
        self.assertEqual(self.schools(), {"schools": newest_first, **page})
        self.assertEqual(self.schools("&order=oldest"), {"schools": newest_first[::-1], **page})
        for flag, _ in FLAGGED:
            with self.subTest(flag):
                # Only the school whose latest report shows it: not the one that was mended.
                self.assertEqual(self.schools("&flag=" + urllib.parse.quote(flag)),
                                 {"schools": [self.expected(flag, [flag])], **page, "total": 1})
        part = urllib.parse.quote(self.prefix + "未取得")
        status, text = self.dashboard(f"/dashboard/api/schools?school={part}")
        self.assertEqual([s["school"] for s in json.loads(text)["schools"]],
                         [self.prefix + flag for flag, _ in reversed(FLAGGED[4:])])

    def test_pages(self):
        """Pages of 200 that together list every school once, in the order of their latest
        reports, with or without a flag to filter by; links to the pages before and after."""
        many = [f"{self.prefix}分页{i:03}" for i in range(450)]
        for name in many:
            self.assertEqual(self.submit(**{**CLEAN, "school": name})[0], 200)
        for query, expected in [("", many[::-1]), ("&order=oldest", many),
                                ("&flag=" + urllib.parse.quote("未取得路由表"), [])]:
            with self.subTest(query):
                names = [s["school"] for s in self.every_school(
                    f"school={urllib.parse.quote(self.prefix + '分页')}{query}")]
                self.assertEqual(names, expected)
        flagged = [f"{self.prefix}无路由{i:03}" for i in range(230)]
        for name in flagged:
            self.assertEqual(self.submit(**{**CLEAN, "routes": "", "school": name})[0], 200)
        names = [s["school"] for s in self.every_school(
            f"school={self.quoted}&flag=" + urllib.parse.quote("未取得路由表"))]
        self.assertEqual(names, flagged[::-1] + [self.prefix + "未取得路由表"])
        base = f"/dashboard/schools?school={self.quoted}"
        first, second = self.dashboard(base)[1], self.dashboard(base + "&page=2")[1]
        self.assertIn("共 689 所学校，第 1 / 4 页", first)
        self.assertNotIn('id="previous"', first)
        self.assertIn(f'id="next" href="{base}&amp;page=2"', first)
        self.assertIn(f'id="previous" href="{base}"', second)
        self.assertIn(f'id="next" href="{base}&amp;page=3"', second)
        self.assertEqual(second.count('<tr><td class="school">'), 200)
        self.assertEqual(self.dashboard(base + "&page=0")[0], 400)

    def test_refusals(self):
        status, text, response = self.request("GET", "/dashboard/api/schools", full=True)
        self.assertEqual((status, response.getheader("WWW-Authenticate")), (401, "Bearer"))
        self.assertNotIn(self.prefix, text)
        for query in ["flag=%E6%9C%AA%E7%9F%A5", "order=sideways"]:
            for path in ["/dashboard/api/schools", "/dashboard/schools"]:
                with self.subTest(path=path, query=query):
                    self.assertEqual(self.dashboard(f"{path}?{query}")[0], 400)
        status, _, response = self.request("POST", "/dashboard/login", f"token={self.token}".encode(),
                                           {"Content-Type": "application/x-www-form-urlencoded"}, full=True)
        status, _ = self.request("GET", f"/dashboard/api/schools?school={self.quoted}",
                                 headers={"Cookie": response.getheader("Set-Cookie").split(";")[0]})
        self.assertEqual(status, 200)

    def test_the_page_the_overview_and_the_export(self):
        status, page, response = self.request(
            "GET", f"/dashboard/schools?school={self.quoted}",
            headers={"Authorization": f"Bearer {self.token}"}, full=True)
        self.assertEqual(status, 200)
        self.assertIn("default-src 'none'", response.getheader("Content-Security-Policy"))
        rows = re.findall(r'<tr><td class="school">(.*?)</tr>', page)
        self.assertEqual(len(rows), len(FLAGGED) + 1)
        self.assertIn('id="shown">共 9 所学校<', page)
        mended = next(r for r in rows if "已修复" in r)
        self.assertIn('<td class="reports">3</td>', mended)
        self.assertIn('<td class="flags"></td>', mended)
        self.assertIn(f'href="/dashboard/school?name={urllib.parse.quote(self.prefix + "已修复", safe="")}"',
                      mended)
        latest = self.stored[-1]
        self.assertIn(district_time(latest["received_at"]).replace("T", " ")[:19] + " +08:00", page)

        # The flag chart counts schools, as the JSON answer does, and each bar leads to them.
        overview = self.dashboard("/dashboard")[1]
        everyone = self.every_school()
        for flag, _ in FLAGGED:
            with self.subTest(flag):
                link = "/dashboard/schools?flag=" + urllib.parse.quote(flag, safe="")
                count = sum(flag in s["flags"] for s in everyone)
                self.assertRegex(overview, f'<a href="{re.escape(link)}"><text[^>]*>{flag}</text>'
                                           f'<rect[^>]*/><text[^>]*>{count}</text></a>')
        self.assertIn("每日报告数 (UTC+08:00)", overview)
        self.assertIn(f">{district_time(latest['received_at'])[:10]}</text>", overview)

        # A school's own reports, by its exact name, and the flags of each in the export.
        name = urllib.parse.quote(self.prefix + "已修复", safe="")
        own = self.dashboard(f"/dashboard?exact=1&school={name}")[1]
        self.assertEqual(own.count('<td class="school">'), 3)
        text = self.dashboard(f"/dashboard/export.csv?exact=1&school={name}")[1]
        header, *rows = list(csv.reader(io.StringIO(text, newline="")))
        self.assertEqual(header[-1], "flags")
        self.assertEqual([r[-1] for r in rows], ["", "DNS 与出口运营商不一致", "解析拨测失败"])


@unittest.skipUnless(COLLECTOR, "the collector is built for Linux only")
class CarrierRangesTest(ToolTestCase):
    """The carrier table: read at the start, read again on SIGHUP, a malformed line refused."""

    def test_malformed_at_the_start(self):
        ranges = self.workspace.path("bad-ranges")
        with open(ranges, "w") as f:
            f.write("# ranges\n203.0.113.0/24 联通\n198.51.100.0/24\n")
        cert, key = self.workspace.server_cert
        result = subprocess.run([COLLECTOR, "--listen", f"127.0.0.1:{PORT + 2}", "--tls-cert", cert,
                                 "--tls-key", key, "--database", "sqlite:" + self.workspace.path("bad.db"),
                                 "--carrier-ranges", ranges], capture_output=True, text=True, timeout=10)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr, f'netcheck-collector: {ranges} line 3: "198.51.100.0/24" is not '
                                        '"CIDR label"\n')

    def test_reloaded_on_sighup(self):
        ranges, token = self.workspace.path("reload-ranges"), self.workspace.path("reload-token")
        with open(ranges, "w") as f:
            f.write("198.51.100.0/24 电信\n")
        with open(token, "w") as f:
            f.write("reload-token-0123456789abcdefghijklm\n")
        log = open(self.workspace.path("reload.log"), "w+")
        database = SQLiteDatabase(self.workspace.path("reload.db"))
        collector = start_collector(self.workspace, PORT + 2, database, "--token-file", token,
                                    "--carrier-ranges", ranges, stderr=log)
        context = ssl.create_default_context(cafile=self.workspace.ca[0])

        def request(method, path, body=None):
            connection = http.client.HTTPSConnection("127.0.0.1", PORT + 2, context=context, timeout=10)
            try:
                connection.request(method, path, body=body,
                                   headers={"Authorization": "Bearer reload-token-0123456789abcdefghijklm"})
                response = connection.getresponse()
                return response.status, response.read().decode()
            finally:
                connection.close()

        def flags():
            status, text = request("GET", "/dashboard/api/schools")
            self.assertEqual(status, 200)
            return json.loads(text)["schools"][0]["flags"]

        def reload(text):
            with open(ranges, "w") as f:
                f.write(text)
            mark = log.seek(0, os.SEEK_END)
            collector.send_signal(signal.SIGHUP)
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline:
                log.seek(mark)
                logged = log.read()
                if "reloaded" in logged:
                    return logged
                time.sleep(0.05)
            self.fail("the collector did not reload")

        try:
            record = {**{k: "" for k in KEYS}, **CLEAN, "school": "重读学校", "public_ip": "198.51.100.20"}
            self.assertEqual(request("POST", SUBMIT, json.dumps(record).encode())[0], 200)
            self.assertEqual(flags(), ["DNS 与出口运营商不一致"])
            reload("198.51.100.0/24 联通\n")
            self.assertEqual(flags(), [])
            logged = reload("198.51.100.0/24 电信\nnot a range 电信\n")
            self.assertIn(f'reload: {ranges} line 2: "not a range 电信" is not "CIDR label"; '
                          "the previous carrier ranges stay", logged)
            self.assertEqual(flags(), [])
        finally:
            collector.terminate()
            collector.wait()
            log.close()


@unittest.skipUnless(COLLECTOR, "the collector is built for Linux only")
class BrokenStoreTest(ToolTestCase):
    """A database that fails in the middle of a read: the overview and the school view say so,
    rather than show fewer problems than there are."""

    def test_a_read_that_fails_half_way(self):
        path, token = self.workspace.path("broken.db"), self.workspace.path("broken-token")
        with open(token, "w") as f:
            f.write("broken-token-0123456789abcdefghijklm\n")
        schema = start_collector(self.workspace, PORT + 3, SQLiteDatabase(path))
        schema.terminate()
        schema.wait()
        db = sqlite3.connect(path)
        columns = ["peer_address", "client_address"] + KEYS + ["carriers"]
        db.executemany(f"INSERT INTO reports ({', '.join(columns)}) VALUES ({', '.join('?' * len(columns))})",
                       [["127.0.0.1", "127.0.0.1", f"学校 {i}", "", "", "", "", "x" * 1000, "", "", ""]
                        for i in range(3000)])
        # As the previous version left its databases: the collector makes the summary of them.
        db.executescript("DROP TABLE school_summary; DROP TABLE carrier_counts; DROP TABLE period_counts")
        db.commit()
        db.close()
        summary = start_collector(self.workspace, PORT + 3, SQLiteDatabase(path))
        summary.terminate()
        summary.wait()  # the last connection: everything is in the database file itself
        page = 4096
        with open(path, "r+b") as f:
            f.seek(page * (os.path.getsize(path) // page // 2))
            f.write(b"\xff" * page)
        collector = start_collector(self.workspace, PORT + 3, SQLiteDatabase(path), "--token-file", token)
        context = ssl.create_default_context(cafile=self.workspace.ca[0])
        try:
            # Every school is flagged (none has a public address): the views read every one.
            flag = "&flag=" + urllib.parse.quote("未取得公网地址")
            for path in ["/dashboard", "/dashboard/api/schools?" + flag, "/dashboard/schools?" + flag]:
                with self.subTest(path):
                    connection = http.client.HTTPSConnection("127.0.0.1", PORT + 3, context=context,
                                                             timeout=10)
                    connection.request("GET", path, headers={"Authorization": "Bearer broken-token-0123456789abcdefghijklm"})
                    response = connection.getresponse()
                    if path == "/dashboard":
                        self.assertEqual((response.status, response.read().decode()),
                                         (503, "服务器暂时无法读取报告，请稍后再试。"))
                    else:  # already under way: it ends without its last chunk
                        self.assertEqual(response.status, 200)
                        self.assertRaises(http.client.IncompleteRead, response.read)
                    connection.close()
        finally:
            collector.terminate()
            collector.wait()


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


class SchoolViewOnPostgresTest(SchoolViewTest):
    engine = "PostgreSQL"


if __name__ == "__main__":
    unittest.main()
