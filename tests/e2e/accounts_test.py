"""The dashboard's people: accounts made and changed from the command line, sign-in by name and
password, sessions ended by disabling, API tokens, the failures of one client keeping nobody
else out, the bound on password hashes at once, the audit log, nothing secret kept in the
clear, and (on PostgreSQL) a session made on one collector taken by another."""

import concurrent.futures
import http.client
import json
import os
import re
import signal
import subprocess
import tempfile
import time
import unittest
import urllib.parse

from collector_test import COLLECTOR, POSTGRES_URL
from harness import wait_for_port

PORTS = (28031, 28032)
FLOODED = 28033  # a collector of its own, whose budget of failures the flood spends
ADMIN, HEAD = "wang.admin", "li.dongqu"
PASSWORDS = {ADMIN: "correct horse battery", HEAD: "东区负责人的密码就是这一个"}
TOKEN = "file-token-for-the-accounts-test-0123456789"


def run_account(database, *args, password=None):
    """`netcheck-collector account ARGS --database URL`, the password on standard input."""
    done = subprocess.run([COLLECTOR, "account", *args, "--database", database],
                          input=(password + "\n").encode() if password is not None else b"",
                          capture_output=True, timeout=60)
    return done.returncode, done.stdout.decode(), done.stderr.decode()


class Client:
    """Plain HTTP to one collector, as one client address (sent as X-Forwarded-For, which the
    collector takes from its trusted loopback proxy); each request on its own connection."""

    def __init__(self, port, address="198.51.100.1"):
        self.port, self.address, self.cookie = port, address, None

    def request(self, method, path, body=None, headers=None):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        sent = {"X-Forwarded-For": self.address, **(headers or {})}
        if self.cookie:
            sent["Cookie"] = self.cookie
        if body is not None:
            sent["Content-Type"] = "application/x-www-form-urlencoded"
            body = urllib.parse.urlencode(body).encode()
        try:
            connection.request(method, path, body=body, headers=sent)
            response = connection.getresponse()
            return response.status, response.read().decode(), response
        finally:
            connection.close()

    def sign_in(self, name, password):
        status, text, response = self.request("POST", "/dashboard/login",
                                              {"name": name, "password": password})
        cookie = response.getheader("Set-Cookie") or ""
        if status == 303:
            self.cookie = cookie.split(";")[0]
        return status, text, response


