"""The README's part for a district ("Running the service for a district"), run as written.

Its marked command blocks run in a folder of the test's own: the openssl commands make the
district's authority and the collector's certificate, the collector starts from its own
command line with them, and clients that trust that authority alone (curl with --cacert, and
Python's ssl) reach it by the name in the certificate (curl's --resolve, so no name is ever
looked up) and get the answers the README gives. The one change made to a command is its
port: the README's 8443 becomes this test's own. The README's lists are held against the
code and the build: the record's members against the report's keys, the answers' table
against the collector's answers, and each place a built program lands against the build.

A part is marked by an HTML comment, `<!-- operator-test: NAME -->`, just before its fenced
block or table. The commands that need Windows, systemd or the internet are not marked and
not run.
"""

import gzip
import json
import os
import re
import shutil
import socket
import ssl
import subprocess
import tempfile
import unittest
from pathlib import Path

from harness import SERVICE_HOST, SUBMIT, ToolTestCase, wait_for_port
from standin_service import Reply

ROOT = Path(__file__).resolve().parents[2]
README = ROOT / "README.md"
BINARY = Path(os.environ["NETCHECK_BINARY"])
BUILD = BINARY.parent
COLLECTOR = os.environ.get("NETCHECK_COLLECTOR_BINARY", "")
ON_WINDOWS = bool(os.environ.get("NETCHECK_EMULATOR"))
SANITIZED = bool(os.environ.get("NETCHECK_SANITIZED"))
# This test's ports: the README's collector, and one held to a tiny budget and disk.
PORT, LIMITED_PORT = 28051, 28052
README_PORT = "8443"
NAME = "collect.school-district.example"

MARKER = re.compile(r"^<!-- operator-test: ([a-z-]+) -->\n", re.M)


class Part:
    """A marked part: its fenced block's text, or its table's rows, and the prose before the
    marker and after the part, each as far as the part or heading next to it."""

    def __init__(self, name, body):
        self.name = name
        self.text = self.rows = None
        self.before = self.after = ""
        fence = re.match(r"```[a-z]*\n(.*?)\n```\n", body, re.S)
        if fence:
            self.text = fence.group(1)
            self.length = fence.end()
            return
        lines = []
        for line in body.splitlines():
            if not line.startswith("|"):
                break
            lines.append(line)
        if len(lines) < 3:
            raise AssertionError(f"the README's part {name} is neither a fenced block nor a table")
        self.rows = [table_cells(line) for line in lines[2:]]
        self.length = sum(len(line) + 1 for line in lines)

    def answer(self, where, verb):
        """The text in backticks after `verb` in the prose before or after the part."""
        found = re.search(verb + r" `([^`]*)`", self.before if where == "before" else self.after)
        if not found:
            raise AssertionError(f"the README says no answer ('{verb} `…`') {where} its part {self.name}")
        return found.group(1)


def table_cells(line):
    cells = re.split(r"(?<!\\)\|", line.strip())[1:-1]
    return [cell.strip().replace("\\|", "|") for cell in cells]


def unquoted(cell):
    return cell[1:-1] if cell.startswith("`") and cell.endswith("`") else cell


def read_parts():
    text = README.read_text(encoding="utf-8")
    section = re.search(r"^## Running the service for a district\n(.*?)(?=^## )", text, re.S | re.M)
    if not section:
        raise AssertionError('the README has no section "Running the service for a district"')
    text = section.group(1)
    markers = list(MARKER.finditer(text))
    parts, spans = {}, []
    for marker in markers:
        found = Part(marker.group(1), text[marker.end():])
        if found.name in parts:
            raise AssertionError(f"the README marks {found.name} twice")
        parts[found.name] = found
        spans.append((found, marker.start(), marker.end() + found.length))
    for i, (found, start, end) in enumerate(spans):
        before = text[spans[i - 1][2] if i else 0:start]
        after = text[end:spans[i + 1][1] if i + 1 < len(spans) else len(text)]
        found.before = re.split(r"^#+ ", before, flags=re.M)[-1]
        found.after = re.split(r"^#+ ", after, flags=re.M)[0]
    return parts


