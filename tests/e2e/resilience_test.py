"""The collector when what is around it fails: requests framed two ways at once, a log nobody
reads, a database file taken away under it, a database server that ends its connections. Each
test has a collector of its own on loopback and checks what arrived: the stored rows, the
answers on the wire, the log lines."""

import json
import os
import signal
import socket
import sqlite3
import ssl
import subprocess
import threading
import time
import unittest

import certs
from edge_test import KEYS, RECORD, TOKEN, EdgeCase, free_port, post, read_answer

POSTGRES_URL = os.environ.get("NETCHECK_TEST_POSTGRES_URL", "")
# Under AddressSanitizer memory holds the sanitizer's shadow and quarantine: the memory bounds
# are for the real build.
SANITIZED = bool(os.environ.get("NETCHECK_SANITIZED"))


def record(school):
    return json.dumps({k: "" for k in KEYS} | {"school": school}).encode()


def read_to_end(s, limit=10):
    """Everything the collector sends until it closes the connection."""
    s.settimeout(limit)
    data = bytearray()  # taken in as it comes: bytes joined again and again would copy 24 MB a
                        # record at a time, too slow for the collector's write deadline
    while True:
        try:
            chunk = s.recv(65536)
        except (ConnectionError, OSError):
            break
        if not chunk:
            break
        data += chunk
    return bytes(data)


class FramingTest(EdgeCase):
    """Where a request ends has one reading: anything a proxy in front could read otherwise is
    refused and the connection closed, so no body is ever served as a request of its own."""

    def test_framing(self):
        self.start()
        hidden = b"GET /api/ip HTTP/1.1\r\nHost: c\r\n\r\n"  # would be a second request
        chunked = b"%x\r\n%s\r\n0\r\n\r\n" % (len(hidden), hidden)
        head = b"POST /api/client_submit HTTP/1.1\r\nHost: c\r\nContent-Type: application/json\r\n"
        refused = [
            ("Transfer-Encoding gzip", head + b"Transfer-Encoding: gzip\r\n\r\n" + hidden),
            ("chunked, then gzip", head + b"Transfer-Encoding: chunked, gzip\r\n\r\n" + hidden),
            ("xchunked", head + b"Transfer-Encoding: xchunked\r\n\r\n" + hidden),
            ("identity with a length",
             head + b"Transfer-Encoding: identity\r\nContent-Length: %d\r\n\r\n" % len(hidden) + hidden),
            ("chunked with a length",
             head + b"Transfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n" + chunked),
            ("chunked twice", head + b"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n"
             + chunked),
            ("chunked on HTTP/1.0", head.replace(b"HTTP/1.1", b"HTTP/1.0")
             + b"Transfer-Encoding: chunked\r\n\r\n" + chunked),
            ("no Host", b"GET /api/ip HTTP/1.1\r\n\r\n"),
            ("two Hosts", b"GET /api/ip HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n"),
            ("two Hosts on HTTP/1.0", b"GET /api/ip HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n"),
        ]
        for name, request in refused:
            with self.subTest(name), self.tls() as s:
                s.sendall(request)
                answer = read_to_end(s)
                self.assertTrue(answer.startswith(b"HTTP/1.1 400 "), answer[:200])
                self.assertEqual(answer.count(b"HTTP/1.1 "), 1, answer)  # and nothing after it
                self.assertIn(b"Connection: close", answer)

        accepted = [
            ("exactly chunked", head + b"Transfer-Encoding: chunked\r\n\r\n"
             + b"%x\r\n%s\r\n0\r\n\r\n" % (len(RECORD), RECORD), 200),
            ("Chunked in capitals", head + b"Transfer-Encoding: Chunked\r\n\r\n"
             + b"%x\r\n%s\r\n0\r\n\r\n" % (len(RECORD), RECORD), 200),
            ("HTTP/1.0 without Host", b"GET /api/ip HTTP/1.0\r\n\r\n", 200),
        ]
        for name, request, status in accepted:
            with self.subTest(name):
                self.assertEqual(self.exchange(request)[0], status)
        # The refused requests' bodies stored nothing; the two chunked records did.
        self.assertEqual(self.rows(), [("边缘测试",), ("边缘测试",)])

    def test_http10_streams_without_chunks(self):
        self.start()
        for n in range(3):
            self.assertEqual(self.exchange(post(record(f"学校{n}")))[0], 200)
        with self.tls() as s:
            s.sendall(b"GET /dashboard/export.csv HTTP/1.0\r\nAuthorization: Bearer " +
                      TOKEN.encode() + b"\r\n\r\n")
            answer = read_to_end(s)  # the body ends where the connection does
        head, body = answer.split(b"\r\n\r\n", 1)
        self.assertTrue(head.startswith(b"HTTP/1.1 200 "), head)
        self.assertNotIn(b"chunked", head.lower())
        self.assertIn(b"connection: close", head.lower())
        lines = body.decode("utf-8-sig").splitlines()
        self.assertEqual(len(lines), 4, lines)
        self.assertEqual([line.split(",")[4] for line in lines[1:]],
                         ['"学校2"', '"学校1"', '"学校0"'])


