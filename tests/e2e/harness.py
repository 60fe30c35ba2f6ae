"""Runs the built tool the way a person would, with nothing leaving this machine.

Every run happens in a private mount namespace whose /etc/hosts and /etc/nsswitch.conf are
the test's own ("hosts: files"), so no name the tool looks up ever reaches a DNS server. A
stand-in powershell first on PATH answers the adapter query and the route listing with the
test's bytes.
"""

import base64
import ipaddress
import json
import os
import re
import shutil
import socket
import subprocess
import tempfile
import time
import unittest
import urllib.parse
from dataclasses import dataclass, field

import certs
from standin_service import Reply, StandinService

BINARY = os.environ["NETCHECK_BINARY"]
STANDIN_DIR = os.environ["NETCHECK_STANDIN_DIR"]
EMULATOR = os.environ.get("NETCHECK_EMULATOR", "")  # wine, for the Windows build
TRUST_HELPER = os.environ.get("NETCHECK_TRUST_HELPER", "")
ON_WINDOWS = bool(EMULATOR)
SERVER_URL = os.environ["NETCHECK_SERVER_URL"]
PROBE_DOMAIN = os.environ["NETCHECK_PROBE_DOMAIN"]
PORT = urllib.parse.urlsplit(SERVER_URL).port
SERVICE_HOST = urllib.parse.urlsplit(SERVER_URL).hostname  # a name, so that proxies apply
SUBMIT = "/api/client_submit"
PUBLIC_IP = "/api/ip"
SUBMIT_URL = SERVER_URL.rstrip("/") + SUBMIT
FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures")

BANNER = ("=====================================\n"
          "    网络环境连通性与 DNS 自检工具\n"
          "=====================================\n"
          "请输入您的学校名称 (按回车确认): "
          "正在收集网络信息，请稍候...\n")
UPLOADING = "正在上报至服务器...\n"
UPLOAD_OK = "上报成功！感谢您的配合。\n"
EXIT_PROMPT = "按回车键退出...\n"
NO_ROUTES = "无法获取路由表"
CARRIERS = {"112.0.0.139": "移动", "218.0.0.189": "电信", "221.0.0.130": "联通",
            "166.111.0.61": "教育网"}


def native_path(path):
    """A path as the tool sees it: under Wine, this machine's files are on drive Z:."""
    return "Z:" + path.replace("/", "\\") if ON_WINDOWS else path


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


def has_ipv4_form(text):
    try:
        address = ipaddress.ip_address(text)
    except ValueError:
        return False
    return address.version == 4 or address.ipv4_mapped is not None


@dataclass
class Adapter:
    name: str
    addresses: list
    dns: list = None  # None: the query says null

    def ipv4(self):
        return [a for a in self.addresses if has_ipv4_form(a)]


def default_adapters():
    return [Adapter("Intel(R) Ethernet Connection I219-LM", [outbound_ip(), "fe80::5d1c:9a3e"],
                    ["192.168.1.1", "114.114.114.114"]),
            Adapter("VMware Virtual Ethernet Adapter for VMnet8", ["192.168.157.1"], None),
            Adapter("Wi-Fi Direct Virtual Adapter", ["fe80::1"], ["fec0:0:0:ffff::1"])]


def powershell_json(adapters):
    """The adapter list as Windows PowerShell's ConvertTo-Json writes it: CR LF, odd spacing."""
    items = [{"Description": a.name, "IPAddress": a.addresses, "DNSServerSearchOrder": a.dns}
             for a in adapters]
    text = json.dumps(items if len(items) != 1 else items[0], indent=4, ensure_ascii=False)
    return text.replace('": ', '":  ').replace("\n", "\r\n").encode() + b"\r\n"


def read_fixture(name):
    with open(os.path.join(FIXTURES, name), "rb") as f:
        return f.read()


