"""The tool behind a school's proxy: what the proxy carried, and what reached the service.

The service closes its connection after every answer here, so each request needs a tunnel of
its own and none can pass for the wrong reason on a tunnel an earlier request opened.
"""

import base64
import os
import shutil
import signal
import socket
import subprocess
import unittest
import urllib.parse

from e2e_test import no_reply_text
from harness import (ON_WINDOWS, PORT, PUBLIC_IP, SERVICE_HOST, SUBMIT, ToolTestCase,
                     in_private_hosts, wait_for_port)
from standin_service import ConnectProxy, Reply

TARGET = f"{SERVICE_HOST}:{PORT}"
CONNECT_LINE = f"CONNECT {TARGET} HTTP/1.1"
# A user name and password with characters that must be percent-encoded in the proxy URL.
USER, PASSWORD = "school it", "p@ss:wörd/1"
CREDENTIALS = urllib.parse.quote(USER, safe="") + ":" + urllib.parse.quote(PASSWORD, safe="")
BASIC = "Basic " + base64.b64encode(f"{USER}:{PASSWORD}".encode()).decode()
WINE_PROXY_AUTH = ("Wine's WinHTTP sends no Proxy-Authorization on CONNECT and does not hand "
                   "back the proxy's 407, so the credentials cannot reach the proxy under Wine")


class TunnelCase(ToolTestCase):
    """Helpers for runs whose requests each need a tunnel of their own."""

    def setUp(self):
        super().setUp()
        self.serve({SUBMIT: Reply(200, b"thanks")}, close_each=True)
        self.proxies = []

    def tearDown(self):
        for p in self.proxies:
            p.close()

    def proxy(self, **options):
        p = ConnectProxy({SERVICE_HOST: "127.0.0.1"}, **options)
        self.proxies.append(p)
        return p

    def assertDelivered(self, out, submitted_at=SUBMIT):
        """The run reported success, and the service got both requests whole, each on a
        connection of its own and with no proxy credentials among their headers."""
        self.assertEqual(out, self.expected_console())
        requests = self.requests()
        self.assertEqual([r.path for r in requests][0], PUBLIC_IP)
        [post] = self.requests(submitted_at)
        self.assertEqual((post.method, post.body), ("POST", self.expected_record()))
        self.assertEqual(len({r.connection for r in requests}), len(requests))
        for r in requests:
            self.assertNotIn("proxy-authorization", {k.lower() for k in r.headers})

    def assertNothingArrived(self, out, cause=".*"):
        self.assertConsole(out, no_reply_text(cause), public_ip="")
        self.assertEqual(self.requests(), [])


