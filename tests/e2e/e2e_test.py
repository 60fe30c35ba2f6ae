"""The built tool end to end: console bytes in and out, and the bytes it uploads."""

import os
import re
import subprocess
import sys
import time
import unittest
import zlib

from harness import (EXIT_PROMPT, ON_WINDOWS, PORT, PROBE_DOMAIN, PUBLIC_IP, SERVICE_HOST, SUBMIT,
                     SUBMIT_URL, UPLOAD_OK, Adapter, ToolTestCase, outbound_ip, stop_wineserver)
from standin_service import Reply, SilentTLSPort, gzip_body


# How each client words the failures whose wording is its own.
NO_SERVER = ".*connect.*" if ON_WINDOWS else f".*{re.escape(SERVICE_HOST)}.*{PORT}.*"
UNTRUSTED = ".*(certificate|SSL|secur).*"
# The tool's private memory at its peak, whatever the service sends. Under Wine the count
# includes Wine's own, which a plain run shows.
PRIVATE_MEMORY_LIMIT_KIB = 16 * 1024
# Under AddressSanitizer memory holds the sanitizer's shadow and quarantine: the bound is for the
# real build.
SANITIZED = bool(os.environ.get("NETCHECK_SANITIZED"))


def no_reply_text(cause_pattern):
    return re.escape(f'上报失败: 连接服务器错误 (Post "{SUBMIT_URL}": ') + cause_pattern + r"\)\n"


def redirect_chain(start, length, final, status=302):
    """`length` redirects from `start`, then `final` at /final."""
    routes = {"/final": final}
    for i in range(length):
        here = start if i == 0 else f"/hop{i}"
        there = "/final" if i == length - 1 else f"/hop{i + 1}"
        routes[here] = Reply(status, b"moved", {"Location": there})
    return routes


class FullRunTest(ToolTestCase):

    def test_success_uploads_the_exact_record(self):
        self.serve({SUBMIT: Reply(200, b"thanks")})
        out, _ = self.run_tool("  第一中学 <A&B>\u3000\r\n".encode())
        self.assertEqual(out, self.expected_console("第一中学 <A&B>"))

        get, post = self.requests()
        self.assertEqual((get.method, get.path, get.body), ("GET", PUBLIC_IP, b""))
        self.assertEqual((post.method, post.path), ("POST", SUBMIT))
        self.assertEqual(post.body, self.expected_record("第一中学 <A&B>"))
        self.assertIn(b"\\u003cA\\u0026B\\u003e", post.body)
        self.assertIn(b"Active Routes:\\r\\n", post.body)
        headers = {k.lower(): v for k, v in post.headers.items()}
        self.assertEqual(headers["content-type"], "application/json")
        self.assertEqual(headers["content-length"], str(len(post.body)))
        self.assertIn("gzip", headers["accept-encoding"])
        self.assertRegex(headers["user-agent"], r"^netcheck/\d")
        self.assertNotIn("expect", headers)
        self.assertEqual(self.workspace.standin_calls(), ["adapters", "routes"])

    def test_one_tls_connection_serves_both_requests(self):
        self.serve({SUBMIT: Reply(200)})
        self.run_tool()
        self.assertEqual([(r.path, r.connection) for r in self.requests()],
                         [(PUBLIC_IP, 1), (SUBMIT, 1)])
        self.assertEqual(self.workspace.service.connections, 1)