PARTS = read_parts()


def part(name):
    if name not in PARTS:
        raise AssertionError(f"the README marks no part {name}")
    return PARTS[name]


def report_keys():
    """The report's members in order, as common/text/report_keys.h gives them."""
    header = (ROOT / "common" / "text" / "report_keys.h").read_text()
    listed = re.search(r"reportKeys = \{(.*?)\};", header, re.S)
    return re.findall(r'"([a-z0-9_]+)"', listed.group(1))


def project_version():
    return re.search(r"project\(netcheck VERSION ([0-9.]+)",
                     (ROOT / "CMakeLists.txt").read_text()).group(1)


class RecordTextTest(unittest.TestCase):
    """The README's record: its members' table and its example, against the report's keys."""

    def test_the_members_are_the_reports_eight_in_order(self):
        keys = report_keys()
        self.assertEqual(len(keys), 8)
        self.assertEqual([unquoted(row[0]) for row in part("fields").rows], keys)
        pairs = json.loads(part("record").text, object_pairs_hook=lambda p: p)
        self.assertEqual([k for k, _ in pairs], keys)
        for key, value in pairs:
            with self.subTest(key):
                self.assertIsInstance(value, str)
                self.assertNotEqual(value, "")  # an example shows what each member holds


class OutputsTest(unittest.TestCase):
    """Each place the README's table says a built program or file lands."""

    package = None  # (its path, its file list, its unit's text), made once

    @classmethod
    def tearDownClass(cls):
        if cls.package:
            shutil.rmtree(Path(cls.package[0]).parent, ignore_errors=True)

    def made_package(self):
        """The package scripts/make-deb packs from this build's collector, as `make deb` does."""
        if ON_WINDOWS or not COLLECTOR:
            self.skipTest("the collector, and so its package, is built for Linux only")
        if SANITIZED:
            self.skipTest("the package is packed from the plain build's collector, not this one")
        for tool in ("dpkg-deb", "dpkg-shlibdeps", "strip"):
            if not shutil.which(tool):
                self.skipTest(f"{tool} is not installed (dpkg-dev, binutils)")
        if OutputsTest.package is None:
            out = tempfile.mkdtemp(prefix="netcheck-guide-deb-")
            made = subprocess.run([str(ROOT / "scripts" / "make-deb"), out], capture_output=True,
                                  text=True, env={**os.environ, "NETCHECK_DEB_BINARY": COLLECTOR},
                                  timeout=300)
            self.assertEqual(made.returncode, 0, made.stderr)
            deb = made.stdout.strip().splitlines()[-1]
            listing = subprocess.run(["dpkg-deb", "-c", deb], capture_output=True, text=True,
                                     check=True).stdout
            files = {line.split()[-1] for line in listing.splitlines()}
            unit = subprocess.run(
                f"dpkg-deb --fsys-tarfile '{deb}' | tar -xOf - ./lib/systemd/system/netcheck-collector.service",
                shell=True, capture_output=True, text=True, check=True).stdout
            OutputsTest.package = (deb, files, unit)
        return OutputsTest.package

    def check_build_folder(self, name):
        recipe = re.search(r"^build: .*?\n((?:\t.*\n)+)", (ROOT / "Makefile").read_text(), re.M)
        self.assertIn("-B build/release", recipe.group(1), "make build's folder")
        if ON_WINDOWS:
            self.skipTest("this is the Windows cross build, whose folder holds netcheck.exe")
        # make build is this CMake project in another folder: the program lands at its top.
        self.assertTrue((BUILD / name).is_file(), f"{name} at the top of {BUILD}")

    def check_dist(self, name):
        if not (ROOT / "dist" / "netcheck-x86_64.exe").exists():
            self.skipTest("make dist has not been run in this tree")
        path = ROOT / "dist" / name
        self.assertTrue(path.is_file(), path)
        if name.endswith(".exe"):
            sums = (ROOT / "dist" / "SHA256SUMS").read_text()
            self.assertRegex(sums, r"(?m)^[0-9a-f]{64}  " + re.escape(name) + "$")

    def check_deb(self, name):
        self.assertEqual(name, f"netcheck-collector_{project_version()}_amd64.deb")
        recipe = re.search(r"^deb: .*?\n((?:\t.*\n)+)", (ROOT / "Makefile").read_text(), re.M)
        self.assertRegex(recipe.group(1), r"scripts/make-deb\n", "make deb writes to make-deb's default")
        self.assertIn("out_dir=${1:-dist}", (ROOT / "scripts" / "make-deb").read_text())
        deb = self.made_package()[0]
        self.assertEqual(os.path.basename(deb), name)

    def check_installed(self, path):
        _, files, unit = self.made_package()
        if path.startswith("/var/lib/"):
            state, database = re.fullmatch(r"/var/lib/([^/]+)/([^/]+)", path).groups()
            self.assertIn(f"StateDirectory={state}\n", unit)
            self.assertIn("--database sqlite:${STATE_DIRECTORY}/" + database, unit)
        else:
            self.assertIn("." + path, files)

    def test_each_lands_where_the_table_says(self):
        rows = part("outputs").rows
        self.assertGreater(len(rows), 0)
        for what, made_by, where in rows:
            for path in re.findall(r"`([^`]+)`", where):
                with self.subTest(what=what, path=path):
                    if path.startswith("build/release/"):
                        self.assertEqual(made_by, "`make build`")
                        self.check_build_folder(path.split("/", 2)[2])
                    elif path.endswith(".deb"):
                        self.assertEqual(made_by, "`make deb`")
                        self.check_deb(path.removeprefix("dist/"))
                    elif path.startswith("dist/"):
                        self.assertEqual(made_by, "`make dist`")
                        self.check_dist(path.removeprefix("dist/"))
                    elif path.startswith(("/usr/", "/lib/", "/etc/", "/var/lib/")):
                        self.check_installed(path)
                    else:
                        self.fail(f"the README names a place this test does not know: {path}")

    def test_a_cmake_build_of_your_own(self):
        prose = part("outputs").after
        for name in ("netcheck", "netcheck-collector", "netcheck.exe"):
            self.assertIn(f"`{name}`", prose)
        if ON_WINDOWS:
            self.assertEqual(BINARY.name, "netcheck.exe")
            self.assertTrue(BINARY.is_file())
        else:  # netcheck.exe is checked in the Windows cross build's own run
            self.assertTrue((BUILD / "netcheck").is_file())
            if COLLECTOR:
                self.assertTrue((BUILD / "netcheck-collector").is_file())