@dataclass
class Scenario:
    """What the machine and the service look like to one run of the tool."""
    adapters: list = field(default_factory=default_adapters)
    wmi_output: bytes = None   # what the adapter query prints; None: made from `adapters`
    wmi_fails: bool = False
    routes: bytes = field(default_factory=lambda: read_fixture("route_print.txt"))  # None: fails
    public_ip: str = "203.0.113.50"  # what GET /api/ip answers with, unless a test serves it
    probe: list = field(default_factory=lambda: ["221.0.0.130"])  # hosts entries of the probe name
    no_powershell: bool = False
    service_address: str = "127.0.0.1"  # where the hosts file sends the service's name
    system_answers: bool = False  # without powershell, the system's own sources give the
                                  # adapters (`adapters`) and the routes (`routes`)


class Workspace:
    """Certificates, the private hosts file and the stand-in service, shared by the tests."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="netcheck-e2e-")
        self.ca = certs.make_ca(self.dir, "ca")
        self.other_ca = certs.make_ca(self.dir, "other-ca")
        hosts = ["localhost", SERVICE_HOST, "127.0.0.1"]
        self.server_cert = certs.make_server_cert(self.dir, "server", self.ca, hosts)
        self.untrusted_cert = certs.make_server_cert(self.dir, "untrusted", self.other_ca, hosts)
        self.nsswitch = self.path("nsswitch.conf")
        with open(self.nsswitch, "w") as f:
            f.write("hosts: files\n")
        self.hosts = self.path("hosts")
        self.empty_bin = self.path("empty-bin")
        os.mkdir(self.empty_bin)
        if ON_WINDOWS:
            self._prepare_wine_prefix()
        self.service = StandinService(PORT, *self.server_cert)

    def _prepare_wine_prefix(self):
        """Puts the test CA into the Wine prefix's trust store, where the tool looks, and
        removes Wine's own powershell stub (it prints nothing and succeeds), so that a run
        without the stand-in finds no powershell at all, as on a machine without one."""
        with open(self.ca[0]) as f:
            pem = f.read()
        der = base64.b64decode("".join(line for line in pem.splitlines() if "-----" not in line))
        with open(self.path("ca.der"), "wb") as f:
            f.write(der)
        subprocess.run([EMULATOR, TRUST_HELPER, native_path(self.path("ca.der"))], check=True,
                       env={**os.environ, "WINEDEBUG": "-all"}, capture_output=True)
        windows = os.path.join(os.environ["WINEPREFIX"], "drive_c", "windows")
        for folder, _, files in os.walk(windows):
            for name in files:
                if name.lower() == "powershell.exe":
                    os.remove(os.path.join(folder, name))

    def path(self, name):
        return os.path.join(self.dir, name)

    def prepare(self, scenario):
        """Writes the hosts file and the stand-in's answers; returns the tool's environment."""
        lines = ["127.0.0.1 localhost", f"{scenario.service_address} {SERVICE_HOST}"]
        lines += [f"{address} {PROBE_DOMAIN}" for address in scenario.probe]
        with open(self.hosts, "w") as f:
            f.write("\n".join(lines) + "\n")
        bin_dir = self.empty_bin if scenario.no_powershell else STANDIN_DIR
        env = {"PATH": f"{bin_dir}:/usr/bin:/bin", "LANG": "C.UTF-8", "SSL_CERT_FILE": self.ca[0],
               "NETCHECK_STANDIN_LOG": native_path(self.path("standin.log"))}
        if ON_WINDOWS:
            # Wine builds the Windows PATH itself; WINEPATH puts the stand-in first on it.
            # TMPDIR too: Wine keeps the prefix's server below it, where stop_wineserver and the
            # trust helper, run with this process's environment, look for it.
            env.update({"WINEPATH": native_path(bin_dir), "WINEPREFIX": os.environ["WINEPREFIX"],
                        "WINEDEBUG": "-all", "HOME": os.environ.get("HOME", "/root"),
                        "TMPDIR": tempfile.gettempdir()})
        if os.path.exists(self.path("standin.log")):
            os.remove(self.path("standin.log"))
        if not scenario.wmi_fails:
            wmi = scenario.wmi_output
            env["NETCHECK_STANDIN_WMI"] = self._write("wmi.json", powershell_json(scenario.adapters)
                                                      if wmi is None else wmi)
        if scenario.routes is not None:
            env["NETCHECK_STANDIN_ROUTES"] = self._write("routes.txt", scenario.routes)
        return env

    def standin_calls(self):
        try:
            with open(self.path("standin.log")) as f:
                return f.read().split()
        except FileNotFoundError:
            return []

    def _write(self, name, data):
        with open(self.path(name), "wb") as f:
            f.write(data)
        return native_path(self.path(name))

    def restart_service(self, cert=None):
        self.service.close()
        self.service = StandinService(PORT, *(cert or self.server_cert))

    def close(self):
        self.service.close()
        shutil.rmtree(self.dir, ignore_errors=True)


def wait_for_port(port, seconds=10):
    """Whether something accepts TCP connections on 127.0.0.1:`port` within `seconds`."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


