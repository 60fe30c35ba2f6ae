"""Debian's squid as a school's proxy on loopback: a CONNECT tunnel, or with `bump` a proxy
that opens the TLS inside the tunnel with a CA of its own and speaks to the service itself.

It resolves names from a hosts file of its own, takes clients from loopback only, and caches
nothing, so it reaches nothing beyond this machine's loopback."""

import os
import pwd
import shutil
import signal
import socket
import subprocess
import tempfile
import time

import certs

SQUID = shutil.which("squid") or "/usr/sbin/squid"
CERTGEN = "/usr/lib/squid/security_file_certgen"


def available():
    return os.geteuid() == 0 and os.path.exists(SQUID)


class Squid:
    def __init__(self, hosts, service_ca, bump=False):
        """`hosts`: (address, name) pairs it resolves; `service_ca`: the CA it trusts for the
        service when it bumps."""
        self.dir = tempfile.mkdtemp(prefix="netcheck-squid-")
        self.bump_ca = certs.make_ca(self.dir, "bump-ca") if bump else None
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            self.port = s.getsockname()[1]
        with open(self.path("hosts"), "w") as f:
            f.writelines(f"{address} {name}\n" for address, name in hosts)
        port_line = f"http_port 127.0.0.1:{self.port}"
        lines = []
        if bump:
            with open(self.path("bump.pem"), "w") as out:
                for part in self.bump_ca:
                    with open(part) as f:
                        out.write(f.read())
            subprocess.run([CERTGEN, "-c", "-s", self.path("certs"), "-M", "4MB"], check=True,
                           capture_output=True)
            port_line += (f" ssl-bump tls-cert={self.path('bump.pem')}"
                          " generate-host-certificates=on dynamic_cert_mem_cache_size=4MB")
            lines += [f"sslcrtd_program {CERTGEN} -s {self.path('certs')} -M 4MB",
                      "sslcrtd_children 2 startup=1 idle=1",
                      "acl step1 at_step SslBump1", "ssl_bump peek step1", "ssl_bump bump all",
                      f"tls_outgoing_options cafile={service_ca}"]
        lines = [port_line, *lines,
                 "acl loopback src 127.0.0.1/32 ::1", "http_access allow loopback",
                 "http_access deny all",
                 f"hosts_file {self.path('hosts')}", "dns_nameservers 127.0.0.1",
                 "cache deny all", "cache_mem 8 MB", "pinger_enable off",
                 "shutdown_lifetime 0 seconds", "cache_effective_user proxy",
                 "visible_hostname netcheck-test-proxy",
                 f"pid_filename {self.path('squid.pid')}",
                 f"access_log stdio:{self.path('access.log')}",
                 f"cache_log {self.path('cache.log')}", f"coredump_dir {self.dir}"]
        with open(self.path("squid.conf"), "w") as f:
            f.write("\n".join(lines) + "\n")
        proxy = pwd.getpwnam("proxy")
        for folder, dirs, files in os.walk(self.dir):
            for name in [*dirs, *files]:
                os.chown(os.path.join(folder, name), proxy.pw_uid, proxy.pw_gid)
        os.chown(self.dir, proxy.pw_uid, proxy.pw_gid)
        self.process = subprocess.Popen([SQUID, "-N", "-f", self.path("squid.conf")],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self._wait_until_listening()

    def path(self, name):
        return os.path.join(self.dir, name)

    def _wait_until_listening(self, seconds=30):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise RuntimeError(f"squid ended at its start: {self.log()}")
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError(f"squid did not listen within {seconds} s: {self.log()}")

    def log(self):
        try:
            with open(self.path("cache.log"), errors="replace") as f:
                return f.read()[-2000:]
        except OSError:
            return ""

    def close(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        shutil.rmtree(self.dir, ignore_errors=True)
