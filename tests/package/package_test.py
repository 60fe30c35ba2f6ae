#!/usr/bin/env python3
"""The collector's Debian package on this machine: its files, lintian, an install with the
dependencies it declares already present, a run of the service from the installed unit's own
command line, then remove and purge.

There is no systemd here, so the run does what systemd would: the unit's EnvironmentFile and
ExecStart are read, the credentials it loads are put in a CREDENTIALS_DIRECTORY, its
StateDirectory is made, the variables are substituted as systemd substitutes them, and the
service runs as an unprivileged user. The listening address comes from an environment file of
the test's own with the conffile's variable, since the installed default listens on port 443.

Takes the package from NETCHECK_DEB, else builds it with scripts/make-deb, which packs the
collector NETCHECK_DEB_BINARY names (CTest names the one its build made). Needs root and dpkg;
exits 77 (skipped) without them. Whatever it installed or made is taken away at the end.
"""

import json
import os
import re
import shlex
import shutil
import signal
import socket
import sqlite3
import ssl
import subprocess
import sys
import tempfile
import time
import http.client
from pathlib import Path

PACKAGE = "netcheck-collector"
ROOT = Path(__file__).resolve().parents[2]
SKIPPED = 77
UNIT = Path("/lib/systemd/system/netcheck-collector.service")
CONFFILE = Path("/etc/default/netcheck-collector")
BINARY = Path("/usr/bin/netcheck-collector")
ALERTS = Path("/usr/share/netcheck-collector/alerts.yml")
# Where systemd puts the unit's StateDirectory= as the service sees it.
STATE_DIRECTORY = Path("/var/lib/netcheck-collector")
DSH_STATE = Path("/var/lib/systemd/deb-systemd-helper-enabled/netcheck-collector.service.dsh-also")

EXPECTED_FILES = {
    "./": "drwxr-xr-x",
    "./etc/": "drwxr-xr-x",
    "./etc/default/": "drwxr-xr-x",
    "./etc/default/netcheck-collector": "-rw-r--r--",
    "./etc/netcheck-collector/": "drwxr-xr-x",
    "./lib/": "drwxr-xr-x",
    "./lib/systemd/": "drwxr-xr-x",
    "./lib/systemd/system/": "drwxr-xr-x",
    "./lib/systemd/system/netcheck-collector.service": "-rw-r--r--",
    "./usr/": "drwxr-xr-x",
    "./usr/bin/": "drwxr-xr-x",
    "./usr/bin/netcheck-collector": "-rwxr-xr-x",
    "./usr/share/": "drwxr-xr-x",
    "./usr/share/doc/": "drwxr-xr-x",
    "./usr/share/doc/netcheck-collector/": "drwxr-xr-x",
    "./usr/share/doc/netcheck-collector/changelog.Debian.gz": "-rw-r--r--",
    "./usr/share/doc/netcheck-collector/copyright": "-rw-r--r--",
    "./usr/share/man/": "drwxr-xr-x",
    "./usr/share/man/man1/": "drwxr-xr-x",
    "./usr/share/man/man1/netcheck-collector.1.gz": "-rw-r--r--",
    "./usr/share/lintian/": "drwxr-xr-x",
    "./usr/share/lintian/overrides/": "drwxr-xr-x",
    "./usr/share/lintian/overrides/netcheck-collector": "-rw-r--r--",
    "./usr/share/netcheck-collector/": "drwxr-xr-x",
    "./usr/share/netcheck-collector/alerts.yml": "-rw-r--r--",
}

RECORD_FIELDS = ("school", "local_ip", "public_ip", "configured_dns", "interfaces_info",
                 "routes", "outbound_if", "c4_result")


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def run(*args, **kwargs):
    return subprocess.run(args, capture_output=True, text=True, **kwargs)


def status():
    """dpkg's status of the package: 'install ok installed', 'deinstall ok config-files', or
    '' when dpkg knows nothing of it."""
    result = run("dpkg-query", "-W", "-f=${Status}", PACKAGE)
    return result.stdout.strip() if result.returncode == 0 else ""


def unit_settings(text):
    """The [Service] settings of a unit file: each key with its values in order, continuation
    lines joined as systemd joins them."""
    settings = {}
    section = None
    pending = ""
    for raw in text.splitlines():
        line = pending + raw.strip() if pending else raw.strip()
        pending = ""
        if line.endswith("\\"):
            pending = line[:-1] + " "
            continue
        if not line or line[0] in "#;":
            continue
        if line.startswith("["):
            section = line
            continue
        if section == "[Service]" and "=" in line:
            key, value = line.split("=", 1)
            settings.setdefault(key.strip(), []).append(value.strip())
    return settings


