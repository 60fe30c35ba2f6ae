"""The built tool end to end: console bytes in and out, and the bytes it uploads."""

import gzip
import re
import subprocess
import time
import unittest

from harness import (EXIT_PROMPT, SUBMIT_URL, UPLOAD_OK, COLLECTOR_ALIAS, PORT, ToolTestCase,
                     command, outbound_ip, record_json, tool_environment)
from standin_service import ConnectProxy, Reply, SilentTLSPort

SUBMIT = "/api/client_submit"


def no_reply_text(cause_pattern):
    return re.escape(f'上报失败: 连接服务器错误 (Post "{SUBMIT_URL}": ') + cause_pattern + r"\)\n"


def redirect_chain(length, final, first_status=302):
    """`length` redirects from the submit path, then `final` at /final."""
    routes = {"/final": final}
    for i in range(length):
        here = SUBMIT if i == 0 else f"/hop{i}"
        there = "/final" if i == length - 1 else f"/hop{i + 1}"
        routes[here] = Reply(first_status, b"moved", {"Location": there})
    return routes


class UploadTest(ToolTestCase):

    def test_success_uploads_the_exact_record(self):
        self.serve({SUBMIT: Reply(200, b"thanks")})
        out, _ = self.run_tool("  第一中学 <A&B>\u3000\r\n".encode())
        self.assertEqual(out, self.expected_console("第一中学 <A&B>"))

        [post] = self.requests()
        self.assertEqual((post.method, post.path), ("POST", SUBMIT))
        self.assertEqual(post.body, record_json(school="第一中学 <A&B>", local_ip=outbound_ip(),
                                                outbound_if=f"未知 ({outbound_ip()})"))
        self.assertIn(b"\\u003cA\\u0026B\\u003e", post.body)
        headers = {k.lower(): v for k, v in post.headers.items()}
        self.assertEqual(headers["content-type"], "application/json")
        self.assertEqual(headers["content-length"], str(len(post.body)))
        self.assertIn("gzip", headers["accept-encoding"])
        self.assertRegex(headers["user-agent"], r"^netcheck/\d")
        self.assertNotIn("expect", headers)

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

    def test_endless_200_body_is_not_read(self):
        self.serve({SUBMIT: Reply(200, endless=True)})
        out, seconds = self.run_tool(timeout=30)
        self.assertEqual(out, self.expected_console())
        self.assertLess(seconds, 20)

    def test_redirects(self):
        ok = Reply(200, b"")
        cases = [
            # name, routes, outcome pattern, requests made
            ("nine redirects are followed", redirect_chain(9, ok), re.escape(UPLOAD_OK), 10),
            ("a tenth redirect fails", redirect_chain(10, ok),
             no_reply_text(".*redirect.*"), 10),
        ]
        for name, routes, outcome, count in cases:
            with self.subTest(name):
                self.serve(routes)
                out, _ = self.run_tool()
                self.assertConsole(out, outcome)
                self.assertEqual(len(self.requests()), count)

    def test_redirect_method_rules(self):
        for status, method_after in [(301, "GET"), (302, "GET"), (303, "GET"),
                                     (307, "POST"), (308, "POST")]:
            with self.subTest(status=status):
                self.serve({SUBMIT: Reply(status, b"", {"Location": "/moved"}),
                            "/moved": Reply(200)})
                out, _ = self.run_tool()
                self.assertEqual(out, self.expected_console())
                first, second = self.requests()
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
        self.assertEqual(len(self.requests()), 1)


class TransportTest(ToolTestCase):

    def tearDown(self):
        self.workspace.restart_service()

    def test_no_server(self):
        self.workspace.service.close()
        out, _ = self.run_tool()
        self.assertConsole(out, no_reply_text(f".*127.0.0.1.*{PORT}.*"))

    def test_untrusted_certificate(self):
        self.workspace.restart_service(self.workspace.untrusted_cert)
        self.serve({SUBMIT: Reply(200)})
        out, _ = self.run_tool()
        self.assertConsole(out, no_reply_text(".*(certificate|SSL).*"))
        self.assertEqual(self.requests(), [])

    def test_only_the_configured_store_is_trusted(self):
        # Without SSL_CERT_FILE the system store is used, which does not hold the test CA.
        self.serve({SUBMIT: Reply(200)})
        out, _ = self.run_tool(env={"SSL_CERT_FILE": None})
        self.assertConsole(out, no_reply_text(".*(certificate|SSL).*"))

    def test_stalled_tls_handshake_gives_up_after_ten_seconds(self):
        self.workspace.service.close()
        silent = SilentTLSPort(PORT)
        try:
            out, seconds = self.run_tool(timeout=60)
        finally:
            silent.close()
        self.assertConsole(out, no_reply_text(".*TLS handshake.*"))
        self.assertGreater(seconds, 9)
        self.assertLess(seconds, 25)