def stop_wineserver():
    """Ends the Wine prefix's server process, so that the next run starts one of its own."""
    subprocess.run(["wineserver", "-k"], env={**os.environ, "WINEDEBUG": "-all"}, capture_output=True)
    subprocess.run(["wineserver", "-w"], env={**os.environ, "WINEDEBUG": "-all"}, capture_output=True)


def in_private_hosts(workspace, argv, netns=None):
    wrapped = ["unshare", "-m", "--", "sh", "-c",
               'mount --bind "$1" /etc/hosts && mount --bind "$2" /etc/nsswitch.conf && '
               'shift 2 && exec "$@"', "sh", workspace.hosts, workspace.nsswitch, *argv]
    return (["ip", "netns", "exec", netns] if netns else []) + wrapped


def system_resolver_order(workspace, name):
    """The address texts the system resolver gives for `name` inside the tool's namespace."""
    script = ("import socket,sys\n"
              "for *_, a in socket.getaddrinfo(sys.argv[1], None, type=socket.SOCK_STREAM):\n"
              "    print(a[0])\n")
    done = subprocess.run(in_private_hosts(workspace, ["python3", "-c", script, name]),
                          capture_output=True, text=True, check=True)
    texts = []
    for text in done.stdout.split():
        address = ipaddress.ip_address(text)
        texts.append(str(address.ipv4_mapped or address) if address.version == 6 else str(address))
    return texts