def environment_file(text):
    """The assignments of an EnvironmentFile: quotes taken off, comments and blank lines passed
    over."""
    values = {}
    for line in text.splitlines():
        line = line.strip()
        if not line or line[0] in "#;" or "=" not in line:
            continue
        key, value = line.split("=", 1)
        words = shlex.split(value, comments=False, posix=True)
        values[key.strip()] = " ".join(words)
    return values


def expand_command(exec_start, environment):
    """ExecStart's words as systemd makes them: "$NAME" alone is the variable's value split at
    white space (nothing when empty), "${NAME}" is its value within the word."""
    words = shlex.split(exec_start)
    argv = []
    for word in words:
        whole = re.fullmatch(r"\$([A-Za-z_][A-Za-z0-9_]*)", word)
        if whole:
            argv.extend(environment.get(whole.group(1), "").split())
            continue
        argv.append(re.sub(r"\$\{([A-Za-z_][A-Za-z0-9_]*)\}",
                           lambda m: environment.get(m.group(1), ""), word))
    return argv


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def make_credentials(directory, owner):
    """A self-signed certificate for 127.0.0.1, its key and a token, as systemd hands them to
    the service: owned by its user, readable by it alone."""
    cert, key, token = directory / "cert.pem", directory / "key.pem", directory / "token"
    made = run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
               "-nodes", "-days", "2", "-subj", "/CN=localhost", "-addext",
               "subjectAltName=IP:127.0.0.1,DNS:localhost", "-keyout", str(key), "-out", str(cert))
    check(made.returncode == 0, f"openssl could not make a certificate: {made.stderr}")
    token.write_text("t" * 8 + os.urandom(16).hex() + "\n")
    for f in (cert, key, token):
        os.chown(f, owner.pw_uid, owner.pw_gid)
        os.chmod(f, 0o600)
    os.chown(directory, owner.pw_uid, owner.pw_gid)
    os.chmod(directory, 0o500)
    return {"cert.pem": cert, "key.pem": key, "token": token}


def https(port, ca, method, path, body=None):
    context = ssl.create_default_context(cafile=str(ca))
    connection = http.client.HTTPSConnection("127.0.0.1", port, context=context, timeout=10)
    try:
        headers = {"Content-Type": "application/json"} if body is not None else {}
        connection.request(method, path, body=body, headers=headers)
        response = connection.getresponse()
        return response.status, response.read().decode("utf-8", "replace")
    finally:
        connection.close()


def wait_listening(process, port, log):
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise Failure(f"the service ended at its start ({process.returncode}): {log.read_text()}")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return
        except OSError:
            time.sleep(0.2)
    raise Failure(f"the service did not listen on port {port} within 20 s: {log.read_text()}")


def check_contents(deb):
    listing = run("dpkg-deb", "-c", str(deb))
    check(listing.returncode == 0, f"dpkg-deb -c failed: {listing.stderr}")
    files = {}
    for line in listing.stdout.splitlines():
        fields = line.split(None, 5)
        check(fields[1] == "root/root", f"not owned by root: {line}")
        files[fields[5]] = fields[0]
    check(files == EXPECTED_FILES,
          "the package's files are not the expected ones:\n"
          f"  missing: {sorted(set(EXPECTED_FILES) - set(files))}\n"
          f"  unexpected: {sorted(set(files) - set(EXPECTED_FILES))}\n"
          f"  other modes: {sorted(p for p in files if p in EXPECTED_FILES and files[p] != EXPECTED_FILES[p])}")
    control = run("dpkg-deb", "-f", str(deb), "Package", "Version", "Architecture", "Depends")
    print(control.stdout, end="")
    version = re.search(r"netcheck VERSION ([0-9.]+)", (ROOT / "CMakeLists.txt").read_text()).group(1)
    check(deb.name == f"{PACKAGE}_{version}_amd64.deb", f"{deb.name} is not named for version {version}")
    check(f"Version: {version}\n" in control.stdout, "the control file's version is not the project's")


def check_lintian(deb):
    result = run("lintian", "--fail-on", "error,warning", "--display-info", str(deb))
    print("lintian:", result.stdout.strip() or "(nothing)")
    check(result.returncode == 0, f"lintian reports errors or warnings:\n{result.stdout}{result.stderr}")