class CollectorsTest(ToolTestCase):

    def setUp(self):
        super().setUp()
        self.serve({SUBMIT: Reply(200)})

    def check(self):
        out, _ = self.run_tool()
        self.assertEqual(out, self.expected_console())
        [post] = self.requests(SUBMIT)
        self.assertEqual(post.body, self.expected_record())

    @unittest.skipUnless(ON_WINDOWS, "on Linux the system itself then answers: system_test.py")
    def test_powershell_absent_from_path(self):
        self.scenario.no_powershell = True
        self.check()
        self.assertIn('"routes":"无法获取路由表"'.encode(), self.requests(SUBMIT)[0].body)

    def test_query_failures_and_empty_output(self):
        cases = [
            ("adapter query fails", dict(wmi_fails=True)),
            ("adapter query prints nothing", dict(wmi_output=b"")),
            ("route listing fails", dict(routes=None)),
            ("route listing is empty", dict(routes=b"")),
            ("route listing is not UTF-8", dict(routes=b"\xc2\xb7 caf\xe9 \xd6\xd0\r\n")),
        ]
        for name, changes in cases:
            with self.subTest(name):
                self.setUp()
                for k, v in changes.items():
                    setattr(self.scenario, k, v)
                if name.endswith("not UTF-8"):
                    self.run_tool()
                    [post] = self.requests(SUBMIT)
                    self.assertIn(b'"routes":"\xc2\xb7 caf\\ufffd \\ufffd\\ufffd\\r\\n"', post.body)
                else:
                    self.check()

    def test_adapter_shapes(self):
        me = outbound_ip()
        cases = [
            ("single adapter object", [Adapter("Only", [me], ["10.0.0.1"])]),
            ("no adapters", []),
            ("adapter without DNS servers, shared DNS pooled once",
             [Adapter("A", ["10.9.0.2"], ["10.9.0.1", "", "8.8.8.8"]),
              Adapter("B", [me, "::ffff:10.9.1.2"], ["8.8.8.8", "10.9.0.1"]),
              Adapter("C", ["10.9.2.2"], [])]),
            ("two adapters carry the outbound address", [Adapter("First", [me]), Adapter("Second", [me])]),
        ]
        for name, adapters in cases:
            with self.subTest(name):
                self.setUp()
                self.scenario.adapters = adapters
                self.check()


class PublicAddressTest(ToolTestCase):

    def test_answers(self):
        ok = Reply(200, b'{"IP":"198.51.100.7","extra":1} trailing')
        padded = b'{"ip":"198.51.100.9"}' + b" " * 20000
        cases = [
            ("upper-case member, trailing text", {PUBLIC_IP: ok}, "198.51.100.7"),
            ("404", {PUBLIC_IP: Reply(404, b'{"ip":"198.51.100.8"}')}, ""),
            ("number", {PUBLIC_IP: Reply(200, b'{"ip":7}')}, ""),
            ("nine redirects", redirect_chain(PUBLIC_IP, 9, ok), "198.51.100.7"),
            ("ten redirects", redirect_chain(PUBLIC_IP, 10, ok), ""),
            ("gzip", {PUBLIC_IP: Reply(200, b'{"ip":"198.51.100.9"}', gzip=True)}, "198.51.100.9"),
            # The first value is whole; what breaks after it is never looked at.
            ("body cut short", {PUBLIC_IP: Reply(200, padded, cut_at=100)}, "198.51.100.9"),
            ("body reset", {PUBLIC_IP: Reply(200, padded, cut_at=100, reset=True)},
             "198.51.100.9"),
            ("gzip cut short", {PUBLIC_IP: Reply(200, padded, gzip=True, cut_at=60)},
             "198.51.100.9"),
            ("gzip with a bad checksum", {PUBLIC_IP: Reply(200, padded, gzip=True, bad_trailer=True)},
             "198.51.100.9"),
            ("gzip with a bad checksum right after the value",
             {PUBLIC_IP: Reply(200, b'{"ip":"198.51.100.9"}', gzip=True, bad_trailer=True)},
             "198.51.100.9"),
            # The first value breaks off: nothing is read from half of it.
            ("value cut short", {PUBLIC_IP: Reply(200, padded, cut_at=15)}, ""),
            ("gzip cut inside the value", {PUBLIC_IP: Reply(200, padded, gzip=True, cut_at=12)}, ""),
            ("no value within 64 KiB", {PUBLIC_IP: Reply(200, b" " * 70000 + b'{"ip":"1.2.3.4"}')},
             ""),
            ("not JSON", {PUBLIC_IP: Reply(200, b'<html>{"ip":"1.2.3.4"}</html>')}, ""),
        ]
        for name, routes, shown in cases:
            with self.subTest(name):
                routes[SUBMIT] = Reply(200)
                self.serve(routes)
                out, _ = self.run_tool()
                self.assertEqual(out, self.expected_console(public_ip=shown))
                [post] = self.requests(SUBMIT)
                self.assertEqual(post.body, self.expected_record(public_ip=shown))

    def test_slow_service_is_given_up_after_five_seconds(self):
        self.serve({PUBLIC_IP: Reply(200, b'{"ip":"198.51.100.1"}', delay=7), SUBMIT: Reply(200)})
        started = time.monotonic()
        out, _ = self.run_tool(timeout=60)
        self.assertEqual(out, self.expected_console(public_ip=""))
        submitted = [r for r in self.requests(SUBMIT)]
        self.assertEqual(len(submitted), 1)
        self.assertGreater(time.monotonic() - started, 4.5)