class LogsTest(EdgeCase):
    """The access log never holds the service up, and a reader that leaves does not end it."""

    def ask_many(self, count):
        """`count` requests on one keep-alive connection; the statuses."""
        statuses = []
        with self.tls() as s:
            for _ in range(count):
                s.sendall(b"GET /api/ip HTTP/1.1\r\nHost: c\r\n\r\n")
                statuses.append(read_answer(s)[0])
        return statuses

    def test_a_log_nobody_reads(self):
        read_end, write_end = os.pipe()
        self.addCleanup(os.close, read_end)
        self.start(stdout=write_end)
        os.close(write_end)
        # 6,000 access lines are more than a pipe's 64 KiB and the queue's 4,096 lines.
        self.assertEqual(self.ask_many(6000), [200] * 6000)
        self.assertEqual(self.exchange(post(RECORD))[0], 200)
        self.assertEqual(self.rows(), [("边缘测试",)])
        self.assertIn("the access log is not read fast enough: lines are dropped", self.errors())
        # Once it is read again, the lines that could not wait are counted.
        os.set_blocking(read_end, False)
        deadline = time.monotonic() + 10
        while "access log lines were dropped" not in self.errors() and time.monotonic() < deadline:
            try:
                os.read(read_end, 1 << 20)
            except BlockingIOError:
                time.sleep(0.05)
        self.assertRegex(self.errors(), r"\d+ access log lines were dropped")

    def test_a_reader_that_leaves(self):
        read_end, write_end = os.pipe()
        self.start(stdout=write_end)
        os.close(write_end)
        self.assertEqual(self.ask_many(10), [200] * 10)
        os.close(read_end)  # the next access line meets a pipe with no reader
        self.assertEqual(self.ask_many(100), [200] * 100)
        self.assertIsNone(self.process.poll())
        self.assertEqual(self.exchange(post(RECORD))[0], 200)


class StoreFileTest(EdgeCase):
    """A database file deleted or replaced under the service: nothing is answered as stored."""

    def test_the_file_taken_away(self):
        def delete(path):
            for suffix in ("", "-wal", "-shm"):
                if os.path.exists(path + suffix):
                    os.remove(path + suffix)

        def replace(path):
            other = path + ".other"
            with sqlite3.connect(other) as db:
                db.execute("CREATE TABLE t (x)")
            os.replace(other, path)

        for name, take_away in [("deleted", delete), ("replaced", replace)]:
            with self.subTest(name):
                self.setUp()
                self.start()
                self.assertEqual(self.exchange(post(record("之前")))[0], 200)
                take_away(self.db)
                statuses = [self.exchange(post(record(f"之后{n}")))[0] for n in range(5)]
                self.assertEqual(statuses, [503] * 5)
                self.assertEqual(self.errors().count("was deleted or replaced while the service ran"), 1)
                # The service still answers what needs no store.
                self.assertEqual(self.exchange(b"GET /api/ip HTTP/1.1\r\nHost: c\r\n\r\n")[0], 200)
                self.stop()