def check_dependencies():
    """Each shared library the installed binary needs comes from a package Depends names."""
    depends = run("dpkg-query", "-W", "-f=${Depends}", PACKAGE).stdout
    named = {d.split()[0] for d in depends.split(", ") if d}
    needed = re.findall(r"^\s*NEEDED\s+(\S+)", run("objdump", "-p", str(BINARY)).stdout, re.M)
    check(needed, "objdump found no NEEDED entries")
    for library in needed:
        found = run("dpkg", "-S", f"*/{library}")
        owners = {line.split(":")[0] for line in found.stdout.splitlines()}
        check(owners & named, f"{library} (from {sorted(owners)}) is not in Depends: {depends}")


def check_installed():
    check(status() == "install ok installed", f"dpkg says {status()!r}")
    check(os.access(BINARY, os.X_OK), f"{BINARY} is not there")
    check(UNIT.is_file() and CONFFILE.is_file(), "the unit or the defaults file is not there")
    check(Path("/etc/netcheck-collector").is_dir(), "/etc/netcheck-collector is not there")
    # The alert rules as the source has them, and as Prometheus's own checker reads them.
    check(ALERTS.read_bytes() == (ROOT / "packaging" / "alerts.yml").read_bytes(),
          f"{ALERTS} is not packaging/alerts.yml")
    if shutil.which("promtool"):
        checked = run("promtool", "check", "rules", str(ALERTS))
        check(checked.returncode == 0, f"promtool check rules {ALERTS}: {checked.stdout}{checked.stderr}")
    conffiles = run("dpkg-query", "-W", "-f=${Conffiles}", PACKAGE).stdout
    check(str(CONFFILE) in conffiles, f"{CONFFILE} is not a conffile: {conffiles!r}")
    # Every option the binary knows is written in the defaults file.
    help_text = run(str(BINARY), "--help").stdout
    options = set(re.findall(r"^\s+(--[a-z-]+)", help_text, re.M))
    check(len(options) > 10, f"--help lists no options: {help_text}")
    defaults = CONFFILE.read_text()
    absent = sorted(o for o in options if not re.search(re.escape(o) + r"(?![a-z-])", defaults))
    check(not absent, f"{CONFFILE} leaves out {absent}")
    check(environment_file(defaults).get("NETCHECK_COLLECTOR_OPTIONS", "").startswith("--listen "),
          f"{CONFFILE} sets no --listen")
    # Neither enabled nor started: nothing links the unit into a target.
    wants = list(Path("/etc/systemd/system").glob("*/netcheck-collector.service"))
    check(not wants, f"the install enabled the unit: {wants}")
    check(DSH_STATE.exists(), f"postinst recorded no state for deb-systemd-helper in {DSH_STATE}")


