"""Load on the collector over loopback with wrk: GET /api/ip and POST /api/client_submit with a
typical agent record from one of 5,000 schools, on SQLite and on PostgreSQL, beside nginx
answering a static 200 over the same TLS set-up as the ceiling. wrk runs on the same cores,
so nginx has one worker and the collector one I/O thread (with its access log on, to a
file). Prints figures; asserts nothing.

    python3 bench/collector_bench.py BUILD_DIR [SECONDS]
"""

import json
import os
import re
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import certs  # noqa: E402

COLLECTOR_PORT, NGINX_PORT = 28010, 28011
CONNECTIONS, THREADS = 64, 2


def wait_for(port):
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1) as s:
                # A port in the ephemeral range can connect to itself while nothing listens,
                # and that connection's TIME-WAIT then keeps the service from binding it.
                if s.getsockname() != s.getpeername():
                    return
        except OSError:
            time.sleep(0.05)
    raise SystemExit(f"nothing listens on {port}")


def typical_record():
    with open(os.path.join(HERE, "..", "tests", "fixtures", "route_print.txt"), "rb") as f:
        routes = f.read().decode()
    return {"school": "北京市第一中学", "local_ip": "192.168.1.20", "public_ip": "203.0.113.50",
            "configured_dns": "192.168.1.1, 114.114.114.114",
            "interfaces_info": "Intel(R) Ethernet Connection I219-LM|192.168.1.20|192.168.1.1,114.114.114.114",
            "routes": routes, "outbound_if": "Intel(R) Ethernet Connection I219-LM (192.168.1.20)",
            "c4_result": "221.0.0.130 (联通)"}


def wrk(url, seconds, script=None, runs=3):
    """The median of `runs` runs by requests a second: this machine's figures vary from run to run."""
    results = sorted((wrk_once(url, seconds, script) for _ in range(runs)), key=lambda r: r[0])
    return results[len(results) // 2]


def wrk_once(url, seconds, script=None):
    argv = ["wrk", "-t", str(THREADS), "-c", str(CONNECTIONS), "-d", f"{seconds}s", "--latency", url]
    if script:
        argv[1:1] = ["-s", script]
    out = subprocess.run(argv, capture_output=True, text=True, check=True).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    p50 = re.search(r"50%\s+([\d.]+\w+)", out).group(1)
    p99 = re.search(r"99%\s+([\d.]+\w+)", out).group(1)
    errors = sum(int(n) for n in re.findall(r"(?:connect|read|write|timeout) (\d+)", out))
    non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    return rps, p50, p99, errors + (int(non2xx.group(1)) if non2xx else 0)


def main():
    build = os.path.abspath(sys.argv[1])
    seconds = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    work = tempfile.mkdtemp(prefix="netcheck-load-")
    ca = certs.make_ca(work, "ca")
    cert, key = certs.make_server_cert(work, "server", ca, ["localhost", "127.0.0.1"])
    # The typical record from one of a district's 5,000 schools, drawn at random for each
    # request: one school alone would measure how fast one school's summary row can change.
    post = os.path.join(work, "post.lua")
    template = json.dumps(dict(typical_record(), school="@@SCHOOL@@"), ensure_ascii=False)
    with open(post, "w") as f:
        f.write(f"local template = {json.dumps(template, ensure_ascii=False)}\n"
                'local headers = {["Content-Type"] = "application/json"}\n'
                "request = function()\n"
                '  local body = (template:gsub("@@SCHOOL@@", "第" .. math.random(0, 4999) .. "中学"))\n'
                '  return wrk.format("POST", "/api/client_submit", headers, body)\nend\n')

    with open(os.path.join(work, "nginx.conf"), "w") as f:
        f.write(f"""worker_processes 1; pid {work}/nginx.pid; error_log {work}/nginx.err;
events {{ worker_connections 1024; }}
http {{ access_log off; server {{ listen 127.0.0.1:{NGINX_PORT} ssl; ssl_certificate {cert};
  ssl_certificate_key {key}; location / {{ return 200 "ok"; }} }} }}
""")
    nginx = subprocess.Popen(["nginx", "-c", os.path.join(work, "nginx.conf"), "-p", work,
                              "-g", "daemon off;"])
    rows = []
    try:
        wait_for(NGINX_PORT)
        rows.append(("nginx static 200 (ceiling)",) + wrk(f"https://127.0.0.1:{NGINX_PORT}/", seconds))
        databases = [("SQLite", f"sqlite:{work}/reports.db")]
        if os.environ.get("NETCHECK_TEST_POSTGRES_URL"):
            databases.append(("PostgreSQL", os.environ["NETCHECK_TEST_POSTGRES_URL"]))
        for name, url in databases:
            # The access log on, to a file, as a service writes it.
            access_log = open(os.path.join(work, f"access-{name}.log"), "w")
            collector = subprocess.Popen([os.path.join(build, "netcheck-collector"), "--listen",
                                          f"127.0.0.1:{COLLECTOR_PORT}", "--tls-cert", cert,
                                          "--tls-key", key, "--database", url,
                                          "--unlimited-clients", "127.0.0.1", "--io-threads",
                                          "1"],
                                         stdout=access_log, stderr=subprocess.DEVNULL)
            access_log.close()
            try:
                wait_for(COLLECTOR_PORT)
                base = f"https://127.0.0.1:{COLLECTOR_PORT}"
                rows.append((f"GET /api/ip ({name})",) + wrk(base + "/api/ip", seconds))
                rows.append((f"POST /api/client_submit ({name})",) +
                            wrk(base + "/api/client_submit", seconds, post))
            finally:
                collector.terminate()
                collector.wait()
    finally:
        nginx.terminate()
        nginx.wait()

    print(f"{CONNECTIONS} connections, {THREADS} wrk threads, median of 3 runs of {seconds} s, over TLS on loopback; "
          "nginx with one worker and the collector with one I/O thread, so each has a core beside wrk")
    print(f"{'':38} {'req/s':>10} {'p50':>9} {'p99':>9} {'errors':>7}")
    for name, rps, p50, p99, errors in rows:
        print(f"{name:38} {rps:10.0f} {p50:>9} {p99:>9} {errors:7d}")
    ceiling = rows[0][1]
    print("GET /api/ip beside nginx: " + ", ".join(
        f"{rps / ceiling:.2f}x ({name.split('(')[1].rstrip(')')})"
        for name, rps, *_ in rows if name.startswith("GET /api/ip")))


if __name__ == "__main__":
    main()