class AgentTrustTest(ToolTestCase):
    """The tool itself, trusting the district's authority alone, uploads to a service that
    shows the certificate the README's commands make: verified by OpenSSL on Linux and by
    WinHTTP's chain verifier under Wine. The certificate names the service of this build
    (SERVICE_HOST), and the authority's constraint its domain: the two names are the only
    change made to the commands."""

    def test_the_readme_certificate_is_trusted_by_the_tool(self):
        folder = Path(tempfile.mkdtemp(prefix="netcheck-guide-agent-"))
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        domain = SERVICE_HOST.split(".", 1)[1]
        for name in ("district-ca", "collector-cert"):
            text = part(name).text.replace(NAME, SERVICE_HOST).replace(
                "DNS:school-district.example", f"DNS:{domain}")
            self.assertNotEqual(text, part(name).text, f"the names in {name}")
            done = subprocess.run(["bash", "-euo", "pipefail", "-c", text], cwd=folder,
                                  capture_output=True, text=True, timeout=120)
            self.assertEqual(done.returncode, 0, done.stderr)
        ca = str(folder / "district-ca.pem")
        self.workspace.restart_service((str(folder / "cert.pem"), str(folder / "key.pem")))
        self.addCleanup(self.workspace.restart_service)
        if ON_WINDOWS:
            self.workspace.trust_in_wine(ca)  # as certutil -addstore Root does on Windows
        self.serve({SUBMIT: Reply(200, b"OK")})
        out, _ = self.run_tool(env={"SSL_CERT_FILE": ca, "SSL_CERT_DIR": None})
        self.assertEqual(out, self.expected_console())
        self.assertEqual([r.path for r in self.requests(SUBMIT)], [SUBMIT])


