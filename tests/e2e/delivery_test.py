"""Each request of a run reaches the service once, whatever the connection under it does; an
error answer of any size is shown from the part of it the run keeps."""

import os
import re
import sys
import threading
import unittest

import squid
from harness import ON_WINDOWS, PUBLIC_IP, SERVICE_HOST, SUBMIT, ToolTestCase
from standin_service import Reply
from e2e_test import PRIVATE_MEMORY_LIMIT_KIB, SANITIZED, no_reply_text

# A reused connection that closes after the request and before any byte of the answer, in each
# client's words.
CUT_UNANSWERED = "WinHTTP error 12152.*" if ON_WINDOWS else re.escape("Empty reply from server")
MIB = 1 << 20
GIB = 1 << 30


def first_post_hangs_up():
    """The first POST is read whole and its connection closed without a byte; every later one
    is answered 200, so a client that sent the report again would be told it arrived."""
    posts = []
    lock = threading.Lock()

    def answer(handler):
        with lock:
            posts.append(handler.connection_number)
            return Reply(hang_up=True) if len(posts) == 1 else Reply(200)
    return answer


class DeliveryCase(ToolTestCase):

    def arrived(self):
        return [(r.method, r.path) for r in self.requests()]


class SentOnceTest(DeliveryCase):

    def test_an_upload_cut_unanswered_is_not_sent_again(self):
        for name, answer in [("every connection hangs up", Reply(hang_up=True)),
                             ("a new connection would answer 200", first_post_hangs_up())]:
            with self.subTest(name):
                self.serve({SUBMIT: answer})
                out, _ = self.run_tool()
                self.assertConsole(out, no_reply_text(CUT_UNANSWERED))
                # The upload rode the public address's connection, and nothing came after it.
                self.assertEqual([(r.path, r.connection) for r in self.requests()],
                                 [(PUBLIC_IP, 1), (SUBMIT, 1)])
                [post] = self.requests(SUBMIT)
                self.assertEqual(post.body, self.expected_record())

    def test_each_hop_of_a_redirect_is_sent_once(self):
        for status in (307, 308):
            with self.subTest(status=status):
                self.serve({SUBMIT: Reply(status, b"", {"Location": "/moved"}),
                            "/moved": first_post_hangs_up()})
                out, _ = self.run_tool()
                self.assertConsole(out, no_reply_text(CUT_UNANSWERED))
                self.assertEqual(self.arrived(), [("GET", PUBLIC_IP), ("POST", SUBMIT),
                                                  ("POST", "/moved")])
                [first] = self.requests(SUBMIT)
                [second] = self.requests("/moved")
                self.assertEqual(second.body, first.body)

    def test_a_redirected_public_address_request_is_not_sent_again(self):
        # The second GET rides the first one's connection; a new one would have answered.
        cut = {"n": 0}

        def hop(handler):
            cut["n"] += 1
            return Reply(hang_up=True) if cut["n"] == 1 else Reply(200, b'{"ip":"198.51.100.9"}')
        self.serve({PUBLIC_IP: Reply(302, b"", {"Location": "/ip-here"}), "/ip-here": hop,
                    SUBMIT: Reply(200)})
        out, _ = self.run_tool()
        self.assertEqual(out, self.expected_console(public_ip=""))
        self.assertEqual(self.arrived(), [("GET", PUBLIC_IP), ("GET", "/ip-here"),
                                          ("POST", SUBMIT)])


@unittest.skipUnless(squid.available(), "Debian's squid, run as root, is the school's proxy here")
class ThroughSquidTest(DeliveryCase):
    """The same cut behind a real school proxy: through its CONNECT tunnel, and with the proxy
    opening the TLS and speaking to the service itself (which then closes the tool's connection
    as the service closed its own, and does not send the report again either)."""

    def squid(self, bump):
        proxy = squid.Squid([("127.0.0.1", SERVICE_HOST)], self.workspace.ca[0], bump=bump)
        self.addCleanup(proxy.close)
        # WinHTTP under Wine hangs when the proxy's host string is the service's own: the
        # proxy goes by another name of loopback.
        env = {"HTTPS_PROXY": f"http://localhost:{proxy.port}"}
        if bump and ON_WINDOWS:
            self.workspace.trust_in_wine(proxy.bump_ca[0])
        elif bump:
            bundle = os.path.join(proxy.dir, "trusted.pem")
            with open(bundle, "w") as out:
                for ca in (self.workspace.ca[0], proxy.bump_ca[0]):
                    with open(ca) as f:
                        out.write(f.read())
            env["SSL_CERT_FILE"] = bundle
        return env

    def test_an_upload_cut_unanswered_is_sent_once(self):
        for bump in (False, True):
            env = self.squid(bump)
            for name, answer in [("every connection hangs up", lambda: Reply(hang_up=True)),
                                 ("a new connection would answer 200", first_post_hangs_up)]:
                with self.subTest(bump=bump, case=name):
                    self.serve({SUBMIT: answer()})
                    out, _ = self.run_tool(env=env)
                    self.assertEqual(self.arrived(), [("GET", PUBLIC_IP), ("POST", SUBMIT)])
                    [post] = self.requests(SUBMIT)
                    self.assertEqual(post.body, self.expected_record())
                    # Opened, the proxy spoke to the service itself; tunnelled, it did not.
                    self.assertEqual("Via" in post.headers, bump)
                    self.assertConsole(out, no_reply_text(CUT_UNANSWERED))


class ErrorTextTest(DeliveryCase):

    def test_an_error_page_is_shown_whole(self):
        page = ("<html><body>" + "服务端出错了，请稍后再试。" * 5600 + "</body></html>").encode()
        self.assertGreater(len(page), 200 * 1024)
        for name, reply in [("plain", Reply(500, page)), ("gzip", Reply(500, page, gzip=True))]:
            with self.subTest(name):
                self.serve({SUBMIT: reply})
                out, _ = self.run_tool()
                self.assertEqual(out, self.expected_console(
                    outcome=f"上报失败, 服务端返回异常状态码: 500, 信息: {page.decode()}\n"))

    def test_gigabytes_of_error_text_are_read_to_the_end_and_kept_to_one_mebibyte(self):
        # A character crosses the 1 MiB mark: the text shown ends before it.
        head = "错".encode() * (MIB // 3 + 1)
        total = 6 * GIB
        # The body ends where its connection closes: Wine's WinHTTP takes a Content-Length
        # past 4 GiB modulo 2^32 and would end the body early.
        self.serve({SUBMIT: Reply(500, script=[head], flood=total - len(head), flood_byte=b"x")})
        out, seconds = self.run_tool(timeout=600, measure=True)
        print(f"\nmeasured: a 6 GiB error text: run {seconds:.1f} s, peak resident "
              f"{self.peak_kib['VmHWM']} KiB, peak private {self.peak_kib['RssAnon']} KiB",
              file=sys.stderr)
        shown = head[:MIB - MIB % 3]
        self.assertEqual(len(shown), MIB - 1)
        self.assertEqual(out, self.expected_console(
            outcome=f"上报失败, 服务端返回异常状态码: 500, 信息: {shown.decode()}\n"))
        [(sent, _)] = self.played()
        self.assertEqual(sent, total)  # read to its end
        if not SANITIZED:
            self.assertLess(self.peak_kib["RssAnon"], PRIVATE_MEMORY_LIMIT_KIB)


if __name__ == "__main__":
    unittest.main()