@unittest.skipUnless(COLLECTOR, "the collector is built for Linux only")
class AccountsCase(unittest.TestCase):
    engine = "SQLite"

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="netcheck-accounts-")
        if cls.engine == "SQLite":
            cls.database = "sqlite:" + os.path.join(cls.work, "reports.db")
        elif POSTGRES_URL:
            cls.database = POSTGRES_URL
        else:
            raise unittest.SkipTest("PostgreSQL is not available here (NETCHECK_TEST_POSTGRES_URL)")
        with open(os.path.join(cls.work, "token"), "w") as f:
            f.write(TOKEN)
        os.chmod(os.path.join(cls.work, "token"), 0o600)
        for name, extra in [(ADMIN, ["--role", "admin"]),
                            (HEAD, ["--role", "area", "--areas", "东区, 西区"])]:
            status, out, err = run_account(cls.database, "add", name, *extra,
                                           password=PASSWORDS[name])
            assert status == 0, err
        cls.collectors = [cls.start(port) for port in PORTS[:1 if cls.engine == "SQLite" else 2]]

    @classmethod
    def start(cls, port):
        with open(os.path.join(cls.work, f"collector-{port}.err"), "a") as err:
            process = subprocess.Popen(
                [COLLECTOR, "--plain-http", "--listen", f"127.0.0.1:{port}", "--database",
                 cls.database, "--token-file", os.path.join(cls.work, "token"),
                 "--trusted-proxy", "127.0.0.1"], stderr=err, stdout=subprocess.DEVNULL)
        if not wait_for_port(port):
            process.kill()
            raise AssertionError("the collector did not start")
        return process

    @classmethod
    def tearDownClass(cls):
        for process in cls.collectors:
            process.send_signal(signal.SIGTERM)
            process.wait(timeout=20)

    def errors(self, port=PORTS[0]):
        with open(os.path.join(self.work, f"collector-{port}.err"), encoding="utf-8") as f:
            return f.read()

    def account(self, *args, password=None):
        return run_account(self.database, *args, password=password)

    def listed(self):
        status, out, err = self.account("list")
        self.assertEqual(status, 0, err)
        return {line.split("\t")[0]: line.split("\t") for line in out.splitlines()[1:]}

    def audit(self, query=""):
        """The audit log's JSON, read with the token file's token."""
        status, text, _ = Client(PORTS[0]).request(
            "GET", "/dashboard/api/audit" + query, headers={"Authorization": f"Bearer {TOKEN}"})
        self.assertEqual(status, 200, text)
        return json.loads(text)

    def test_the_command_line_refuses_bad_input_and_writes_nothing(self):
        before = self.listed()
        cases = [
            ([], "a subcommand is needed"),
            (["remove", "x"], "unknown subcommand remove"),
            (["add", "zhao", "--role", "teacher"], "--role is admin or area"),
            (["add", "zhao"], "--role is admin or area"),
            (["add", "zhao", "--role", "area"], "needs --areas"),
            (["add", "zhao", "--role", "area", "--areas", "东区,,西区"], "needs --areas"),
            (["add", "zhao", "--role", "admin", "--areas", "东区"], "no --areas"),
            (["add", "zhao qian", "--role", "admin"], "no spaces"),
            (["add", "zhao", "--role", "admin"], "fewer than 12 characters"),
            (["add", ADMIN, "--role", "admin"], f"there is an account {ADMIN}"),
            (["password", "nobody"], "no account nobody"),
            (["disable", "nobody"], "no account nobody"),
            (["token", "nobody"], "no account nobody"),
            (["list", ADMIN], "list takes no name"),
            (["disable", ADMIN, "--role", "admin"], "only add takes --role"),
            (["add", "zhao", "--role", "admin", "--colour", "x"], "unknown option --colour"),
            (["add", "令牌", "--role", "admin"], "cannot be named 令牌"),
            (["add", "zhao", "--role", "area", "--areas", "东区\x01"], "needs --areas"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                short = "twelve?" if args[:2] == ["add", "zhao"] and args[-1] == "admin" else None
                status, out, err = self.account(*args, password=short or "a long enough password")
                self.assertNotEqual(status, 0)
                self.assertIn(message, err.splitlines()[-1])
        no_database = subprocess.run([COLLECTOR, "account", "list"], capture_output=True, text=True)
        self.assertEqual(no_database.returncode, 2)
        self.assertIn("--database URL is needed", no_database.stderr)
        self.assertEqual(self.listed(), before)

    def test_list_shows_roles_and_areas_and_never_a_secret(self):
        accounts = self.listed()
        self.assertEqual(accounts[ADMIN][1:4], ["admin", "", "enabled"])
        self.assertEqual(accounts[HEAD][1:4], ["area", "东区,西区", "enabled"])
        self.assertNotIn(PASSWORDS[ADMIN], self.account("list")[1])

    def test_sign_in_by_name_and_password_then_sign_out(self):
        client = Client(PORTS[0], "198.51.100.20")
        status, text, _ = client.sign_in(ADMIN, "not the password at all")
        self.assertEqual(status, 401)
        self.assertIn("不正确", text)
        status, _, response = client.sign_in(ADMIN, PASSWORDS[ADMIN])
        self.assertEqual(status, 303)
        self.assertRegex(response.getheader("Set-Cookie"),
                         r"^netcheck_session=[0-9a-f]{64}; Path=/dashboard; HttpOnly")
        status, text, _ = client.request("GET", "/dashboard")
        self.assertEqual(status, 200)
        self.assertIn(f'<p id="signed-in">已登录：{ADMIN}（管理员）', text)
        self.assertEqual(client.request("POST", "/dashboard/logout")[0], 303)
        self.assertEqual(client.request("GET", "/dashboard")[0], 401)
        self.assertRegex(self.listed()[ADMIN][6], r"^\d{4}-\d\d-\d\dT")  # its last sign-in

    def test_disabling_ends_the_session_and_enabling_does_not_bring_it_back(self):
        status, _, err = self.account("add", "zhou.temp", "--role", "admin",
                                      password="a temporary password")
        self.assertEqual(status, 0, err)
        client = Client(PORTS[0], "198.51.100.21")
        self.assertEqual(client.sign_in("zhou.temp", "a temporary password")[0], 303)
        self.assertEqual(client.request("GET", "/dashboard")[0], 200)
        self.assertEqual(self.account("disable", "zhou.temp")[0], 0)
        status, _, response = client.request("GET", "/dashboard")
        self.assertEqual(status, 401)
        self.assertIn("Max-Age=0", response.getheader("Set-Cookie"))
        self.assertEqual(client.sign_in("zhou.temp", "a temporary password")[0], 401)
        self.assertEqual(self.account("enable", "zhou.temp")[0], 0)
        self.assertEqual(client.request("GET", "/dashboard")[0], 401)  # the old session is over
        self.assertEqual(client.sign_in("zhou.temp", "a temporary password")[0], 303)
        # A new password ends the sessions made with the old one.
        self.assertEqual(self.account("password", "zhou.temp", password="another long one!")[0], 0)
        self.assertEqual(client.request("GET", "/dashboard")[0], 401)
        self.assertEqual(client.sign_in("zhou.temp", "another long one!")[0], 303)

    def test_an_api_token_reads_until_it_is_revoked(self):
        status, out, err = self.account("token", ADMIN)
        self.assertEqual(status, 0, err)
        token = out.strip()
        self.assertRegex(token, r"^[0-9a-f]{64}$")
        bearer = {"Authorization": f"Bearer {token}"}
        client = Client(PORTS[0], "198.51.100.22")
        self.assertEqual(client.request("GET", "/dashboard/api/schools", headers=bearer)[0], 200)
        self.assertEqual(self.account("revoke-token", ADMIN)[0], 0)
        status, _, response = client.request("GET", "/dashboard/api/schools", headers=bearer)
        self.assertEqual(status, 401)
        self.assertEqual(response.getheader("WWW-Authenticate"), "Bearer")

    def test_one_clients_failures_never_lock_a_colleague_out(self):
        attacker = Client(PORTS[0], "203.0.113.66")
        statuses = [attacker.sign_in(HEAD, f"guess number {i:02d}!")[0] for i in range(30)]
        refused = statuses.index(429)
        self.assertEqual(statuses[:refused], [401] * refused)
        self.assertLessEqual(refused, 10)
        self.assertEqual(set(statuses[refused:]), {429})
        # The right password from the same client waits out its block; from another, it signs in.
        self.assertEqual(attacker.sign_in(HEAD, PASSWORDS[HEAD])[0], 429)
        self.assertEqual(Client(PORTS[0], "198.51.100.23").sign_in(HEAD, PASSWORDS[HEAD])[0], 303)

    def test_a_flood_of_sign_ins_holds_the_hashing_bound_and_the_memory(self):
        flooded = self.start(FLOODED)
        self.addCleanup(lambda: (flooded.terminate(), flooded.wait(timeout=20)))

        def one(i):
            return Client(FLOODED, f"192.0.2.{i % 200 + 1}").sign_in(ADMIN, f"wrong password {i}")

        with concurrent.futures.ThreadPoolExecutor(24) as pool:
            answers = list(pool.map(one, range(120)))
        statuses = [status for status, _, _ in answers]
        self.assertLessEqual(set(statuses), {401, 429, 503})
        self.assertIn(503, statuses)
        for status, text, response in answers:
            if status == 503:
                self.assertEqual(response.getheader("Retry-After"), "1")
                self.assertIn("登录繁忙", text)
        with open(f"/proc/{flooded.pid}/status") as f:
            peak = int(re.search(r"VmHWM:\s+(\d+) kB", f.read()).group(1)) // 1024
        self.assertLess(peak, 256)
        # The budget of failures is spent, but the right password is still taken.
        self.assertEqual(Client(FLOODED, "198.51.100.24").sign_in(ADMIN, PASSWORDS[ADMIN])[0], 303)

    def test_the_audit_log_records_who_did_what(self):
        client = Client(PORTS[0], "198.51.100.25")
        client.sign_in("nobody.here", "whatever it may be")
        client.sign_in(ADMIN, PASSWORDS[ADMIN])
        status, _, _ = client.request("GET", "/dashboard/export.csv?school=%E4%B8%80%E4%B8%AD")
        self.assertEqual(status, 200)
        client.request("POST", "/dashboard/logout")
        self.collectors[0].send_signal(signal.SIGHUP)
        entries = []
        deadline = time.monotonic() + 20
        while not any(e["action"] == "reload" for e in entries) and time.monotonic() < deadline:
            entries = self.audit()["entries"]
            time.sleep(0.1)
        mine = [(e["account"], e["action"], e["detail"]) for e in entries
                if e["client"] == "198.51.100.25"]
        self.assertEqual(mine[:4][::-1], [
            ("", "sign-in refused", "未知账户"), (ADMIN, "sign-in", "管理员"),
            (ADMIN, "export", "/dashboard/export.csv?school=%E4%B8%80%E4%B8%AD"),
            (ADMIN, "sign-out", "")])
        added = [e for e in entries if e["action"] == "account add" and e["account"] == HEAD]
        self.assertEqual(len(added), 1)
        self.assertEqual(added[0]["client"], "命令行")
        self.assertTrue(added[0]["detail"].endswith("; area 东区,西区"))
        self.assertTrue(any(e["action"] == "reload" and e["client"] == "SIGHUP" for e in entries))
        # Filters, and pages by keyset.
        only = self.audit("?action=" + urllib.parse.quote("sign-in refused"))["entries"]
        self.assertTrue(only and all(e["action"] == "sign-in refused" for e in only))
        by = self.audit(f"?account={ADMIN}")["entries"]
        self.assertTrue(by and {e["account"] for e in by} == {ADMIN})
        self.assertNotIn("nobody.here", json.dumps(self.audit(), ensure_ascii=False))
        first = self.audit("")
        if first["more"]:
            older = self.audit(f"?before={first['before']}")["entries"]
            self.assertLess(older[0]["id"], first["entries"][-1]["id"])
        self.assertIn(f"audit: export account={ADMIN} client=198.51.100.25", self.errors())

    def test_a_area_head_is_shown_as_one(self):
        client = Client(PORTS[0], "198.51.100.26")
        self.assertEqual(client.sign_in(HEAD, PASSWORDS[HEAD])[0], 303)
        status, text, _ = client.request("GET", "/dashboard")
        self.assertEqual(status, 200)
        self.assertIn(f"已登录：{HEAD}（片区负责人：东区、西区）", text)
        self.assertNotIn("/dashboard/audit", text)
        self.assertEqual(client.request("POST", "/dashboard/logout")[0], 303)

    def test_nothing_secret_is_kept_in_the_clear(self):
        status, out, _ = self.account("token", HEAD)
        token = out.strip()
        client = Client(PORTS[0], "198.51.100.27")
        client.sign_in(HEAD, PASSWORDS[HEAD])
        session = client.cookie.split("=", 1)[1]
        if self.engine == "SQLite":
            path = self.database[len("sqlite:"):]
            kept = b"".join(open(path + s, "rb").read() for s in ("", "-wal")
                            if os.path.exists(path + s))
        else:
            kept = subprocess.run(
                ["psql", self.database, "-qtAc",
                 "SELECT row_to_json(a) FROM accounts a UNION ALL SELECT row_to_json(s) FROM "
                 "sessions s UNION ALL SELECT row_to_json(t) FROM audit t"],
                capture_output=True, check=True).stdout
        self.assertIn(b"$argon2id$", kept)
        for secret in (*PASSWORDS.values(), token, session, TOKEN):
            with self.subTest(secret=secret[:6]):
                self.assertNotIn(secret.encode(), kept)
        for secret in (*PASSWORDS.values(), token, session):
            self.assertNotIn(secret, self.errors())

    def test_a_session_made_on_one_collector_is_taken_by_the_other(self):
        if len(self.collectors) < 2:
            self.skipTest("one collector on SQLite")
        here = Client(PORTS[0], "198.51.100.28")
        self.assertEqual(here.sign_in(ADMIN, PASSWORDS[ADMIN])[0], 303)
        there = Client(PORTS[1], "198.51.100.28")
        there.cookie = here.cookie
        status, text, _ = there.request("GET", "/dashboard")
        self.assertEqual(status, 200)
        self.assertIn(f"已登录：{ADMIN}", text)
        # Disabled from the command line: ended on both.
        status, _, err = self.account("add", "sun.shared", "--role", "admin",
                                      password="shared by two collectors")
        self.assertEqual(status, 0, err)
        self.assertEqual(here.sign_in("sun.shared", "shared by two collectors")[0], 303)
        there.cookie = here.cookie
        self.assertEqual(there.request("GET", "/dashboard")[0], 200)
        self.account("disable", "sun.shared")
        self.assertEqual(there.request("GET", "/dashboard")[0], 401)
        self.assertEqual(here.request("GET", "/dashboard")[0], 401)


class SQLiteAccountsTest(AccountsCase):
    engine = "SQLite"


class PostgresAccountsTest(AccountsCase):
    engine = "PostgreSQL"


del AccountsCase  # run only as the two above

if __name__ == "__main__":
    unittest.main()