def chunk(data):
    return b"%x\r\n%s\r\n" % (len(data), data)


def gzip_start(data):
    """`data` as the start of a gzip stream that has not ended: all of it can be decoded."""
    compressor = zlib.compressobj(9, zlib.DEFLATED, 31)
    return compressor.compress(data) + compressor.flush(zlib.Z_SYNC_FLUSH)


VALUE = b'{"ip":"198.51.100.7"}'
GIB = 1 << 30


class FirstValueStreamTest(ToolTestCase):
    """The public address's body as the stand-in writes it, byte by byte and pause by pause:
    the run reads up to the end of the first JSON value and waits for nothing after it."""

    def run_scripted(self, reply, shown, measure=None):
        """One run against `reply`; checks the console and the record, and returns the seconds
        from the GET's connection to the upload's arrival: the 5 s limit runs from before that
        connection, and the TLS handshake and the GET after it take their time on a loaded
        machine. With `measure`, a name, prints the run's figures under it first."""
        self.serve({PUBLIC_IP: reply, SUBMIT: Reply(200)})
        out, seconds = self.run_tool(timeout=90, measure=bool(measure))
        [get] = self.requests(PUBLIC_IP)
        posts = self.requests(SUBMIT)
        waited = posts[0].time - get.connected if posts else float("nan")
        if measure:
            sent = sum(n for n, _ in self.played())
            print(f"\nmeasured: {measure}: run {seconds:.1f} s, upload {waited:.1f} s after "
                  f"the GET's connection, {sent} bytes sent, peak resident "
                  f"{self.peak_kib['VmHWM']} KiB, peak private {self.peak_kib['RssAnon']} KiB",
                  file=sys.stderr)
        self.assertEqual(out, self.expected_console(public_ip=shown))
        [post] = posts
        self.assertEqual(post.body, self.expected_record(public_ip=shown))
        return waited, seconds

    def test_what_follows_a_whole_value_is_not_waited_for(self):
        chunked = {"Transfer-Encoding": "chunked"}
        cases = [
            ("a stall after the value", Reply(headers={"Content-Length": "1000"},
                                              script=[VALUE, 30.0])),
            ("a stall after the value, chunked", Reply(headers=chunked,
                                                       script=[chunk(VALUE), 30.0])),
            ("a stall after the value, no length", Reply(script=[VALUE, b"\r\n", 30.0])),
            ("a stall after a gzip value", Reply(
                headers={"Content-Encoding": "gzip", "Content-Length": "1000"},
                script=[gzip_start(VALUE), 30.0])),
        ]
        for name, reply in cases:
            with self.subTest(name):
                if ON_WINDOWS and name.endswith("chunked"):
                    # Wine's WinHTTP hands back the last byte of a chunk only once it has read
                    # the next chunk's size line, so a value that ends with its chunk is not
                    # seen while the service stalls: the run then holds its 5 s limit instead.
                    waited, _ = self.run_scripted(reply, "")
                    self.assertGreater(waited, 4.5)
                    self.assertLess(waited, 10)
                    continue
                waited, _ = self.run_scripted(reply, "198.51.100.7")
                self.assertLess(waited, 4.5)

    def test_chunks_with_pauses(self):
        chunked = {"Transfer-Encoding": "chunked"}
        head, tail = VALUE[:8], VALUE[8:]
        cases = [
            # Pauses shorter than the limit, before the value has ended: the value is read.
            ("a pause between chunks", [chunk(head), 1.5, chunk(tail), chunk(b"")], "198.51.100.7"),
            ("a pause inside a chunk", [b"%x\r\n" % len(VALUE) + head, 1.5, tail + b"\r\n",
                                        chunk(b"")], "198.51.100.7"),
            ("a pause inside a chunk-size line", [chunk(head), b"%x" % len(tail), 1.5,
                                                  b"\r\n" + tail + b"\r\n", chunk(b"")],
             "198.51.100.7"),
            # Pauses longer than the limit, before the value has ended: nothing, at 5 s.
            ("a long pause between chunks", [chunk(head), 20.0, chunk(tail), chunk(b"")], ""),
            ("a long pause inside a chunk", [b"%x\r\n" % len(VALUE) + head, 20.0,
                                             tail + b"\r\n", chunk(b"")], ""),
        ]
        for name, script, shown in cases:
            with self.subTest(name):
                waited, _ = self.run_scripted(Reply(headers=chunked, script=script), shown)
                if shown:
                    self.assertLess(waited, 4.5)
                else:
                    self.assertGreater(waited, 4.5)
                    self.assertLess(waited, 10)

    def test_chunked_framing_wins_over_content_length(self):
        head, tail = VALUE[:8], VALUE[8:]
        for length in ["5", "100000"]:
            with self.subTest(content_length=length):
                reply = Reply(headers={"Transfer-Encoding": "chunked", "Content-Length": length},
                              script=[chunk(head), chunk(tail), chunk(b"")])
                self.run_scripted(reply, "198.51.100.7")

    def test_endless_and_huge_bodies(self):
        slow = [b'{"ip":"198.51.100.7'] + [b"x", 0.05] * 600  # 30 s, unless the run hangs up
        cases = [
            # (name, reply, shown, whether the 5 s limit ends it)
            ("a whole value, then gigabytes", Reply(headers={"Content-Length": str(6 * GIB)},
                                                   script=[VALUE], flood=6 * GIB - len(VALUE)),
             "198.51.100.7", False),
            ("an unfinished value, then gigabytes",
             Reply(headers={"Content-Length": str(6 * GIB)}, script=[VALUE[:-2]],
                   flood=6 * GIB, flood_byte=b"x"), "", False),
            ("an unfinished value, then an endless trickle", Reply(script=slow), "", True),
        ]
        for name, reply, shown, limited in cases:
            with self.subTest(name):
                waited, _ = self.run_scripted(reply, shown, measure=name)
                [(sent, _)] = self.played()
                if limited:
                    self.assertGreater(waited, 4.5)
                self.assertLess(waited, 10)
                self.assertLess(sent, GIB)  # the run hung up long before the end
                if not SANITIZED:
                    self.assertLess(self.peak_kib["RssAnon"], PRIVATE_MEMORY_LIMIT_KIB)