class StandinProxyTest(TunnelCase):

    def test_plain_proxy_with_and_without_a_scheme(self):
        for spelling in ["http://127.0.0.1:{}", "HTTP://127.0.0.1:{}/", "127.0.0.1:{}"]:
            with self.subTest(spelling):
                self.setUp()
                p = self.proxy()
                out, _ = self.run_tool(env={"HTTPS_PROXY": spelling.format(p.port)})
                self.assertDelivered(out)
                self.assertEqual(p.log, [(CONNECT_LINE, None)] * 2)

    @unittest.skipIf(ON_WINDOWS, WINE_PROXY_AUTH)
    def test_basic_credentials_reach_the_proxy_on_every_tunnel(self):
        # The upload is redirected once: three requests, three tunnels, each authorised.
        self.serve({SUBMIT: Reply(307, b"", {"Location": "/final"}), "/final": Reply(200)},
                   close_each=True)
        p = self.proxy(mode="basic", credentials=(USER, PASSWORD))
        out, _ = self.run_tool(env={"HTTPS_PROXY": f"http://{CREDENTIALS}@127.0.0.1:{p.port}"})
        self.assertDelivered(out, submitted_at="/final")
        tunnels = [entry for entry in p.log if entry == (CONNECT_LINE, BASIC)]
        self.assertEqual(len(tunnels), 3, p.log)
        self.assertEqual(p.log, tunnels)
        self.assertNotIn(PASSWORD, out)

    def test_a_proxy_that_refuses_is_no_answer_from_the_service(self):
        cases = [
            ("407 to everything", dict(mode="refuse"), "", ".*407.*"),
            ("wrong password", dict(mode="basic", credentials=(USER, "other")), CREDENTIALS + "@",
             ".*407.*"),
            ("closes without a word", dict(mode="drop"), "", ".*"),
        ]
        for name, options, userinfo, cause in cases:
            with self.subTest(name):
                self.setUp()
                p = self.proxy(**options)
                out, _ = self.run_tool(env={"HTTPS_PROXY": f"http://{userinfo}127.0.0.1:{p.port}"})
                # Wine turns a refused tunnel into a TLS failure of its own wording.
                self.assertNothingArrived(out, ".*" if ON_WINDOWS else cause)
                self.assertNotIn(PASSWORD, out)
                self.assertTrue(p.log)

    def test_no_proxy_naming_the_service(self):
        domain = SERVICE_HOST.split(".", 1)[1]
        # (NO_PROXY, whether the proxy still carries the requests)
        cases = [(SERVICE_HOST, False), ("." + domain, False), ("other.test, *", False),
                 ("*." + domain, False), ("*." + domain.upper() + ".", False),
                 (f"{SERVICE_HOST}:{PORT}", False), (f"*.{domain}:{PORT}", False),
                 (f"{SERVICE_HOST}:{PORT + 1}", True), (f"*.{domain}:{PORT + 1}", True),
                 ("*.other." + domain, True)]
        for no_proxy, proxied in cases:
            with self.subTest(no_proxy):
                self.setUp()
                p = self.proxy()
                out, _ = self.run_tool(env={"HTTPS_PROXY": f"http://127.0.0.1:{p.port}",
                                            "NO_PROXY": no_proxy})
                self.assertDelivered(out)
                self.assertEqual(p.log, [(CONNECT_LINE, None)] * 2 if proxied else [])

    def test_proxy_schemes(self):
        # (scheme, whether this build speaks it)
        cases = [("ftp", False), ("https", not ON_WINDOWS), ("socks5", not ON_WINDOWS),
                 ("socks5h", not ON_WINDOWS), ("socks4", not ON_WINDOWS)]
        for scheme, spoken in cases:
            if spoken and scheme.startswith("socks"):
                continue  # spoken SOCKS is tested against a real SOCKS server below
            with self.subTest(scheme):
                self.setUp()
                p = self.proxy(tls=self.workspace.server_cert if scheme == "https" else None)
                out, _ = self.run_tool(env={"HTTPS_PROXY": f"{scheme}://{CREDENTIALS}@localhost:{p.port}"})
                if spoken:
                    self.assertDelivered(out)
                    self.assertEqual([line for line, _ in p.log], [CONNECT_LINE] * 2)
                else:
                    self.assertNothingArrived(out, f'unsupported proxy scheme "{scheme}"')
                    self.assertEqual(p.log, [])
                self.assertNotIn(PASSWORD, out)

    def test_service_error_through_the_proxy(self):
        self.serve({SUBMIT: Reply(503, "服务维护中".encode())}, close_each=True)
        p = self.proxy()
        out, _ = self.run_tool(env={"HTTPS_PROXY": f"http://127.0.0.1:{p.port}"})
        self.assertEqual(out, self.expected_console(
            outcome="上报失败, 服务端返回异常状态码: 503, 信息: 服务维护中\n"))
        self.assertEqual(p.log, [(CONNECT_LINE, None)] * 2)
        [post] = self.requests(SUBMIT)
        self.assertEqual(post.body, self.expected_record())

    def test_loopback_is_never_proxied(self):
        # The upload is redirected to loopback names, which go direct whatever the variables say.
        hosts = ["localhost"] + ([] if ON_WINDOWS else ["127.0.0.1"])  # Wine matches no IP names
        for host in hosts:
            for extra in [{}, {"NO_PROXY": "example.org"}]:
                with self.subTest(host=host, **extra):
                    self.setUp()
                    self.serve({SUBMIT: Reply(307, b"", {"Location": f"https://{host}:{PORT}/final"}),
                                "/final": Reply(200)}, close_each=True)
                    p = self.proxy()
                    out, _ = self.run_tool(env={"HTTPS_PROXY": f"http://127.0.0.1:{p.port}", **extra})
                    self.assertDelivered(out, submitted_at="/final")
                    self.assertEqual(p.log, [(CONNECT_LINE, None)] * 2)

    def test_which_variables_count(self):
        cases = [
            ("HTTPS_PROXY", {"HTTPS_PROXY": "A"}, "A"),
            ("https_proxy when HTTPS_PROXY is unset", {"https_proxy": "A"}, "A"),
            ("HTTPS_PROXY wins over https_proxy", {"HTTPS_PROXY": "A", "https_proxy": "B"}, "A"),
            ("no_proxy when NO_PROXY is unset", {"HTTPS_PROXY": "A", "no_proxy": SERVICE_HOST}, None),
            ("NO_PROXY wins over no_proxy",
             {"HTTPS_PROXY": "A", "NO_PROXY": "other.test", "no_proxy": SERVICE_HOST}, "A"),
            ("http_proxy is not for https", {"http_proxy": "A"}, None),
            ("ALL_PROXY is not read", {"ALL_PROXY": "A", "all_proxy": "A"}, None),
        ]
        for name, variables, used in cases:
            if ON_WINDOWS and len({k.lower() for k in variables}) < len(variables):
                continue  # Windows has one variable for both spellings; which one stays is Wine's choice
            with self.subTest(name):
                self.setUp()
                proxies = {"A": self.proxy(), "B": self.proxy()}
                env = {k: f"http://127.0.0.1:{proxies[v].port}" if v in proxies else v
                       for k, v in variables.items()}
                out, _ = self.run_tool(env=env)
                self.assertDelivered(out)
                self.assertEqual({k: len(p.log) for k, p in proxies.items()},
                                 {k: 2 if k == used else 0 for k in proxies})


