"""The collector at the internet's edge: slow and hostile clients, limits enforced while a
request arrives, logs, a graceful stop and a reload. Each test talks to its own collector on
loopback, over raw sockets where a well-behaved client would not do what is tested."""

import gzip
import http.client
import json
import os
import re
import resource
import shutil
import signal
import socket
import sqlite3
import ssl
import stat
import subprocess
import tempfile
import threading
import time
import unittest

import certs
from harness import wait_for_port

COLLECTOR = os.environ.get("NETCHECK_COLLECTOR_BINARY", "")
KEYS = ["school", "local_ip", "public_ip", "configured_dns", "interfaces_info", "routes",
        "outbound_if", "c4_result"]
TOKEN = "edge-test-token-0123456789abcdefghij"
RECORD = json.dumps({k: "" for k in KEYS} | {"school": "边缘测试"}).encode()


# The slow-client test holds some 700 connections at once, the collector as many.
_, _hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (min(_hard, 65536), _hard))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@unittest.skipUnless(COLLECTOR, "the collector is built for Linux only")
class EdgeCase(unittest.TestCase):
    """A collector of the test's own, on SQLite, with a dashboard token."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="netcheck-edge-")
        cls.ca = certs.make_ca(cls.dir, "ca")
        cls.cert = certs.make_server_cert(cls.dir, "server", cls.ca, ["localhost", "127.0.0.1"])
        cls.addClassCleanup(shutil.rmtree, cls.dir, True)

    def setUp(self):
        self.port = free_port()
        self.db = os.path.join(self.dir, f"reports-{self.port}.db")
        self.token_file = os.path.join(self.dir, f"token-{self.port}")
        with open(self.token_file, "w") as f:
            f.write(TOKEN + "\n")
        os.chmod(self.token_file, 0o600)

    # The tests' own address sends far more than any school: held to no client's share,
    # except where a test is about the shares.
    limited = False

    def start(self, *extra, expect_start=True, database=None, stdout=None):
        self.out = open(os.path.join(self.dir, f"out-{self.port}.log"), "w+")
        self.err = open(os.path.join(self.dir, f"err-{self.port}.log"), "w+")
        self.addCleanup(self.out.close)
        self.addCleanup(self.err.close)
        self.process = subprocess.Popen(
            getattr(self, "wrapper", []) + [COLLECTOR, "--listen", f"127.0.0.1:{self.port}", "--tls-cert", self.cert[0],
             "--tls-key", self.cert[1], "--database", database if database and ":" in database else "sqlite:" + (database or self.db),
             "--token-file", self.token_file,
             *([] if self.limited else ["--unlimited-clients", "127.0.0.1"]), *extra],
            stdout=stdout or self.out, stderr=self.err)
        self.addCleanup(self.stop)
        if expect_start:
            self.assertTrue(wait_for_port(self.port), self.errors())
        return self.process

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()

    def errors(self):
        self.err.flush()
        with open(self.err.name) as f:
            return f.read()

    def access_log(self):
        self.out.flush()
        with open(self.out.name) as f:
            return f.read().splitlines()

    def tls(self, timeout=10):
        context = ssl.create_default_context(cafile=self.ca[0])
        raw = socket.create_connection(("127.0.0.1", self.port), timeout=timeout)
        return context.wrap_socket(raw, server_hostname="localhost")

    def exchange(self, request, timeout=10):
        """Sends raw request bytes over a TLS connection of its own; returns (status, headers,
        body) of the answer."""
        with self.tls(timeout) as s:
            s.sendall(request)
            return read_answer(s)

    def rows(self):
        if not os.path.exists(self.db):
            return []
        with sqlite3.connect(self.db) as db:
            return db.execute("SELECT school FROM reports").fetchall()


def read_answer(s):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(65536)
        if not chunk:
            raise ConnectionError("closed before an answer: %r" % data)
        data += chunk
    head, body = data.split(b"\r\n\r\n", 1)
    lines = head.decode("latin-1").split("\r\n")
    headers = {k.strip().lower(): v.strip() for k, v in (l.split(":", 1) for l in lines[1:])}
    length = int(headers.get("content-length", "0"))
    while len(body) < length:
        chunk = s.recv(65536)
        if not chunk:
            break
        body += chunk
    return int(lines[0].split()[1]), headers, body[:length]


def post(body, extra=b""):
    return (b"POST /api/client_submit HTTP/1.1\r\nHost: c\r\nContent-Type: application/json\r\n"
            + extra + b"Content-Length: %d\r\n\r\n" % len(body) + body)


class LimitsTest(EdgeCase):

    def test_limits_while_reading(self):
        self.start()
        many_fields = b"".join(b"X-F%d: v\r\n" % i for i in range(101))
        chunked_big = b"".join(b"%x\r\n%s\r\n" % (65536, b" " * 65536) for _ in range(17))
        cases = [
            ("a compressed body", post(gzip.compress(RECORD), b"Content-Encoding: gzip\r\n"), 415),
            ("101 header fields", b"GET /api/ip HTTP/1.1\r\nHost: c\r\n" + many_fields + b"\r\n",
             431),
            ("17 KiB of header", b"GET /api/ip HTTP/1.1\r\nHost: c\r\nX-Big: " + b"a" * 17000 +
             b"\r\n\r\n", 431),
            ("a chunked body over 1 MiB", b"POST /api/client_submit HTTP/1.1\r\nHost: c\r\n"
             b"Transfer-Encoding: chunked\r\n\r\n" + chunked_big + b"0\r\n\r\n", 413),
            ("not HTTP", b"HELLO THERE\r\n\r\n", 400),
            # A trailer would join the header after its checks, and could add to
            # X-Forwarded-For.
            ("a chunked body with a trailer", b"POST /api/client_submit HTTP/1.1\r\nHost: c\r\n"
             b"Transfer-Encoding: chunked\r\n\r\n%x\r\n%s\r\n0\r\nX-Forwarded-For: 6.6.6.6"
             b"\r\n\r\n" % (len(RECORD), RECORD), 400),
        ]
        for name, request, status in cases:
            with self.subTest(name):
                self.assertEqual(self.exchange(request)[0], status)
        self.assertEqual(self.rows(), [])

        # Chunk extensions without end: refused, or dropped once a request's worth has come;
        # the collector goes on.
        with self.tls() as s:
            s.sendall(b"POST /api/client_submit HTTP/1.1\r\nHost: c\r\n"
                      b"Transfer-Encoding: chunked\r\n\r\n1;")
            try:
                for _ in range(64):
                    s.sendall(b"x" * 65536)
                s.settimeout(5)
                reply = s.recv(100)
                self.assertTrue(reply == b"" or reply.startswith(b"HTTP/1.1 400 "), reply)
            except (ConnectionError, ssl.SSLError):
                pass  # reset while sending: dropped all the same

        # A huge Content-Length is refused at its header, before a byte of the body is sent.
        with self.tls() as s:
            s.sendall(b"POST /api/client_submit HTTP/1.1\r\nHost: c\r\n"
                      b"Content-Length: 10737418240\r\n\r\n")
            self.assertEqual(read_answer(s)[0], 413)

        # Within the limits, a chunked body and an absolute-form target are served.
        chunked = b"%x\r\n%s\r\n0\r\n\r\n" % (len(RECORD), RECORD)
        self.assertEqual(self.exchange(b"POST /api/client_submit HTTP/1.1\r\nHost: c\r\n"
                                       b"Transfer-Encoding: chunked\r\n\r\n" + chunked)[0], 200)
        status, headers, body = self.exchange(
            b"GET https://localhost:%d/api/ip HTTP/1.1\r\nHost: localhost\r\n\r\n" % self.port)
        self.assertEqual((status, body), (200, b'{"ip":"127.0.0.1"}'))
        self.assertEqual(headers["strict-transport-security"], "max-age=31536000")
        self.assertEqual(self.rows(), [("边缘测试",)])

    def test_connections_past_the_limit_are_refused_at_once(self):
        metrics = free_port()
        self.start("--max-connections", "5", "--metrics-listen", f"127.0.0.1:{metrics}")
        self.assertTrue(wait_for_port(metrics))

        def gauges():
            connection = http.client.HTTPConnection("127.0.0.1", metrics, timeout=5)
            connection.request("GET", "/metrics")
            text = connection.getresponse().read().decode()
            connection.close()
            return [int(re.search(name + r" (\d+)", text).group(1)) for name in (
                "netcheck_collector_open_connections",
                'netcheck_collector_connections_refused_total{reason="max_connections"}')]

        def until(expected):
            deadline = time.monotonic() + 5
            while (found := gauges()) != expected and time.monotonic() < deadline:
                time.sleep(0.02)
            self.assertEqual(found, expected)

        # The connection that found the port open is gone before the five are made, and the
        # five are all held before the one past them comes.
        until([0, 0])
        held = [socket.create_connection(("127.0.0.1", self.port)) for _ in range(5)]
        try:
            until([5, 0])
            with socket.create_connection(("127.0.0.1", self.port), timeout=5) as extra:
                started = time.monotonic()
                self.assertEqual(extra.recv(1), b"")  # closed, not queued
                self.assertLess(time.monotonic() - started, 3)
            self.assertEqual(gauges(), [5, 1])
        finally:
            for s in held:
                s.close()
        time.sleep(0.3)
        self.assertEqual(self.exchange(b"GET /api/ip HTTP/1.1\r\nHost: c\r\n\r\n")[0], 200)


class SlowClientsTest(EdgeCase):

    def test_slow_clients_do_not_hold_up_others(self):
        # 64 TLS connections sending a header byte every 3 s, and 640 plain TCP connections
        # that never start TLS: normal requests are served all the while, and the slow ones
        # are cut off at the header deadline.
        self.start()
        stop = threading.Event()
        cut_off = []

        def slow_loris():
            started = time.monotonic()
            try:
                with self.tls(timeout=20) as s:
                    started = time.monotonic()
                    s.settimeout(3)  # one byte every 3 s, listening in between
                    for byte in b"GET /api/ip HTTP/1.1\r\nHost: c\r\nX-Slow: " + b"a" * 100:
                        if stop.is_set():
                            return
                        s.sendall(bytes([byte]))
                        try:
                            if s.recv(1) == b"":
                                break  # the collector closed it
                        except socket.timeout:
                            continue
            except OSError:
                pass
            cut_off.append(time.monotonic() - started)

        threads = [threading.Thread(target=slow_loris, daemon=True) for _ in range(64)]
        silent = [socket.create_connection(("127.0.0.1", self.port)) for _ in range(640)]
        try:
            for t in threads:
                t.start()
            slowest = 0
            deadline = time.monotonic() + 14
            while time.monotonic() < deadline:
                started = time.monotonic()
                self.assertEqual(self.exchange(post(RECORD), timeout=10)[0], 200)
                self.assertEqual(self.exchange(b"GET /api/ip HTTP/1.1\r\nHost: c\r\n\r\n",
                                               timeout=10)[0], 200)
                slowest = max(slowest, time.monotonic() - started)
                time.sleep(0.5)
            self.assertLess(slowest, 5, "a normal client waited behind the slow ones")
        finally:
            stop.set()
            for s in silent:
                s.close()
        for t in threads:
            t.join(timeout=10)
        # Every slow connection was closed by the collector, at about its 10 s deadline.
        self.assertEqual(len(cut_off), 64)
        self.assertTrue(all(8 < seconds < 14 for seconds in cut_off), cut_off)


class OperationsTest(EdgeCase):

    def test_access_log_and_file_modes(self):
        self.start()
        self.exchange(post(RECORD))
        self.exchange(b"GET /nowhere HTTP/1.1\r\nHost: c\r\n\r\n")
        time.sleep(0.2)
        lines = self.access_log()
        self.assertEqual(len(lines), 2, lines)
        fields = lines[0].split()
        self.assertRegex(fields[0], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
        self.assertEqual(fields[1:7], ["127.0.0.1", "127.0.0.1", "POST", "/api/client_submit",
                                       "200", "2"])
        self.assertRegex(fields[7], r"^\d+\.\d{3}ms$")
        self.assertEqual(lines[1].split()[3:6], ["GET", "/nowhere", "404"])
        for suffix in ("", "-wal", "-shm"):
            mode = stat.S_IMODE(os.stat(self.db + suffix).st_mode)
            self.assertEqual(mode, 0o600, suffix)

    def test_start_refuses_what_it_cannot_use(self):
        # A database that can be read but not written: on a read-only mount, which holds even
        # for root.
        shelf = os.path.join(self.dir, "read-only")
        os.makedirs(shelf, exist_ok=True)
        with sqlite3.connect(os.path.join(shelf, "reports.db")) as db:
            db.execute("PRAGMA journal_mode = WAL")
            db.execute("CREATE TABLE t (x)")
        short_token = os.path.join(self.dir, "short-token")
        with open(short_token, "w") as f:
            f.write("a-token-of-thirty-one-character\n")
        for name, extra, database, wrapper in [
                ("a database that cannot be written", [], os.path.join(shelf, "reports.db"),
                 ["unshare", "-m", "sh", "-c", 'mount --bind "$1" "$1" && '
                  'mount -o remount,bind,ro "$1" && shift && exec "$@"', "sh", shelf]),
                ("a token of 31 characters", ["--token-file", short_token], None, [])]:
            with self.subTest(name):
                self.setUp()
                self.wrapper = wrapper
                process = self.start(*extra, expect_start=False, database=database)
                self.assertNotEqual(process.wait(timeout=10), 0)
                self.assertEqual(len(self.errors().strip().splitlines()), 1, self.errors())

    def test_a_locked_store_answers_503_within_a_second(self):
        self.start()
        self.assertEqual(self.exchange(post(RECORD))[0], 200)
        holder = sqlite3.connect(self.db, isolation_level=None)
        holder.execute("BEGIN EXCLUSIVE")
        try:
            # Several at once: those queued behind the first are not kept waiting in turn.
            answers = []
            def submit():
                started = time.monotonic()
                answers.append((self.exchange(post(RECORD))[0], time.monotonic() - started))
            clients = [threading.Thread(target=submit) for _ in range(8)]
            for c in clients:
                c.start()
            for c in clients:
                c.join(timeout=30)
        finally:
            holder.execute("ROLLBACK")
            holder.close()
        self.assertEqual([status for status, _ in answers], [503] * 8)
        self.assertLess(max(took for _, took in answers), 3)
        self.assertIn("database is locked", self.errors())
        self.assertEqual(self.exchange(post(RECORD))[0], 200)

    def test_sigterm_lets_the_request_in_flight_finish(self):
        self.start()
        idle = self.tls()  # a keep-alive connection waiting for its next request
        idle.sendall(b"GET /api/ip HTTP/1.1\r\nHost: c\r\n\r\n")
        self.assertEqual(read_answer(idle)[0], 200)
        # In flight: a body not all there yet, and on a kept-alive connection, the next
        # request's header begun.
        request = post(RECORD)
        begun = self.tls()
        begun.sendall(b"GET /api/ip HTTP/1.1\r\nHost: c\r\n\r\n")
        self.assertEqual(read_answer(begun)[0], 200)
        begun.sendall(request[:20])
        with self.tls() as s:
            s.sendall(request[:len(request) - 20])
            time.sleep(0.3)
            self.process.send_signal(signal.SIGTERM)
            time.sleep(0.3)
            s.sendall(request[len(request) - 20:])
            begun.sendall(request[20:])
            for connection in (s, begun):
                status, headers, _ = read_answer(connection)
                self.assertEqual((status, headers.get("connection")), (200, "close"))
        begun.close()
        # The idle connection does not hold the stop up.
        started = time.monotonic()
        self.assertEqual(self.process.wait(timeout=15), 0)
        self.assertLess(time.monotonic() - started, 5)
        self.assertEqual(idle.recv(1), b"")
        idle.close()
        self.assertEqual(self.rows(), [("边缘测试",)] * 2)
        with self.assertRaises(OSError):
            socket.create_connection(("127.0.0.1", self.port), timeout=2).close()

    def test_sighup_reloads_certificate_and_token(self):
        self.start()
        kept = self.tls()
        kept.sendall(b"GET /api/ip HTTP/1.1\r\nHost: c\r\n\r\n")
        self.assertEqual(read_answer(kept)[0], 200)
        first_serial = self.tls().getpeercert()["serialNumber"]

        new_cert = certs.make_server_cert(self.dir, f"renewed-{self.port}", self.ca,
                                          ["localhost", "127.0.0.1"])
        shutil.copy(new_cert[0], self.cert[0] + ".new")
        os.replace(self.cert[0], self.cert[0] + ".old")
        os.replace(self.cert[0] + ".new", self.cert[0])
        key_backup = self.cert[1] + ".old"
        shutil.copy(self.cert[1], key_backup)
        shutil.copy(new_cert[1], self.cert[1])
        with open(self.token_file, "w") as f:
            f.write("a-renewed-token-0123456789abcdefghij\n")
        try:
            self.process.send_signal(signal.SIGHUP)
            time.sleep(0.5)
            self.assertNotEqual(self.tls().getpeercert()["serialNumber"], first_serial)
            # The connection from before goes on.
            kept.sendall(b"GET /api/ip HTTP/1.1\r\nHost: c\r\n\r\n")
            self.assertEqual(read_answer(kept)[0], 200)
            kept.close()
            bearer = b"GET /dashboard HTTP/1.1\r\nHost: c\r\nAuthorization: Bearer %s\r\n\r\n"
            self.assertEqual(self.exchange(bearer % b"a-renewed-token-0123456789abcdefghij")[0], 200)
            self.assertEqual(self.exchange(bearer % TOKEN.encode())[0], 401)
            self.assertIn("reloaded", self.errors())
        finally:
            os.replace(self.cert[0] + ".old", self.cert[0])
            shutil.copy(key_backup, self.cert[1])


class DashboardGuardTest(EdgeCase):

    def login(self, token):
        body = b"token=" + token.encode()
        return self.exchange(b"POST /dashboard/login HTTP/1.1\r\nHost: c\r\nContent-Type: "
                             b"application/x-www-form-urlencoded\r\nContent-Length: %d\r\n\r\n%s"
                             % (len(body), body))

    def test_sign_in_limits_and_sign_out(self):
        self.start()
        status, headers, _ = self.login(TOKEN)
        self.assertEqual(status, 303)
        self.assertIn("Secure", headers["set-cookie"])
        # The token in the query string is never taken.
        self.assertEqual(self.exchange(b"GET /dashboard?token=%s HTTP/1.1\r\nHost: c\r\n\r\n"
                                       % TOKEN.encode())[0], 401)
        status, headers, _ = self.exchange(b"POST /dashboard/logout HTTP/1.1\r\nHost: c\r\n"
                                           b"Content-Length: 0\r\n\r\n")
        self.assertEqual(status, 303)
        self.assertRegex(headers["set-cookie"], r"^netcheck_session=;.*Max-Age=0")
        for _ in range(9):
            self.assertEqual(self.login("wrong-token")[0], 401)
        self.assertEqual(self.login("wrong-token")[0], 429)  # the tenth starts the block
        self.assertEqual(self.login("wrong-token")[0], 429)
        self.assertEqual(self.login(TOKEN)[0], 303)  # the right token is always taken
        self.assertIn("refused for a minute after 10 failures", self.errors())
        self.assertEqual(self.exchange(post(RECORD))[0], 200)  # the agents' endpoints go on


class BehindNginxTest(EdgeCase):
    """Debian's nginx terminating TLS in front of the collector on plain HTTP: the limits
    still hold, and the client is read from the proxy's X-Forwarded-For, not the client's."""

    def test_limits_and_the_forwarded_client(self):
        backend = free_port()
        self.port = free_port()  # nginx's, where the requests go
        work = tempfile.mkdtemp(prefix="nginx-", dir=self.dir)
        with open(os.path.join(work, "nginx.conf"), "w") as f:
            f.write(f"""worker_processes 1; pid {work}/nginx.pid; error_log {work}/error.log;