class ProbeTest(ToolTestCase):

    def test_answers_through_the_system_resolver(self):
        cases = [
            ("each marker", [["112.0.0.139"], ["218.0.0.189"], ["221.0.0.130"], ["166.111.0.61"]]),
            ("one away from a marker", [["112.0.0.140"]]),
            ("an IPv6 answer", [["2001:db8::1"]]),
            ("an IPv4-mapped IPv6 answer", [["::ffff:221.0.0.130"]]),
            ("several answers in order", [["112.0.0.139", "218.0.0.189", "2001:db8::1", "10.1.1.1"]]),
            ("no such host", [[]]),
        ]
        self.serve({SUBMIT: Reply(200)})
        for name, answer_sets in cases:
            for answers in answer_sets:
                with self.subTest(name, answers=answers):
                    self.scenario.probe = answers
                    out, _ = self.run_tool()
                    self.assertEqual(out, self.expected_console())

    def test_labels_as_printed(self):
        # The exact texts, independent of the expectations the harness derives.
        self.serve({SUBMIT: Reply(200)})
        for answers, line in [
            (["221.0.0.130"], "221.0.0.130 (联通)"),
            (["::ffff:221.0.0.130"], "221.0.0.130 (联通)"),
            (["112.0.0.140"], "112.0.0.140 (未知)"),
            ([], f"解析失败: lookup {PROBE_DOMAIN}: no such host"),
        ]:
            with self.subTest(answers=answers):
                self.scenario.probe = answers
                out, _ = self.run_tool()
                self.assertIn(f"\n- 域名解析拨测:\t {line}\n", out)