class RealProxyTest(TunnelCase):
    """Debian's tinyproxy and microsocks, run where the tool's private hosts file answers."""

    def start(self, argv, log):
        self.workspace.prepare(self.scenario)  # writes the hosts file the proxy resolves with
        process = subprocess.Popen(in_private_hosts(self.workspace, argv), stdout=log,
                                   stderr=subprocess.STDOUT)
        self.addCleanup(lambda: (process.send_signal(signal.SIGTERM), process.wait()))
        return process

    def wait_for_port(self, port):
        self.assertTrue(wait_for_port(port), f"nothing listens on {port}")

    def free_port(self):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            return s.getsockname()[1]

    def test_tinyproxy(self):
        port = self.free_port()
        log = self.workspace.path("tinyproxy.log")
        config = self.workspace.path("tinyproxy.conf")
        with open(config, "w") as f:
            f.write(f"Port {port}\nListen 127.0.0.1\nTimeout 30\nLogLevel Connect\n"
                    f'LogFile "{log}"\nMaxClients 20\n')
            if not ON_WINDOWS:  # its configuration takes letters, digits and "_-." only
                f.write("BasicAuth schoolit Secret_1-x.y\n")
        if os.path.exists(log):
            os.remove(log)
        os.chmod(self.workspace.dir, 0o755)
        open(log, "w").close()
        os.chmod(log, 0o666)
        with open(self.workspace.path("tinyproxy.out"), "w") as out_file:
            self.start([shutil.which("tinyproxy"), "-d", "-c", config], out_file)
            self.wait_for_port(port)
        userinfo = "" if ON_WINDOWS else "schoolit:Secret_1-x.y@"
        out, _ = self.run_tool(env={"HTTPS_PROXY": f"http://{userinfo}127.0.0.1:{port}"})
        self.assertDelivered(out)
        with open(log) as f:
            carried = [line for line in f if f"CONNECT {TARGET} " in line and "Request" in line]
        self.assertEqual(len(carried), 2, carried)

    @unittest.skipIf(ON_WINDOWS, "WinHTTP speaks to HTTP proxies only; the scheme test covers it")
    def test_microsocks(self):
        for scheme in ["socks5h", "socks5"]:
            with self.subTest(scheme):
                self.setUp()
                port = self.free_port()
                with open(self.workspace.path("microsocks.out"), "w") as out_file:
                    self.start(["microsocks", "-i", "127.0.0.1", "-p", str(port), "-u", "schoolit",
                                "-P", PASSWORD], out_file)
                    self.wait_for_port(port)
                userinfo = "schoolit:" + urllib.parse.quote(PASSWORD, safe="") + "@"
                out, _ = self.run_tool(env={"HTTPS_PROXY": f"{scheme}://{userinfo}127.0.0.1:{port}"})
                self.assertDelivered(out)


if __name__ == "__main__":
    unittest.main()