events {{ worker_connections 256; }}
http {{ access_log off; client_max_body_size 0;
  server {{ listen 127.0.0.1:{self.port} ssl; ssl_certificate {self.cert[0]};
    ssl_certificate_key {self.cert[1]};
    location / {{ proxy_pass http://127.0.0.1:{backend}; proxy_http_version 1.1;
      proxy_set_header Connection ""; proxy_request_buffering off;
      proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for; }} }} }}
""")
        nginx = subprocess.Popen(["nginx", "-c", os.path.join(work, "nginx.conf"), "-p", work,
                                  "-g", "daemon off;"])
        self.addCleanup(lambda: (nginx.terminate(), nginx.wait()))
        err = open(os.path.join(work, "collector.err"), "w+")
        self.addCleanup(err.close)
        collector = subprocess.Popen([COLLECTOR, "--plain-http", "--listen", f"127.0.0.1:{backend}",
                                      "--database", "sqlite:" + self.db, "--trusted-proxy",
                                      "127.0.0.1"], stdout=subprocess.DEVNULL, stderr=err)
        self.addCleanup(lambda: (collector.kill(), collector.wait()))
        self.assertTrue(wait_for_port(backend) and wait_for_port(self.port))

        # The client comes from 127.0.0.2 and claims another address of its own.
        context = ssl.create_default_context(cafile=self.ca[0])
        with socket.create_connection(("127.0.0.1", self.port), source_address=("127.0.0.2", 0),
                                      timeout=10) as raw, \
                context.wrap_socket(raw, server_hostname="localhost") as s:
            s.sendall(b"GET /api/ip HTTP/1.1\r\nHost: c\r\nX-Forwarded-For: 6.6.6.6\r\n\r\n")
            status, _, body = read_answer(s)
        self.assertEqual((status, body), (200, b'{"ip":"127.0.0.2"}'))

        big = b"{" + b" " * (2 * 1024 * 1024) + b"}"
        for name, request, status in [
                ("a compressed body", post(gzip.compress(RECORD), b"Content-Encoding: gzip\r\n"),
                 415),
                ("a body over 1 MiB", post(big), 413),
                ("the record", post(RECORD), 200)]:
            with self.subTest(name):
                self.assertEqual(self.exchange(request)[0], status)
        self.assertEqual(self.rows(), [("边缘测试",)])


if __name__ == "__main__":
    unittest.main()