def run_service(work):
    settings = unit_settings(UNIT.read_text())
    source_settings = unit_settings((ROOT / "packaging/netcheck-collector.service").read_text())
    for key, values in source_settings.items():
        if key != "ExecStart":
            check(settings.get(key) == values, f"the installed unit's {key} is {settings.get(key)}, "
                                               f"not {values} as in packaging/")
    check(len(settings.get("ExecStart", [])) == 1, "the unit has not one ExecStart")
    check(settings.get("EnvironmentFile") == [str(CONFFILE)],
          f"EnvironmentFile is {settings.get('EnvironmentFile')}")
    credentials = dict(c.split(":", 1) for c in settings.get("LoadCredential", []))
    check(credentials == {n: f"/etc/netcheck-collector/{n}" for n in ("cert.pem", "key.pem", "token")},
          f"LoadCredential is {credentials}")
    check(settings.get("StateDirectory") == ["netcheck-collector"], "StateDirectory is not netcheck-collector")

    user = __import__("pwd").getpwnam("nobody")
    group = __import__("grp").getgrgid(user.pw_gid)
    work.chmod(0o755)
    credentials_dir = work / "credentials"
    credentials_dir.mkdir()
    files = make_credentials(credentials_dir, user)
    check(set(files) == set(credentials), "the test's credentials are not those the unit loads")
    STATE_DIRECTORY.mkdir(mode=0o700)
    os.chown(STATE_DIRECTORY, user.pw_uid, user.pw_gid)

    port = free_port()
    own_defaults = work / "defaults"
    own_defaults.write_text(f'NETCHECK_COLLECTOR_OPTIONS="--listen 127.0.0.1:{port}"\n')
    environment = {"CREDENTIALS_DIRECTORY": str(credentials_dir),
                   "STATE_DIRECTORY": str(STATE_DIRECTORY)}
    environment.update(environment_file(own_defaults.read_text()))
    argv = expand_command(settings["ExecStart"][0], environment)
    check(argv[0] == str(BINARY), f"ExecStart runs {argv[0]}")
    print("the unit's command line:", shlex.join(argv))

    log = work / "service.log"
    with open(log, "wb") as out:
        process = subprocess.Popen(argv, cwd="/", stdin=subprocess.DEVNULL, stdout=out, stderr=out,
                                   env={"PATH": "/usr/bin:/bin", **environment},
                                   user=user.pw_uid, group=group.gr_gid, extra_groups=[])
    try:
        wait_listening(process, port, log)
        code, body = https(port, files["cert.pem"], "GET", "/api/ip")
        check(code == 200 and json.loads(body) == {"ip": "127.0.0.1"}, f"GET /api/ip: {code} {body}")
        school = f"软件包测试学校 {os.getpid()}"
        record = {k: "" for k in RECORD_FIELDS}
        record.update(school=school, local_ip="192.0.2.10", public_ip="127.0.0.1",
                      c4_result="192.0.2.53 (电信)")
        code, body = https(port, files["cert.pem"], "POST", "/api/client_submit",
                           json.dumps(record, ensure_ascii=False).encode())
        check(code == 200, f"POST /api/client_submit: {code} {body}")
        process.send_signal(signal.SIGTERM)
        check(process.wait(timeout=20) == 0, f"the service ended with {process.returncode} on SIGTERM: "
                                             f"{log.read_text()}")
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    database = STATE_DIRECTORY / "reports.db"
    with sqlite3.connect(database) as db:
        rows = db.execute("SELECT client_address, carriers FROM reports WHERE school = ?",
                          (school,)).fetchall()
    check(len(rows) == 1 and rows[0][0] == "127.0.0.1", f"the stored report is {rows}")
    return database


def main():
    if sys.platform != "linux" or not shutil.which("dpkg"):
        print("skipped: the package test needs dpkg")
        return SKIPPED
    if os.geteuid() != 0:
        print("skipped: the package test installs the package, which needs root")
        return SKIPPED
    if status():
        print(f"skipped: {PACKAGE} is installed on this machine already ({status()}), "
              "and the test would replace it")
        return SKIPPED
    if STATE_DIRECTORY.exists() or Path("/var/lib/private/netcheck-collector").exists():
        print(f"skipped: {STATE_DIRECTORY} exists, a deployment's reports, which the test would use")
        return SKIPPED

    work = Path(tempfile.mkdtemp(prefix="netcheck-package-"))
    try:
        deb = os.environ.get("NETCHECK_DEB")
        if deb:
            deb = Path(deb).resolve()
        else:
            built = run(str(ROOT / "scripts/make-deb"), str(work / "dist"), cwd=ROOT)
            check(built.returncode == 0, f"scripts/make-deb failed:\n{built.stdout}{built.stderr}")
            deb = Path(built.stdout.strip().splitlines()[-1])
        print("package:", deb)
        check_contents(deb)
        check_lintian(deb)

        installed = run("dpkg", "-i", str(deb))
        check(installed.returncode == 0, f"dpkg -i failed (its dependencies must be installed "
                                         f"already):\n{installed.stdout}{installed.stderr}")
        check_installed()
        check_dependencies()
        database = run_service(work)

        removed = run("dpkg", "-r", PACKAGE)
        check(removed.returncode == 0, f"dpkg -r failed: {removed.stderr}")
        check(status() == "deinstall ok config-files", f"after remove dpkg says {status()!r}")
        check(not BINARY.exists() and not UNIT.exists() and not ALERTS.exists(),
              "remove left the binary, the unit or the alert rules")
        check(CONFFILE.is_file(), "remove took the conffile")
        check(database.is_file(), "remove took the database")

        purged = run("dpkg", "--purge", PACKAGE)
        check(purged.returncode == 0, f"dpkg --purge failed: {purged.stderr}")
        check(status() in ("", "unknown ok not-installed"), f"after purge dpkg says {status()!r}")
        check(not CONFFILE.exists(), "purge left the conffile")
        check(not DSH_STATE.exists(), f"purge left {DSH_STATE}")
        check(database.is_file(), "purge took the database")
        print("ok")
        return 0
    except Failure as failure:
        print(f"FAIL: {failure}")
        return 1
    finally:
        if status():
            run("dpkg", "--purge", PACKAGE)
        shutil.rmtree(STATE_DIRECTORY, ignore_errors=True)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