class UploadTest(ToolTestCase):

    def test_answers_other_than_200(self):
        cases = [
            ("201 with a short body", Reply(201, b"ok"), "201, 信息: ok"),
            ("500 with an empty body", Reply(500, b""), "500, 信息: "),
            ("gzip error body is decoded", Reply(503, "服务维护中".encode(), gzip=True),
             "503, 信息: 服务维护中"),
            ("302 without Location is final", Reply(302, b"nowhere"), "302, 信息: nowhere"),
        ]
        for name, reply, shown in cases:
            with self.subTest(name):
                self.serve({SUBMIT: reply})
                out, _ = self.run_tool()
                self.assertEqual(out, self.expected_console(
                    outcome=f"上报失败, 服务端返回异常状态码: {shown}\n"))

    def test_error_bodies_that_break_off_are_shown_as_far_as_they_came(self):
        text = "服务端出错了：数据库连接失败，请稍后再试。".encode() * 40
        compressed = gzip_body(Reply(body=text))
        half = len(compressed) // 2
        cases = [
            ("shorter than its Content-Length", Reply(500, text, cut_at=50), text[:50]),
            ("reset after part of it", Reply(500, text, cut_at=50, reset=True), text[:50]),
            ("gzip stream cut in the middle", Reply(502, text, gzip=True, cut_at=half),
             zlib.decompressobj(31).decompress(compressed[:half])),
            ("gzip stream with a bad checksum", Reply(503, text, gzip=True, bad_trailer=True), text),
        ]
        for name, reply, shown in cases:
            with self.subTest(name):
                self.serve({SUBMIT: reply})
                out, _ = self.run_tool()
                self.assertEqual(out, self.expected_console(
                    outcome=f"上报失败, 服务端返回异常状态码: {reply.status}, 信息: "
                            f"{shown.decode('utf-8', 'surrogateescape')}\n"))
                [post] = self.requests(SUBMIT)
                self.assertEqual(post.body, self.expected_record())

    def test_relative_locations(self):
        cases = [
            ("a URL in the query", "/api/next?from=https://example.org/x",
             "/api/next?from=https://example.org/x"),
            ("dot segments", "../final/./x/../y", "/final/y"),
            ("a relative path with a query", "next?u=a/b", "/api/next?u=a/b"),
            ("a network-path reference with a fragment", f"//{SERVICE_HOST}:{PORT}/other#part",
             "/other"),
        ]
        for name, location, arrives_at in cases:
            with self.subTest(name):
                path = arrives_at.split("?")[0]
                self.serve({SUBMIT: Reply(307, b"", {"Location": location}), path: Reply(200)})
                out, _ = self.run_tool()
                self.assertEqual(out, self.expected_console())
                [post] = [r for r in self.requests() if r.path.split("?")[0] == path]
                self.assertEqual((post.method, post.path, post.body),
                                 ("POST", arrives_at, self.expected_record()))

    def test_raw_utf8_location(self):
        # The header carries the UTF-8 bytes themselves; both backends follow those bytes,
        # percent-encoded.
        raw = "/api/下一步".encode().decode("latin-1")  # the stand-in writes headers as latin-1
        arrives_at = "/api/%E4%B8%8B%E4%B8%80%E6%AD%A5"
        for status, method in [(307, "POST"), (308, "POST"), (302, "GET")]:
            with self.subTest(status=status):
                self.serve({SUBMIT: Reply(status, b"", {"Location": raw}), arrives_at: Reply(200)})
                out, _ = self.run_tool()
                self.assertEqual(out, self.expected_console())
                [first] = self.requests(SUBMIT)
                [second] = self.requests(arrives_at)
                self.assertEqual(second.method, method)
                self.assertEqual(second.body, first.body if method == "POST" else b"")
                self.assertEqual(first.body, self.expected_record())

    def test_endless_200_body_is_not_read(self):
        self.serve({SUBMIT: Reply(200, endless=True)})
        out, seconds = self.run_tool(timeout=30)
        self.assertEqual(out, self.expected_console())
        self.assertLess(seconds, 20)

    def test_redirect_chains(self):
        ok = Reply(200, b"")
        for name, length, outcome, count in [
            ("nine redirects are followed", 9, re.escape(UPLOAD_OK), 10),
            ("a tenth redirect fails", 10, no_reply_text(".*redirect.*"), 10),
        ]:
            with self.subTest(name):
                self.serve(redirect_chain(SUBMIT, length, ok))
                out, _ = self.run_tool()
                self.assertConsole(out, outcome)
                self.assertEqual(len(self.requests()) - len(self.requests(PUBLIC_IP)), count)

    def test_redirect_method_rules(self):
        for status, method_after in [(301, "GET"), (302, "GET"), (303, "GET"),
                                     (307, "POST"), (308, "POST")]:
            with self.subTest(status=status):
                self.serve({SUBMIT: Reply(status, b"", {"Location": "/moved"}), "/moved": Reply(200)})
                out, _ = self.run_tool()
                self.assertEqual(out, self.expected_console())
                [first] = self.requests(SUBMIT)
                [second] = self.requests("/moved")
                self.assertEqual(second.method, method_after)
                if method_after == "POST":
                    self.assertEqual(second.body, first.body)
                    self.assertEqual(second.headers.get("Content-Type"), "application/json")
                else:
                    self.assertEqual(second.body, b"")
                    self.assertNotIn("Content-Length", second.headers)

    def test_redirect_to_plain_http_is_refused(self):
        self.serve({SUBMIT: Reply(307, b"", {"Location": f"http://127.0.0.1:{PORT}/x"})})
        out, _ = self.run_tool()
        self.assertConsole(out, no_reply_text(".*http.*"))
        self.assertEqual(len(self.requests(SUBMIT)), 1)
        self.assertEqual(self.requests("/x"), [])