class ProxyTest(ToolTestCase):

    def test_loopback_is_never_proxied(self):
        self.serve({SUBMIT: Reply(200)})
        dead = "http://127.0.0.1:9"
        for variables in [{"HTTPS_PROXY": dead}, {"https_proxy": dead},
                          {"HTTPS_PROXY": dead, "NO_PROXY": "example.org"},
                          {"ALL_PROXY": dead, "all_proxy": dead}]:
            with self.subTest(**variables):
                out, _ = self.run_tool(env=variables)
                self.assertEqual(out, self.expected_console())

    def test_proxy_variables_for_a_named_host(self):
        # The upload is redirected to the service's other name, which is not loopback by name.
        target = f"{COLLECTOR_ALIAS}:{PORT}"
        cases = [
            ("HTTPS_PROXY is used", {"HTTPS_PROXY": "A"}, "A"),
            ("https_proxy when HTTPS_PROXY is unset", {"https_proxy": "A"}, "A"),
            ("HTTPS_PROXY wins over https_proxy", {"HTTPS_PROXY": "A", "https_proxy": "B"}, "A"),
            ("NO_PROXY lists the host", {"HTTPS_PROXY": "A", "NO_PROXY": COLLECTOR_ALIAS}, None),
            ("no_proxy when NO_PROXY is unset", {"HTTPS_PROXY": "A", "no_proxy": COLLECTOR_ALIAS}, None),
            ("NO_PROXY wins over no_proxy",
             {"HTTPS_PROXY": "A", "NO_PROXY": "other.test", "no_proxy": COLLECTOR_ALIAS}, "A"),
            ("http_proxy is not for https", {"http_proxy": "A"}, None),
        ]
        proxies = {"A": ConnectProxy({COLLECTOR_ALIAS: "127.0.0.1"}),
                   "B": ConnectProxy({COLLECTOR_ALIAS: "127.0.0.1"})}
        try:
            for name, variables, used in cases:
                with self.subTest(name):
                    for p in proxies.values():
                        p.targets.clear()
                    self.serve({SUBMIT: Reply(307, b"", {"Location": f"https://{target}/final"}),
                                "/final": Reply(200)})
                    env = {k: (f"http://127.0.0.1:{proxies[v].port}" if v in proxies else v)
                           for k, v in variables.items()}
                    out, _ = self.run_tool(env=env)
                    self.assertEqual(out, self.expected_console())
                    self.assertEqual([p.targets for p in proxies.values()],
                                     [[target] if key == used else [] for key in proxies])
        finally:
            for p in proxies.values():
                p.close()


class ConsoleTest(ToolTestCase):

    def setUp(self):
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

    def test_waits_for_enter(self):
        tool = subprocess.Popen(command(self.workspace), stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, env=tool_environment(self.workspace))
        try:
            tool.stdin.write(b"school\n")
            tool.stdin.flush()
            out = b""
            while not out.endswith(EXIT_PROMPT.encode()):
                chunk = tool.stdout.read1(4096)
                self.assertTrue(chunk, out.decode())
                out += chunk
            tool.stdin.write(b"  \t")  # white space alone does not end the wait
            tool.stdin.flush()
            time.sleep(0.3)
            self.assertIsNone(tool.poll())
            tool.stdin.write(b"\n")
            tool.stdin.flush()
            self.assertEqual(tool.wait(timeout=10), 0)
        finally:
            tool.kill()
            tool.wait()


class OutboundAddressTest(ToolTestCase):

    def test_no_default_route(self):
        netns = "netcheck-e2e-noroute"
        subprocess.run(["ip", "netns", "add", netns], check=True)
        try:
            subprocess.run(["ip", "netns", "exec", netns, "ip", "link", "set", "lo", "up"], check=True)
            out, _ = self.run_tool(netns=netns)
        finally:
            subprocess.run(["ip", "netns", "del", netns], check=True)
        self.assertIn("\n- 出网网卡:\t \n", out)
        self.assertConsole(out, no_reply_text(".*"), outbound="")


if __name__ == "__main__":
    unittest.main()