class ToolTestCase(unittest.TestCase):
    workspace = None

    @classmethod
    def setUpClass(cls):
        if not namespaces_permitted():
            raise unittest.SkipTest("mount namespaces are not permitted here; the end-to-end "
                                    "runs need them to keep every name lookup on this machine")
        if ToolTestCase.workspace is None:
            ToolTestCase.workspace = Workspace()

    def setUp(self):
        self.scenario = Scenario()
        self.serve({})

    def serve(self, routes, close_each=False):
        """The service's answers; GET /api/ip answers with the scenario's address unless given.
        With `close_each`, every answer closes its connection, so no request can ride on a
        connection (or a proxy tunnel) that an earlier one opened."""
        routes = dict(routes)
        routes.setdefault(PUBLIC_IP, lambda handler: Reply(
            200, json.dumps({"ip": self.scenario.public_ip}).encode()))
        self.workspace.service.reset(routes, close_each)

    def requests(self, path=None):
        return [r for r in self.workspace.service.requests if path is None or r.path == path]

    def command(self, netns=None):
        return in_private_hosts(self.workspace, [EMULATOR, BINARY] if EMULATOR else [BINARY], netns)

    def run_tool(self, stdin=b"school\n", env=None, timeout=60, netns=None, measure=False):
        """Runs the tool to its end; returns (stdout text, seconds taken). With `measure`, the
        tool's peak memory as the kernel counts it (VmHWM: resident; RssAnon, polled: private)
        is kept in `self.peak_kib`, a dict of the two in KiB."""
        full_env = self.workspace.prepare(self.scenario)
        full_env.update(env or {})
        full_env = {k: v for k, v in full_env.items() if v is not None}
        started = time.monotonic()
        if not measure:
            done = subprocess.run(self.command(netns), input=stdin, capture_output=True,
                                  env=full_env, timeout=timeout)
            stdout, stderr, returncode = done.stdout, done.stderr, done.returncode
        else:
            stdout, stderr, returncode = self._run_measured(stdin, full_env, timeout, netns)
        out = stdout.decode("utf-8", "surrogateescape")
        self.assertEqual(returncode, 0, out + stderr.decode(errors="replace"))
        return out, time.monotonic() - started

    def _run_measured(self, stdin, env, timeout, netns):
        # unshare, sh and wine each exec the next, so the process started is the tool's own.
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            process = subprocess.Popen(self.command(netns), stdin=subprocess.PIPE, stdout=out,
                                       stderr=err, env=env)
            process.stdin.write(stdin)
            process.stdin.close()
            peak = {"VmHWM": 0, "RssAnon": 0}
            deadline = time.monotonic() + timeout
            while process.poll() is None:
                if time.monotonic() > deadline:
                    process.kill()
                    process.wait()
                    self.peak_kib = peak
                    self.fail(f"the tool did not end within {timeout} s; its peak so far: {peak} KiB")
                try:
                    with open(f"/proc/{process.pid}/status") as f:
                        for line in f:
                            name, _, value = line.partition(":")
                            if name in peak:
                                peak[name] = max(peak[name], int(value.split()[0]))
                except (OSError, ValueError):
                    pass
                time.sleep(0.01)
            self.peak_kib = peak
            out.seek(0)
            err.seek(0)
            return out.read(), err.read(), process.returncode

    # What the tool should print and send for the current scenario.

    def expected_c4(self):
        if not self.scenario.probe:
            return f"解析失败: lookup {PROBE_DOMAIN}: no such host"
        return ", ".join(f"{a} ({CARRIERS.get(a, '未知')})"
                         for a in system_resolver_order(self.workspace, PROBE_DOMAIN))

    def expected_adapters(self):
        s = self.scenario
        if s.system_answers:
            return [a for a in s.adapters if a.ipv4()]
        return [] if s.wmi_fails or s.no_powershell or s.wmi_output is not None else \
            [a for a in s.adapters if a.ipv4()]

    def expected_outbound_if(self, outbound):
        if not outbound:
            return ""
        names = [a.name for a in self.expected_adapters() if outbound in a.ipv4()]
        return f"{names[-1] if names else '未知'} ({outbound})"

    def expected_console(self, school="school", outcome=UPLOAD_OK, outbound=None, public_ip=None):
        outbound = outbound_ip() if outbound is None else outbound
        public_ip = self.scenario.public_ip if public_ip is None else public_ip
        adapters = "".join(f"  > {a.name}\n    IP:  {', '.join(a.ipv4())}\n"
                           f"    DNS: {', '.join(a.dns or [])}\n" for a in self.expected_adapters())
        return (BANNER + f"\n[结果]\n- 学校名称:\t {school}\n"
                f"- 出网网卡:\t {self.expected_outbound_if(outbound)}\n"
                f"- 公网 IP:\t {public_ip}\n- 域名解析拨测:\t {self.expected_c4()}\n"
                f"- 所有网卡信息:\n{adapters}\n" + UPLOADING + outcome + EXIT_PROMPT)

    def expected_record(self, school="school", outbound=None, public_ip=None):
        outbound = outbound_ip() if outbound is None else outbound
        adapters = self.expected_adapters()
        dns = []
        for a in adapters:
            dns += [d for d in (a.dns or []) if d and d not in dns]
        routes = self.scenario.routes
        return record_json(
            school=school, local_ip=outbound,
            public_ip=self.scenario.public_ip if public_ip is None else public_ip,
            configured_dns=", ".join(dns),
            interfaces_info=";".join(f"{a.name}|{','.join(a.ipv4())}|{','.join(a.dns or [])}"
                                     for a in adapters),
            routes=NO_ROUTES if routes is None or (self.scenario.no_powershell and
                                                   not self.scenario.system_answers)
            else routes.decode(),
            outbound_if=self.expected_outbound_if(outbound), c4_result=self.expected_c4())

    def assertConsole(self, out, outcome_pattern, **expected):
        """The whole console output as expected, with the outcome line matching a pattern."""
        parts = self.expected_console(outcome="\0", **expected).split("\0")
        self.assertRegex(out, "^" + re.escape(parts[0]) + outcome_pattern + re.escape(parts[1]) + "$")