class TransportTest(ToolTestCase):

    def tearDown(self):
        self.workspace.restart_service()

    def test_no_server(self):
        self.workspace.service.close()
        out, _ = self.run_tool()
        self.assertConsole(out, no_reply_text(NO_SERVER), public_ip="")

    def test_untrusted_certificate(self):
        self.workspace.restart_service(self.workspace.untrusted_cert)
        self.serve({SUBMIT: Reply(200)})
        out, _ = self.run_tool()
        self.assertConsole(out, no_reply_text(UNTRUSTED), public_ip="")
        self.assertEqual(self.requests(), [])

    @unittest.skipIf(ON_WINDOWS, "on Windows the trust store is the system's, which holds the test CA")
    def test_only_the_configured_store_is_trusted(self):
        # Without SSL_CERT_FILE the system store is used, which does not hold the test CA.
        self.serve({SUBMIT: Reply(200)})
        out, _ = self.run_tool(env={"SSL_CERT_FILE": None})
        self.assertConsole(out, no_reply_text(UNTRUSTED), public_ip="")

    @unittest.skipIf(ON_WINDOWS, "Wine reports the TCP connection only after the TLS handshake, so "
                     "a stalled handshake counts against the 30 s connect limit there")
    def test_stalled_tls_handshake_gives_up_after_ten_seconds(self):
        self.workspace.service.close()
        silent = SilentTLSPort(PORT)
        try:
            out, seconds = self.run_tool(timeout=60)
        finally:
            silent.close()
        self.assertConsole(out, no_reply_text(".*TLS handshake.*"), public_ip="")
        # About 5 s for the public address (its overall limit), then 10 s for the upload's handshake.
        self.assertGreater(seconds, 14)
        self.assertLess(seconds, 30)