def district_context(ca):
    """A client context that trusts the district's authority alone."""
    return ssl.create_default_context(cafile=ca)


def exchange(context, port, request, expect_close=False):
    """One request over TLS to 127.0.0.1:`port` by the README's name: the answer's status,
    headers (names in lower case) and body; with `expect_close`, checks that the collector
    then closes the connection."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as raw:
        with context.wrap_socket(raw, server_hostname=NAME) as tls:
            tls.sendall(request)
            data = b""
            while b"\r\n\r\n" not in data:
                chunk = tls.recv(65536)
                if not chunk:
                    raise AssertionError(f"the connection closed before an answer: {data!r}")
                data += chunk
            head, _, body = data.partition(b"\r\n\r\n")
            lines = head.decode().split("\r\n")
            status = int(lines[0].split()[1])
            headers = {}
            for line in lines[1:]:
                key, _, value = line.partition(":")
                headers[key.strip().lower()] = value.strip()
            length = int(headers.get("content-length", "0"))
            while len(body) < length:
                chunk = tls.recv(65536)
                if not chunk:
                    break
                body += chunk
            if expect_close:
                # An answer on a connection kept open would be followed by 15 s of silence.
                try:
                    rest = tls.recv(1)
                except (ssl.SSLZeroReturnError, ssl.SSLEOFError, ConnectionResetError):
                    rest = b""
                except socket.timeout:
                    raise AssertionError("the connection stayed open after the answer")
                if rest:
                    raise AssertionError(f"more than the answer came: {rest!r}")
            return status, headers, body.decode("utf-8")


def post(body, path="/api/client_submit", extra=b""):
    return (b"POST " + path.encode() + b" HTTP/1.1\r\nHost: " + NAME.encode() +
            b"\r\nContent-Type: application/json\r\nContent-Length: %d\r\n" % len(body) +
            extra + b"\r\n" + body)


@unittest.skipUnless(COLLECTOR, "the collector is built for Linux only")
class TryingItTest(unittest.TestCase):
    """The README's commands, from the district's authority to a report in the dashboard."""

    @classmethod
    def setUpClass(cls):
        cls.dir = Path(tempfile.mkdtemp(prefix="netcheck-guide-"))
        cls.processes = []
        try:
            bin_dir = cls.dir / "bin"
            bin_dir.mkdir()
            (bin_dir / "netcheck-collector").symlink_to(COLLECTOR)
            # An environment of its own: no proxy, no CA bundle and no curlrc of the machine's.
            cls.env = {"PATH": f"{bin_dir}:/usr/bin:/bin", "LANG": "C.UTF-8", "HOME": str(cls.dir)}
            cls.outputs = {name: cls.run_part(name) for name in ("district-ca", "collector-cert", "token")}
            (cls.dir / "record.json").write_text(part("record").text + "\n", encoding="utf-8")
            cls.collector = cls.start(["bash", "-c", "exec " + cls.command("try-collector")], PORT)
            cls.limited = cls.start(
                [COLLECTOR, "--listen", f"127.0.0.1:{LIMITED_PORT}", "--tls-cert", "cert.pem",
                 "--tls-key", "key.pem", "--database", "sqlite:limited.db",
                 "--submissions-per-client", "1", "--min-free-disk", "1000000G"], LIMITED_PORT)
            cls.context = district_context(str(cls.dir / "district-ca.pem"))
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        for process in cls.processes:
            process.terminate()
            process.wait(timeout=30)
        shutil.rmtree(cls.dir, ignore_errors=True)

    @classmethod
    def command(cls, name):
        text = part(name).text
        return text.replace(f":{README_PORT}", f":{PORT}") if README_PORT in text else text

    @classmethod
    def run_part(cls, name):
        done = subprocess.run(["bash", "-euo", "pipefail", "-c", cls.command(name)], cwd=cls.dir,
                              env=cls.env, capture_output=True, text=True, timeout=120)
        if done.returncode != 0:
            raise AssertionError(f"the README's {name} failed: {done.stderr}")
        return done.stdout

    @classmethod
    def start(cls, argv, port):
        process = subprocess.Popen(argv, cwd=cls.dir, env=cls.env, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.PIPE)
        cls.processes.append(process)
        if not wait_for_port(port):
            process.kill()
            raise AssertionError("the collector did not start: " + process.stderr.read().decode())
        return process

    def x509(self, path, *args):
        return subprocess.run(["openssl", "x509", "-in", str(self.dir / path), "-noout", *args],
                              capture_output=True, text=True, check=True).stdout

    def test_the_certificates_are_for_a_tls_server_and_its_authority(self):
        self.assertIn(part("collector-cert").answer("before", "it prints"),
                      self.outputs["collector-cert"])
        server = self.x509("cert.pem", "-text")
        wanted = ("CA:FALSE", "Digital Signature", "TLS Web Server Authentication", f"DNS:{NAME}",
                  "Public-Key: (2048 bit)", "sha256WithRSAEncryption")
        self.assertEqual([text for text in wanted if text not in server], [], "in cert.pem")
        authority = self.x509("district-ca.pem", "-text")
        wanted = ("CA:TRUE, pathlen:0", "Certificate Sign, CRL Sign", "Permitted:",
                  "DNS:school-district.example")
        self.assertEqual([text for text in wanted if text not in authority], [], "in district-ca.pem")
        # The copy for Windows is the same certificate, in DER.
        der = subprocess.run(["openssl", "x509", "-inform", "der", "-in", str(self.dir / "district-ca.cer"),
                              "-noout", "-fingerprint", "-sha256"], capture_output=True, text=True,
                             check=True).stdout
        self.assertEqual(der, self.x509("district-ca.pem", "-fingerprint", "-sha256"))

    def test_the_authority_signs_for_the_districts_domain_only(self):
        text = self.command("collector-cert").replace(NAME, "bank.example").replace(
            "key.pem", "other.key").replace("cert.pem", "other.pem").replace("collector.", "other.")
        done = subprocess.run(["bash", "-c", text], cwd=self.dir, env=self.env,
                              capture_output=True, text=True, timeout=120)
        self.assertNotEqual(done.returncode, 0)
        self.assertIn("permitted subtree violation", done.stdout + done.stderr)

    def test_only_the_authority_and_the_name_are_trusted(self):
        request = b"GET /api/ip HTTP/1.1\r\nHost: %s\r\n\r\n" % NAME.encode()
        self.assertEqual(exchange(self.context, PORT, request)[0], 200)
        with self.assertRaises(ssl.SSLCertVerificationError):
            exchange(ssl.create_default_context(), PORT, request)  # the machine's own store
        other = self.context.wrap_socket
        with socket.create_connection(("127.0.0.1", PORT), timeout=10) as raw:
            with self.assertRaises(ssl.SSLCertVerificationError):
                other(raw, server_hostname="localhost")
        curl = subprocess.run(["bash", "-c", self.command("try-ip").replace("--cacert district-ca.pem ", "")],
                              cwd=self.dir, env=self.env, capture_output=True, text=True, timeout=60)
        self.assertEqual(curl.returncode, 60, curl.stderr)  # curl: the peer's certificate is not trusted

    def test_the_token(self):
        token = (self.dir / "token").read_text().strip()
        self.assertRegex(token, r"^[0-9a-f]{64}$")
        self.assertEqual((self.dir / "token").stat().st_mode & 0o777, 0o600)

    def test_the_address_request(self):
        self.assertEqual(self.run_part("try-ip"), part("try-ip").answer("before", "answers"))
        status, headers, body = exchange(self.context, PORT,
                                         b"GET /api/ip HTTP/1.1\r\nHost: %s\r\n\r\n" % NAME.encode())
        self.assertEqual((status, headers["content-type"], body),
                         (200, "application/json", '{"ip":"127.0.0.1"}'))
        answers = {int(row[0]): unquoted(row[1]) for row in part("answers").rows}
        status, _, body = exchange(self.context, PORT,
                                   b"DELETE /api/ip HTTP/1.1\r\nHost: %s\r\n\r\n" % NAME.encode())
        self.assertEqual((status, body), (405, answers[405]))

    def test_the_record_is_stored_as_sent(self):
        stored = part("answers").rows[0]
        self.assertEqual(stored[0], "200")
        said = part("try-submit").answer("before", "is answered")
        self.assertEqual(said, unquoted(stored[1]))
        self.assertEqual(self.run_part("try-submit"), said)
        record = json.loads(part("record").text)
        schools = json.loads(self.run_part("try-dashboard"))["schools"]
        row = next(s for s in schools if s["school"] == record["school"])
        for key in ("local_ip", "public_ip", "configured_dns", "outbound_if", "c4_result"):
            self.assertEqual(row[key], record[key], key)
        self.assertEqual(row["probe_labels"], ["联通"])

    def test_each_answer_as_the_table_gives_it(self):
        record = (self.dir / "record.json").read_bytes()
        host = b"Host: " + NAME.encode() + b"\r\n"

        limited = []

        def on_limited(index):
            # One report a minute, twice that at once: the first two spend the budget (and
            # meet a disk that is never free enough), the third is past it.
            if not limited:
                limited.extend(exchange(self.context, LIMITED_PORT, post(record)) for _ in range(3))
                self.assertRegex(limited[2][1].get("retry-after", ""), r"^[1-9][0-9]*$")
            return limited[index]

        # Each row's request: the same bytes any client could send.
        cases = {
            (200, "OK"): lambda: exchange(self.context, PORT, post(record)),
            (400, "报告格式无效，无法接收。"): lambda: exchange(self.context, PORT, post(b'{"school":"x"}')),
            (400, "请求无效。"): lambda: exchange(
                self.context, PORT, b"GET /api/ip HTTP/1.1\r\n" + host + host + b"\r\n", True),
            (405, "不支持此请求方式。"): lambda: exchange(
                self.context, PORT, b"GET /api/client_submit HTTP/1.1\r\n" + host + b"\r\n"),
            # The header alone: the answer comes before a byte of the body is sent.
            (413, "报告过大，无法接收。"): lambda: exchange(
                self.context, PORT, b"POST /api/client_submit HTTP/1.1\r\n" + host +
                b"Content-Length: %d\r\n\r\n" % (1024 * 1024 + 1), True),
            (415, "不接受压缩的请求内容。"): lambda: exchange(
                self.context, PORT, post(gzip.compress(record), extra=b"Content-Encoding: gzip\r\n"), True),
            (429, "上报过于频繁，请稍后再试。"): lambda: on_limited(2),
            (431, "请求头过大。"): lambda: [
                exchange(self.context, PORT, post(record, extra=b"X-Pad: " + b"a" * 17000 + b"\r\n"), True),
                exchange(self.context, PORT, post(record, extra=b"".join(
                    b"X-Field-%d: 1\r\n" % i for i in range(100))), True)],
            (503, "服务器暂时无法保存报告，请稍后再试。"): lambda: [on_limited(0), on_limited(1)],
        }
        rows = [(int(row[0]), unquoted(row[1])) for row in part("answers").rows]
        self.assertEqual(sorted(rows), sorted(cases), "the table's rows and this test's cases")
        for status, body in rows:
            with self.subTest(status=status, body=body):
                got = cases[(status, body)]()
                for answer in got if isinstance(got, list) else [got]:
                    self.assertEqual((answer[0], answer[2]), (status, body))
                    self.assertEqual(answer[1]["content-type"], "text/plain; charset=utf-8")


if __name__ == "__main__":
    unittest.main()
