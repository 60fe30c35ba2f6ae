"""Runs the built tool the way a person would, with nothing leaving this machine.

Every run happens in a private mount namespace whose /etc/hosts and /etc/nsswitch.conf are
the test's own ("hosts: files"), so no name the tool looks up ever reaches a DNS server.
"""

import json
import re
import os
import shutil
import socket
import subprocess
import tempfile
import time
import unittest
import urllib.parse

import certs
from standin_service import StandinService

BINARY = os.environ["NETCHECK_BINARY"]
SERVER_URL = os.environ["NETCHECK_SERVER_URL"]
PROBE_DOMAIN = os.environ["NETCHECK_PROBE_DOMAIN"]
PORT = urllib.parse.urlsplit(SERVER_URL).port
SUBMIT_URL = SERVER_URL.rstrip("/") + "/api/client_submit"
COLLECTOR_ALIAS = "collector.test"  # a second name for the service, for redirects and proxies

BANNER = ("=====================================\n"
          "    网络环境连通性与 DNS 自检工具\n"
          "=====================================\n"
          "请输入您的学校名称 (按回车确认): "
          "正在收集网络信息，请稍候...\n")
UPLOADING = "正在上报至服务器...\n"
UPLOAD_OK = "上报成功！感谢您的配合。\n"
EXIT_PROMPT = "按回车键退出...\n"


def namespaces_permitted():
    try:
        return subprocess.run(["unshare", "-m", "true"], capture_output=True).returncode == 0
    except OSError:
        return False


def outbound_ip():
    """The address the system picks toward 8.8.8.8, found the same way the tool does."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        try:
            s.connect(("8.8.8.8", 53))
        except OSError:
            return ""
        return s.getsockname()[0]


def json_text(value):
    """A string in the record's JSON form, for valid UTF-8 text."""
    text = json.dumps(value, ensure_ascii=False)
    for plain, escaped in (("<", "\\u003c"), (">", "\\u003e"), ("&", "\\u0026"),
                           ("\u2028", "\\u2028"), ("\u2029", "\\u2029")):
        text = text.replace(plain, escaped)
    return text


def record_json(**fields):
    keys = ["school", "local_ip", "public_ip", "configured_dns", "interfaces_info", "routes",
            "outbound_if", "c4_result"]
    return ("{" + ",".join(f'"{k}":{json_text(fields.get(k, ""))}' for k in keys) + "}").encode()


def result_block(school, outbound_if="", public_ip="", c4="", adapters=""):
    return (f"\n[结果]\n- 学校名称:\t {school}\n- 出网网卡:\t {outbound_if}\n"
            f"- 公网 IP:\t {public_ip}\n- 域名解析拨测:\t {c4}\n- 所有网卡信息:\n{adapters}\n")


class Workspace:
    """Certificates, the private hosts file and the stand-in service, shared by a test module."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="netcheck-e2e-")
        self.ca = certs.make_ca(self.dir, "ca")
        self.other_ca = certs.make_ca(self.dir, "other-ca")
        hosts = ["localhost", COLLECTOR_ALIAS, "127.0.0.1"]
        self.server_cert = certs.make_server_cert(self.dir, "server", self.ca, hosts)
        self.untrusted_cert = certs.make_server_cert(self.dir, "untrusted", self.other_ca, hosts)
        self.nsswitch = os.path.join(self.dir, "nsswitch.conf")
        with open(self.nsswitch, "w") as f:
            f.write("hosts: files\n")
        self.set_hosts({})
        self.service = StandinService(PORT, *self.server_cert)

    def set_hosts(self, names):
        """The tool's /etc/hosts: localhost, the service's alias, and `names` (name → [address])."""
        lines = ["127.0.0.1 localhost", "::1 localhost", f"127.0.0.1 {COLLECTOR_ALIAS}"]
        for name, addresses in names.items():
            lines += [f"{address} {name}" for address in addresses]
        self.hosts = os.path.join(self.dir, "hosts")
        with open(self.hosts, "w") as f:
            f.write("\n".join(lines) + "\n")

    def restart_service(self, cert=None):
        self.service.close()
        self.service = StandinService(PORT, *(cert or self.server_cert))

    def close(self):
        self.service.close()
        shutil.rmtree(self.dir, ignore_errors=True)


def tool_environment(workspace, extra=None):
    env = {"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8", "SSL_CERT_FILE": workspace.ca[0]}
    env.update(extra or {})
    return {k: v for k, v in env.items() if v is not None}


def command(workspace, netns=None):
    wrapped = ["unshare", "-m", "--", "sh", "-c",
               'mount --bind "$1" /etc/hosts && mount --bind "$2" /etc/nsswitch.conf && '
               'shift 2 && exec "$@"', "sh", workspace.hosts, workspace.nsswitch, BINARY]
    return (["ip", "netns", "exec", netns] if netns else []) + wrapped


def run_tool(workspace, stdin=b"school\n", env=None, timeout=60, netns=None, cwd=None):
    """Runs the tool to its end; returns (stdout text, exit status, seconds taken)."""
    started = time.monotonic()
    done = subprocess.run(command(workspace, netns), input=stdin, capture_output=True,
                          env=tool_environment(workspace, env), timeout=timeout, cwd=cwd)
    return done.stdout.decode("utf-8", "surrogateescape"), done.returncode, time.monotonic() - started


class ToolTestCase(unittest.TestCase):
    workspace = None

    @classmethod
    def setUpClass(cls):
        if not namespaces_permitted():
            raise unittest.SkipTest("mount namespaces are not permitted here; the end-to-end "
                                    "runs need them to keep every name lookup on this machine")
        if ToolTestCase.workspace is None:
            ToolTestCase.workspace = Workspace()

    def serve(self, routes):
        self.workspace.service.reset(routes)

    def requests(self, path=None):
        return [r for r in self.workspace.service.requests if path is None or r.path == path]

    def run_tool(self, stdin=b"school\n", **kwargs):
        out, status, seconds = run_tool(self.workspace, stdin, **kwargs)
        self.assertEqual(status, 0, out)
        return out, seconds

    def assertConsole(self, out, outcome_pattern, **expected):
        """The whole console output as expected, with the outcome line matching a pattern."""
        parts = self.expected_console(outcome="\0", **expected).split("\0")
        self.assertRegex(out, "^" + re.escape(parts[0]) + outcome_pattern + re.escape(parts[1]) + "$")

    def expected_console(self, school="school", outcome=UPLOAD_OK, outbound=None, **block):
        local = outbound_ip() if outbound is None else outbound
        outbound_if = f"未知 ({local})" if local else ""
        return (BANNER + result_block(school, outbound_if, **block) + UPLOADING + outcome
                + EXIT_PROMPT)