class ConsoleTest(ToolTestCase):

    def setUp(self):
        super().setUp()
        self.serve({SUBMIT: Reply(200)})

    def test_school_names(self):
        long_name = "长" * 2000  # 6000 bytes: more than one buffer
        cases = [
            ("empty line", b"\n", "未知学校"),
            ("spaces only", b"    \n", "未知学校"),
            ("end of input", b"", "未知学校"),
            ("windows line end", b"  North School  \r\n", "North School"),
            ("full-width spaces", "\u3000实验小学\u3000\n".encode(), "实验小学"),
            ("no line feed before the end", b"Last Line", "Last Line"),
            ("longer than the buffer", (long_name + "\n").encode(), long_name),
            ("further lines are not read", b"First\nSecond\n", "First"),
        ]
        for name, stdin, school in cases:
            with self.subTest(name):
                out, _ = self.run_tool(stdin)
                self.assertEqual(out, self.expected_console(school))
                [post] = self.requests(SUBMIT)
                self.assertIn(f'"school":"{school}"'.encode(), post.body)
                self.serve({SUBMIT: Reply(200)})

    def test_closed_standard_output(self):
        # The reader of the tool's output is gone before the first line: the run still goes
        # on, the record arrives, and the tool ends as on every other path.
        env = self.workspace.prepare(self.scenario)
        read_end, write_end = os.pipe()
        os.close(read_end)
        try:
            done = subprocess.run(self.command(), input=b"school\n", stdout=write_end,
                                  stderr=subprocess.PIPE, env=env, timeout=60)
        finally:
            os.close(write_end)
        self.assertEqual(done.returncode, 0, done.stderr.decode(errors="replace"))
        [post] = self.requests(SUBMIT)
        self.assertEqual(post.body, self.expected_record())

    def test_waits_for_enter(self):
        env = self.workspace.prepare(self.scenario)
        tool = subprocess.Popen(self.command(), stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
        try:
            tool.stdin.write(b"school\n")
            tool.stdin.flush()
            out = b""
            while not out.endswith(EXIT_PROMPT.encode()):
                chunk = tool.stdout.read1(4096)
                self.assertTrue(chunk, out.decode())
                out += chunk
            tool.stdin.write(" \t\u3000".encode())  # white space alone does not end the wait
            tool.stdin.flush()
            time.sleep(0.3)
            self.assertIsNone(tool.poll())
            tool.stdin.write(b"\n")
            tool.stdin.flush()
            self.assertEqual(tool.wait(timeout=10), 0)
        finally:
            tool.kill()
            tool.wait()
            tool.stdin.close()
            tool.stdout.close()


class OutboundAddressTest(ToolTestCase):

    def test_no_default_route(self):
        netns = f"netcheck-e2e-noroute-{os.getpid()}"  # the machine's names are shared by all runs
        if subprocess.run(["ip", "netns", "add", netns], capture_output=True).returncode != 0:
            self.skipTest("network namespaces are not permitted here")
        try:
            subprocess.run(["ip", "netns", "exec", netns, "ip", "link", "set", "lo", "up"], check=True)
            if ON_WINDOWS:
                stop_wineserver()  # Wine's sockets live in its server: start one inside the namespace
            out, _ = self.run_tool(netns=netns)
        finally:
            if ON_WINDOWS:
                stop_wineserver()
            subprocess.run(["ip", "netns", "del", netns], check=True)
        self.assertIn("\n- 出网网卡:\t \n", out)
        self.assertConsole(out, no_reply_text(".*"), outbound="", public_ip="")


if __name__ == "__main__":
    unittest.main()