class TlsAndStopTest(EdgeCase):
    """TLS 1.2 with forward-secret AEAD suites only, chosen by the server, or TLS 1.3; a stop
    that waits for requests in flight and nothing else."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # An RSA certificate, as most services have, so the RSA suites are on offer.
        cls.cert = certs.make_server_cert(cls.dir, "server-rsa", cls.ca, ["localhost", "127.0.0.1"],
                                          key_type="rsa")

    def handshake(self, ciphers=None, version=None):
        """The suite the collector chose, or None when it refused the handshake."""
        context = ssl.create_default_context(cafile=self.ca[0])
        if version:
            context.minimum_version = context.maximum_version = version
        if ciphers:
            context.set_ciphers(ciphers)
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=5) as raw, \
                    context.wrap_socket(raw, server_hostname="localhost") as s:
                return s.cipher()[0]
        except (ssl.SSLError, ConnectionError):
            return None

    def test_suites(self):
        self.start()
        tls12 = ssl.TLSVersion.TLSv1_2
        cases = [
            ("static RSA, CBC", "AES128-SHA", tls12, None),
            ("static RSA, GCM", "AES128-GCM-SHA256", tls12, None),
            ("ECDHE, CBC with SHA-1", "ECDHE-RSA-AES128-SHA", tls12, None),
            ("ECDHE, CBC with SHA-256", "ECDHE-RSA-AES128-SHA256", tls12, None),
            ("ECDHE, GCM", "ECDHE-RSA-AES256-GCM-SHA384", tls12, "ECDHE-RSA-AES256-GCM-SHA384"),
            ("DHE, GCM (Windows 7)", "DHE-RSA-AES128-GCM-SHA256", tls12, "DHE-RSA-AES128-GCM-SHA256"),
            # The client lists ChaCha20 first; the server's own order wins.
            ("server preference", "ECDHE-RSA-CHACHA20-POLY1305:ECDHE-RSA-AES128-GCM-SHA256", tls12,
             "ECDHE-RSA-AES128-GCM-SHA256"),
            ("TLS 1.1", "DEFAULT:@SECLEVEL=0", ssl.TLSVersion.TLSv1_1, None),
        ]
        for name, ciphers, version, chosen in cases:
            with self.subTest(name):
                self.assertEqual(self.handshake(ciphers, version), chosen)
        self.assertEqual(self.handshake(version=ssl.TLSVersion.TLSv1_3), "TLS_AES_256_GCM_SHA384")

    def test_sigterm_ends_when_nothing_is_in_flight(self):
        self.start()
        idle = self.tls()  # a keep-alive connection between requests
        idle.sendall(b"GET /api/ip HTTP/1.1\r\nHost: c\r\n\r\n")
        self.assertEqual(read_answer(idle)[0], 200)
        silent = socket.create_connection(("127.0.0.1", self.port))  # no handshake yet
        refused = self.tls()  # an answer given, the rest of the body still coming
        refused.sendall(b"POST /api/client_submit HTTP/1.1\r\nHost: c\r\n"
                        b"Content-Length: 10737418240\r\n\r\n{")
        self.assertEqual(read_answer(refused)[0], 413)
        time.sleep(0.2)
        started = time.monotonic()
        self.process.send_signal(signal.SIGTERM)
        self.assertEqual(self.process.wait(timeout=15), 0)
        took = time.monotonic() - started
        print(f"\n  SIGTERM with nothing in flight: exit after {took:.3f} s")
        self.assertLess(took, 1.5)
        for s in (idle, silent, refused):
            s.close()


class TextTest(EdgeCase):
    """What every database keeps alike, and filters that are no text."""

    def databases(self):
        found = {"SQLite": None}
        if POSTGRES_URL:
            found["PostgreSQL"] = POSTGRES_URL
        return found

    def test_nul_and_filters_that_are_not_utf8(self):
        for engine, url in self.databases().items():
            with self.subTest(engine):
                if url:
                    subprocess.run(["psql", url, "-qtAc", "DROP TABLE IF EXISTS reports, school_summary, carrier_counts, period_counts"], check=True)
                self.setUp()
                self.start(database=url)
                body = json.dumps({k: "" for k in KEYS} | {"school": "a\u0000b"}).encode()
                self.assertIn(b"\\u0000", body)
                self.assertEqual(self.exchange(post(body))[0], 200)
                status, _, answer = self.exchange(
                    b"GET /dashboard/export.csv HTTP/1.0\r\nAuthorization: Bearer " + TOKEN.encode() + b"\r\n\r\n")
                self.assertEqual(status, 200)
                with self.tls() as s:
                    s.sendall(b"GET /dashboard/export.csv HTTP/1.0\r\nAuthorization: Bearer " +
                              TOKEN.encode() + b"\r\n\r\n")
                    csv = read_to_end(s).split(b"\r\n\r\n", 1)[1].decode("utf-8-sig")
                self.assertIn('"a\ufffdb"', csv)
                for path in ["/dashboard", "/dashboard/schools", "/dashboard/api/schools",
                             "/dashboard/export.csv"]:
                    for query in ["school=%FF", "school=a%E4%B8", "school=%ED%A0%80&exact=1"]:
                        request = (b"GET %s?%s HTTP/1.1\r\nHost: c\r\nAuthorization: Bearer %s\r\n\r\n"
                                   % (path.encode(), query.encode(), TOKEN.encode()))
                        self.assertEqual(self.exchange(request)[0], 400, (path, query))
                self.stop()
                if url:
                    subprocess.run(["psql", url, "-qtAc", "DROP TABLE IF EXISTS reports, school_summary, carrier_counts, period_counts"], check=True)


class SignInTest(EdgeCase):
    """Sign-in that holds attackers back and never the operator; sessions, not the token, in
    the cookie, kept in the database."""

    limited = True

    def login(self, token, forwarded=None, origin=None, forwarded_host=None):
        body = b"token=" + token.encode()
        extra = b"".join([b"X-Forwarded-For: %s\r\n" % forwarded.encode() if forwarded else b"",
                          b"Origin: %s\r\n" % origin.encode() if origin else b"",
                          b"X-Forwarded-Host: %s\r\n" % forwarded_host.encode() if forwarded_host else b""])
        return self.exchange(b"POST /dashboard/login HTTP/1.1\r\nHost: localhost:%d\r\n%sContent-Type: "
                             b"application/x-www-form-urlencoded\r\nContent-Length: %d\r\n\r\n%s"
                             % (self.port, extra, len(body), body))

    def page(self, cookie):
        return self.exchange(b"GET /dashboard HTTP/1.1\r\nHost: c\r\nCookie: %s\r\n\r\n" % cookie.encode())

    def logout(self, cookie, origin=None):
        extra = b"Origin: %s\r\n" % origin.encode() if origin else b""
        return self.exchange(b"POST /dashboard/logout HTTP/1.1\r\nHost: localhost:%d\r\n%sCookie: %s\r\n"
                             b"Content-Length: 0\r\n\r\n" % (self.port, extra, cookie.encode()))

    def session(self, **kwargs):
        status, headers, _ = self.login(TOKEN, **kwargs)
        self.assertEqual(status, 303)
        cookie = headers["set-cookie"]
        self.assertRegex(cookie, r"^netcheck_session=[0-9a-f]{64}; Path=/dashboard; HttpOnly; "
                                 r"SameSite=Strict; Secure; Max-Age=43200$")
        self.assertNotIn(TOKEN, cookie)
        return cookie.split(";")[0]

    def test_failures_and_the_right_token(self):
        self.start("--trusted-proxy", "127.0.0.1")
        started = time.monotonic()
        # One client: blocked after ten failures, yet the right token still signs in.
        one = [self.login("wrong", "198.51.100.7")[0] for _ in range(12)]
        self.assertEqual(one, [401] * 9 + [429] * 3)
        self.session(forwarded="198.51.100.7")
        # Addresses of one /64 are one client.
        same_64 = [self.login("wrong", f"2001:db8:1:1::{n:x}")[0] for n in range(1, 12)]
        self.assertEqual(same_64, [401] * 9 + [429] * 2)
        # A /64 each: no client is blocked, but all together they have a budget of 120 failures
        # at once, refilled at one a second, and the right token signs in whatever is left of it.
        spread = [self.login("wrong", f"2001:db8:2:{n:x}::1")[0] for n in range(200)]
        self.assertEqual(self.login(TOKEN, "2001:db8:3::1")[0], 303)
        spread.append(self.login("wrong", "2001:db8:3::1")[0])
        elapsed = time.monotonic() - started
        left = 120 - 18  # what the two blocked clients spent of it
        self.assertEqual(spread[:left], [401] * left)
        self.assertLessEqual((one + same_64 + spread).count(401), 120 + int(elapsed) + 1,
                             f"in {elapsed:.1f} s")
        # Behind the proxy, the page's origin is the host it forwards for.
        self.assertEqual(self.login(TOKEN, "198.51.100.9", "https://district.example",
                                    "district.example")[0], 303)
        self.assertEqual(self.login(TOKEN, "198.51.100.9", "https://elsewhere.example",
                                    "district.example")[0], 403)
        self.assertIn("refused for a minute after 10 failures", self.errors())

    def test_sessions(self):
        self.start()
        cookie = self.session()
        self.assertEqual(self.page(cookie)[0], 200)
        # A session that does not exist, or the token itself, is a stale cookie: cleared, and
        # never counted as a failure.
        for stale in ["netcheck_session=" + "0" * 64, "netcheck_session=" + TOKEN] * 15:
            status, headers, _ = self.page(stale)
            self.assertEqual(status, 401)
            self.assertRegex(headers["set-cookie"], r"^netcheck_session=;.*Max-Age=0")
        self.assertEqual(self.login("wrong")[0], 401)  # no block: the stale ones did not count
        # Forms from another site are refused; the session stays.
        self.assertEqual(self.login(TOKEN, origin="https://elsewhere.example")[0], 403)
        self.assertEqual(self.logout(cookie, origin="https://elsewhere.example")[0], 403)
        self.assertEqual(self.page(cookie)[0], 200)
        other = self.session(origin=f"https://localhost:{self.port}")
        # Signing out ends that session only.
        self.assertEqual(self.logout(cookie, origin=f"https://localhost:{self.port}")[0], 303)
        self.assertEqual(self.page(cookie)[0], 401)
        self.assertEqual(self.page(other)[0], 200)
        with sqlite3.connect(self.db) as db:
            stored = db.execute("SELECT id_hash, token_hash FROM sessions").fetchall()
        self.assertEqual(len(stored), 1)  # and neither the identifier nor the token in the clear
        self.assertNotIn(other.split("=")[1], str(stored))
        self.assertNotIn(TOKEN, str(stored))
        # A new token ends the sessions of the old one.
        with open(self.token_file, "w") as f:
            f.write("a-token-for-after-the-change-0123456789\n")
        self.process.send_signal(signal.SIGHUP)
        time.sleep(0.5)
        self.assertEqual(self.page(other)[0], 401)

    def test_token_files(self):
        short = os.path.join(self.dir, "short")
        with open(short, "w") as f:
            f.write("x" * 31 + "\n")
        process = subprocess.run([self.collector_binary(), "--plain-http", "--listen", "127.0.0.1:1",
                                  "--token-file", short], capture_output=True, text=True)
        self.assertEqual(process.returncode, 1)
        self.assertIn("fewer than 32 characters", process.stderr)
        os.chmod(self.token_file, 0o644)
        self.start()
        self.assertIn(f"warning: others may read the token file {self.token_file}", self.errors())

    @staticmethod
    def collector_binary():
        from edge_test import COLLECTOR
        return COLLECTOR


class MemoryTest(EdgeCase):
    """A body built to cost memory is refused at its first wrong byte."""

    def peak_kib(self):
        with open(f"/proc/{self.process.pid}/status") as f:
            return int(next(line for line in f if line.startswith("VmHWM:")).split()[1])

    def test_a_nested_array_body(self):
        self.start()
        hostile = b'{"school":[' + b"0," * (500 * 1024) + b"0]}"  # 1 MiB of array items
        self.assertEqual(self.exchange(post(RECORD))[0], 200)
        before = self.peak_kib()

        def send():
            for _ in range(5):
                self.assertEqual(self.exchange(post(hostile))[0], 400)

        senders = [threading.Thread(target=send) for _ in range(4)]
        for t in senders:
            t.start()
        for t in senders:
            t.join()
        rise = self.peak_kib() - before
        print(f"\n  20 nested-array bodies of 1 MiB, 4 at once: peak memory {before} KiB -> "
              f"{before + rise} KiB")
        # Four bodies of 1 MiB held at once, and their buffers; not a tree of 500,000 items each.
        if not SANITIZED:
            self.assertLess(rise, 24 * 1024)
        self.assertEqual(self.rows(), [("边缘测试",)])


class SharesTest(EdgeCase):
    """What one client address may take: connections, their rate, the bodies held, reports and
    their bytes. Each client is an address of the loopback range of its own."""

    limited = True

    def connect(self, source, tls=True):
        raw = socket.create_connection(("127.0.0.1", self.port), timeout=5,
                                       source_address=(source, 0))
        if not tls:
            return raw
        context = ssl.create_default_context(cafile=self.ca[0])
        return context.wrap_socket(raw, server_hostname="localhost")

    def served(self, source):
        """Whether a client at `source` gets its address answered on a connection of its own."""
        try:
            with self.connect(source) as s:
                s.sendall(b"GET /api/ip HTTP/1.1\r\nHost: c\r\n\r\n")
                return read_answer(s)[:3:2] == (200, b'{"ip":"%s"}' % source.encode())
        except (ssl.SSLError, ConnectionError, OSError):
            return False

    def hold(self, source, count, request=True):
        """Opens `count` connections from `source`, each having served one request (or, without
        `request`, with nothing sent); those the collector kept."""
        held = []
        for _ in range(count):
            try:
                s = self.connect(source, tls=request)
                if request:
                    s.sendall(b"GET /api/ip HTTP/1.1\r\nHost: c\r\n\r\n")
                    read_answer(s)
                else:
                    s.settimeout(0.05)
                    try:
                        if s.recv(1) == b"":  # closed at once: refused
                            s.close()
                            continue
                    except socket.timeout:
                        pass
                held.append(s)
            except (ssl.SSLError, ConnectionError, OSError):
                pass
        self.addCleanup(lambda: [s.close() for s in held])
        return held

    def test_connections_per_client(self):
        self.start("--max-connections-per-client", "20")
        self.assertEqual(len(self.hold("127.0.0.2", 30)), 20)
        # Without a request, a quarter of the share.
        self.assertEqual(len(self.hold("127.0.0.3", 30, request=False)), 5)
        self.assertTrue(self.served("127.0.0.4"))
        # The same client is served again once it lets one go.
        self.assertFalse(self.served("127.0.0.2"))

    def test_connections_opened_too_fast(self):
        self.start()
        admitted, started = 0, time.monotonic()
        for _ in range(400):  # a burst of 200, then 10 a second
            with self.connect("127.0.0.2", tls=False) as s:
                s.settimeout(0.01)
                try:
                    admitted += s.recv(1) != b""
                except socket.timeout:
                    admitted += 1  # kept open: admitted
        took = time.monotonic() - started
        self.assertGreaterEqual(admitted, 200)
        self.assertLessEqual(admitted, 200 + 10 * took + 1)
        self.assertTrue(self.served("127.0.0.3"))

    def test_the_limit_for_all_closes_the_oldest_idle(self):
        self.start("--max-connections", "10")
        idle = self.hold("127.0.0.2", 10)
        self.assertEqual(len(idle), 10)
        self.assertTrue(self.served("127.0.0.3"))
        idle[0].settimeout(5)
        self.assertEqual(idle[0].recv(1), b"")  # the oldest made room
        idle[-1].sendall(b"GET /api/ip HTTP/1.1\r\nHost: c\r\n\r\n")
        self.assertEqual(read_answer(idle[-1])[0], 200)  # the newest is still served

    def test_bodies_held_at_once(self):
        self.start("--max-buffered-bytes", "64M", "--unlimited-clients", "127.0.0.1")
        body = b'{"school":"' + b"x" * (1024 * 1024 - 200)
        head = (b"POST /api/client_submit HTTP/1.1\r\nHost: c\r\nContent-Type: application/json\r\n"
                b"Content-Length: %d\r\n\r\n" % (len(body) + 1))
        before = self.peak_kib()
        statuses, held = [], []
        for _ in range(100):  # each all but the last byte of a body of almost 1 MiB
            s = self.tls()
            s.sendall(head)
            s.settimeout(0.3)
            try:
                statuses.append(read_answer(s)[0])  # refused at its header
                s.close()
            except socket.timeout:
                s.settimeout(10)
                s.sendall(body)
                held.append(s)
        peak = self.peak_kib()
        self.assertEqual(len(held), 64)
        self.assertEqual(statuses, [503] * 36)
        for s in held:
            s.close()
        time.sleep(12)  # the heap is given back at the next check after the load
        after = self.rss_kib()
        print(f"\n  100 bodies of 1 MiB at once, 64 MiB budget: peak {before} KiB -> {peak} KiB, "
              f"{after} KiB resident 12 s after they closed")
        if not SANITIZED:
            self.assertLess(peak - before, 64 * 1024 + 48 * 1024)
        self.assertTrue(self.served("127.0.0.2"))

    def peak_kib(self):
        return self.status_kib("VmHWM")

    def rss_kib(self):
        return self.status_kib("VmRSS")

    def status_kib(self, field):
        with open(f"/proc/{self.process.pid}/status") as f:
            return int(next(line for line in f if line.startswith(field + ":")).split()[1])

    def submit_from(self, source, body=None):
        with self.connect(source) as s:
            s.sendall(post(body or RECORD))
            return read_answer(s)

    def test_reports_per_client(self):
        self.start("--submissions-per-client", "5", "--submission-bytes-per-client", "30K",
                   "--unlimited-clients", "127.0.0.9")
        answers = [self.submit_from("127.0.0.2") for _ in range(12)]
        self.assertEqual([a[0] for a in answers], [200] * 10 + [429] * 2)  # twice 5 at once
        self.assertGreaterEqual(int(answers[-1][1]["retry-after"]), 1)
        self.assertEqual(answers[-1][2].decode(), "上报过于频繁，请稍后再试。")
        # Another client has its own budget; the unlimited one has none.
        self.assertEqual(self.submit_from("127.0.0.3")[0], 200)
        self.assertEqual([self.submit_from("127.0.0.9")[0] for _ in range(12)], [200] * 12)
        # Bytes: 60 KiB at once, so five reports of 14 KiB and not a sixth.
        large = record("x" * 14 * 1024)
        self.assertEqual([self.submit_from("127.0.0.4", large)[0] for _ in range(5)],
                         [200] * 4 + [429])
        self.assertEqual(len(self.rows()), 10 + 1 + 12 + 4)

    def test_free_space_kept(self):
        self.start("--min-free-disk", "999999G", "--unlimited-clients", "127.0.0.1")
        self.assertEqual([self.exchange(post(RECORD))[0] for _ in range(3)], [503] * 3)
        self.assertEqual(self.errors().count("less than --min-free-disk: reports are refused"), 1)
        self.assertEqual(self.rows(), [])

    def test_made_up_carriers_in_one_bar(self):
        self.start("--unlimited-clients", "127.0.0.1")
        for n in range(30):
            c4 = f"1.2.3.{n} (运营商{n}), 221.0.0.130 (联通)"
            body = json.dumps({k: "" for k in KEYS} | {"school": "s", "c4_result": c4}).encode()
            self.assertEqual(self.exchange(post(body))[0], 200)
        status, _, page = self.exchange(b"GET /dashboard HTTP/1.1\r\nHost: c\r\n"
                                        b"Authorization: Bearer " + TOKEN.encode() + b"\r\n\r\n")
        self.assertEqual(status, 200)
        chart = page.decode().split('id="carrier-chart"')[1].split("</svg>")[0]
        bars = [b.split("</text>")[0] for b in chart.split('<g class="bar"><text x="0" y="')[1:]]
        self.assertEqual([b.split(">", 1)[1] for b in bars], ["联通", "其他"])
        self.assertIn(">30</text>", chart)


class DashboardFreezeTest(EdgeCase):
    """Exports whose clients stop reading hold neither the pages nor a reader for long."""

    def fill(self, count, size):
        """`count` reports of some `size` bytes each, from 20 connections at once (so that they
        are committed together)."""
        body = json.dumps({k: "" for k in KEYS} | {"school": "大表", "interfaces_info": "x" * size}).encode()
        statuses = []

        def send(n):
            with self.tls() as s:
                for _ in range(n):
                    s.sendall(post(body))
                    statuses.append(read_answer(s)[0])

        senders = [threading.Thread(target=send, args=(count // 20,)) for _ in range(20)]
        for t in senders:
            t.start()
        for t in senders:
            t.join()
        self.assertEqual(statuses, [200] * count)

    def test_unread_exports(self):
        self.start()
        # An export of some 24 MB: far more than the sockets hold and the reader runs ahead.
        self.fill(3000, 8000)
        export = (b"GET /dashboard/export.csv HTTP/1.1\r\nHost: c\r\nAuthorization: Bearer " +
                  TOKEN.encode() + b"\r\n\r\n")
        page = lambda path: (b"GET %s HTTP/1.1\r\nHost: c\r\nAuthorization: Bearer %s\r\n\r\n"
                             % (path, TOKEN.encode()))

        def unread(source, begun=False):
            raw = socket.create_connection(("127.0.0.1", self.port), source_address=(source, 0))
            context = ssl.create_default_context(cafile=self.ca[0])
            s = context.wrap_socket(raw, server_hostname="localhost")
            s.sendall(export)
            self.addCleanup(s.close)
            if begun:  # the answer's head goes out once a reader has taken the export
                s.settimeout(10)
                self.assertTrue(s.recv(16).startswith(b"HTTP/1.1 200"))
            return s

        started = time.monotonic()
        # Both stream readers taken, one after the other: connections are served on threads of
        # their own, so two sent at once may reach the readers in either order.
        stalled = [unread("127.0.0.2", begun=True), unread("127.0.0.2", begun=True)]
        queued = [unread("127.0.0.2"), unread("127.0.0.2")]   # waiting for a reader
        time.sleep(0.5)
        with unread("127.0.0.2") as fifth:  # one client's reads are a few at most
            self.assertEqual(read_answer(fifth)[0], 503)
        for s in queued:
            s.close()  # gone before their turn: never read
        # Meanwhile the pages are served, on the reader kept for them.
        for _ in range(5):
            for path in [b"/dashboard", b"/dashboard/schools", b"/dashboard/api/schools"]:
                answer = self.exchange(page(path), timeout=10)
                self.assertEqual(answer[0], 200, (path, self.access_log()[-8:]))
        # A client that takes nothing for a window is cut off, and its reader let go.
        time.sleep(max(0, started + 35 - time.monotonic()))
        for s in stalled:
            received = read_to_end(s, limit=75)
            self.assertLess(len(received), 20_000_000)
        took = time.monotonic() - started
        print(f"\n  two exports unread for 35 s: cut off, read to their end after {took:.1f} s")
        time.sleep(1)
        exports = [line for line in self.access_log() if " GET /dashboard/export.csv " in line]
        statuses = sorted(line.split()[5] for line in exports)
        self.assertEqual(statuses, ["200", "200", "503"], exports)  # the two queued never ran
        # And the readers are free again.
        with self.tls() as s:
            s.sendall(export.replace(b"HTTP/1.1", b"HTTP/1.0"))
            self.assertGreater(len(read_to_end(s, limit=30)), 24_000_000)


@unittest.skipUnless(POSTGRES_URL, "PostgreSQL is not available here (NETCHECK_TEST_POSTGRES_URL)")
class PostgresReconnectTest(EdgeCase):
    """A database server that ends the collector's connections (a restart, a failover, a reaper
    of idle connections): the writers and readers make them again."""

    def psql(self, sql):
        return subprocess.run(["psql", POSTGRES_URL, "-qtAc", sql], capture_output=True, text=True,
                              check=True).stdout

    def setUp(self):
        super().setUp()
        self.psql("DROP TABLE IF EXISTS reports, school_summary, carrier_counts, period_counts, sessions")
        self.addCleanup(self.psql, "DROP TABLE IF EXISTS reports, school_summary, carrier_counts, period_counts, sessions")

    def test_sessions_shared_by_two_collectors(self):
        first = self.start(database=POSTGRES_URL)
        self.addCleanup(first.wait)
        self.addCleanup(first.kill)
        first_port = self.port
        self.port = free_port()
        self.start(database=POSTGRES_URL)
        second_port = self.port

        def on(port, request):
            self.port = port
            return self.exchange(request)

        body = b"token=" + TOKEN.encode()
        status, headers, _ = on(first_port, b"POST /dashboard/login HTTP/1.1\r\nHost: c\r\n"
                                b"Content-Type: application/x-www-form-urlencoded\r\n"
                                b"Content-Length: %d\r\n\r\n%s" % (len(body), body))
        self.assertEqual(status, 303)
        cookie = headers["set-cookie"].split(";")[0].encode()
        page = b"GET /dashboard/api/schools HTTP/1.1\r\nHost: c\r\nCookie: %s\r\n\r\n" % cookie
        self.assertEqual(on(second_port, page)[0], 200)  # made on one, taken by the other
        self.assertEqual(on(second_port, b"POST /dashboard/logout HTTP/1.1\r\nHost: c\r\n"
                            b"Cookie: %s\r\nContent-Length: 0\r\n\r\n" % cookie)[0], 303)
        self.assertEqual(on(first_port, page)[0], 401)  # and ended on both

    def stored(self):
        return sorted(self.psql("SELECT school FROM reports").split())

    def test_connections_ended_by_the_server(self):
        self.start("--database-connections", "4", database=POSTGRES_URL)
        self.assertEqual(self.exchange(post(record("之前")))[0], 200)
        for round in range(2):
            ended = self.psql("SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity "
                              "WHERE datname = current_database() AND pid <> pg_backend_pid() "
                              "AND application_name = ''")
            # At first the writers and the readers; later those that were made again.
            self.assertGreaterEqual(int(ended), 4 + 2 if round == 0 else 1)
            time.sleep(0.3)
            # Each on a connection of its own, so each may land on another writer.
            names = [f"之后{round}-{n}" for n in range(8)]
            statuses = [self.exchange(post(record(name)))[0] for name in names]
            self.assertEqual(statuses, [200] * 8)
            status, _, body = self.exchange(b"GET /dashboard/api/schools HTTP/1.1\r\nHost: c\r\n"
                                            b"Authorization: Bearer " + TOKEN.encode() + b"\r\n\r\n")
            self.assertEqual(status, 200)
        self.assertEqual(self.stored(), sorted(["之前"] + [f"之后{r}-{n}" for r in range(2) for n in range(8)]))
        # One outage said once, however many connections found it; the second, straight after
        # the first, is made good quietly.
        errors = self.errors()
        self.assertEqual(errors.count("the database connection was lost"), 1, errors)
        self.assertEqual(errors.count("the database connection is back"), 1, errors)


if __name__ == "__main__":
    unittest.main()
