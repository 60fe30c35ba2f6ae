"""End-to-end figures: one run of the tool against the loopback service, beside a pair of curl
commands doing the same GET and POST, alternating in one run. Prints medians; asserts nothing.

    python3 bench/run_bench.py BUILD_DIR [RUNS]

BUILD_DIR is a build configured with the test service address (make bench does this).
"""

import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))


def configured(build_dir, name):
    with open(os.path.join(build_dir, "CMakeCache.txt")) as cache:
        return re.search(rf"^{name}:STRING=(.*)$", cache.read(), re.M).group(1)


def in_private_hosts_namespace(directory, service_host, probe_domain):
    """Re-runs this script where /etc/hosts answers every name the tool asks for."""
    hosts = os.path.join(directory, "hosts")
    nsswitch = os.path.join(directory, "nsswitch.conf")
    with open(hosts, "w") as f:
        f.write(f"127.0.0.1 localhost {service_host}\n221.0.0.130 {probe_domain}\n")
    with open(nsswitch, "w") as f:
        f.write("hosts: files\n")
    script = 'mount --bind "$1" /etc/hosts && mount --bind "$2" /etc/nsswitch.conf && shift 2 && exec "$@"'
    os.environ["NETCHECK_BENCH_INSIDE"] = "1"
    os.execvp("unshare", ["unshare", "-m", "--", "sh", "-c", script, "sh", hosts, nsswitch,
                          sys.executable, *sys.argv])


def timed(argv, env, stdin=b""):
    """Wall seconds of one process."""
    started = time.perf_counter()
    done = subprocess.run(argv, input=stdin, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                          env=env)
    if done.returncode != 0:
        raise SystemExit(f"{argv[0]} failed with {done.returncode}")
    return time.perf_counter() - started


def peak_memory_kib(argv, env, stdin, work):
    """Peak resident KiB of one process. Measured through /usr/bin/time, a small parent: a child
    forked straight from this Python process would inherit its high-water mark across exec."""
    report = os.path.join(work, "time.txt")
    subprocess.run(["/usr/bin/time", "-f", "%M", "-o", report, *argv], input=stdin,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env, check=True)
    with open(report) as f:
        return int(f.read().split()[-1])


def main():
    build_dir = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 30
    work = tempfile.mkdtemp(prefix="netcheck-bench-")
    server_url = configured(build_dir, "NETCHECK_SERVER_URL")
    host = server_url.split("://", 1)[1].rsplit(":", 1)[0]
    if not os.environ.get("NETCHECK_BENCH_INSIDE"):
        in_private_hosts_namespace(work, host, configured(build_dir, "NETCHECK_PROBE_DOMAIN"))

    import certs
    from standin_service import Reply, StandinService

    port = int(server_url.rstrip("/").rsplit(":", 1)[1])
    ca = certs.make_ca(work, "ca")
    service = StandinService(port, *certs.make_server_cert(work, "server", ca, [host, "127.0.0.1"]))
    service.reset({"/api/ip": Reply(200, b'{"ip":"127.0.0.1"}'), "/api/client_submit": Reply(200)})

    # The stand-in powershell (a small compiled program) answers with the test fixtures.
    fixtures = os.path.join(HERE, "..", "tests", "fixtures")
    env = {"PATH": os.path.join(build_dir, "standin-bin") + ":/usr/bin:/bin", "SSL_CERT_FILE": ca[0],
           "NETCHECK_STANDIN_WMI": os.path.join(fixtures, "wmi_pretty_crlf.json"),
           "NETCHECK_STANDIN_ROUTES": os.path.join(fixtures, "route_print.txt")}
    tool = [os.path.join(build_dir, "netcheck")]
    record = os.path.join(work, "record.json")
    with open(record, "wb") as f:
        f.write(b'{"school":"bench"}')
    base = server_url.rstrip("/")
    curl = ["curl", "-sS", "-o", "/dev/null", "--cacert", ca[0]]
    get = curl + [base + "/api/ip"]
    post = curl + ["-H", "Content-Type: application/json", "--data-binary", "@" + record,
                   base + "/api/client_submit"]

    tool_times, tool_memory, pair_times = [], [], []
    timed(tool, env, b"bench\n")  # warm the caches once
    for _ in range(runs):
        tool_times.append(timed(tool, env, b"bench\n"))
        pair_times.append(timed(get, env) + timed(post, env))
        tool_memory.append(peak_memory_kib(tool, env, b"bench\n", work))
    # What one run asks of the service: its connections (each a TCP and TLS handshake) and its
    # requests, beside the curl pair's.
    trips = []
    for argv_list in ([tool], [get, post]):
        service.reset({"/api/ip": Reply(200, b'{"ip":"127.0.0.1"}'),
                       "/api/client_submit": Reply(200)})
        for argv in argv_list:
            timed(argv, env, b"bench\n" if argv is tool else b"")
        trips.append((service.connections, len(service.requests)))
    service.close()

    tool_ms = statistics.median(tool_times) * 1000
    pair_ms = statistics.median(pair_times) * 1000
    print(f"runs: {runs}")
    print(f"tool, one full run:        median {tool_ms:7.1f} ms")
    print(f"curl GET + POST pair:      median {pair_ms:7.1f} ms")
    print(f"ratio tool / curl pair:           {tool_ms / pair_ms:7.3f}")
    for name, (connections, requests) in zip(["tool, one full run:", "curl GET + POST pair:"], trips):
        print(f"{name:26} {connections} connection(s), {requests} request(s)")
    print(f"tool peak memory:          median {statistics.median(tool_memory) / 1024:7.2f} MiB, "
          f"max {max(tool_memory) / 1024:.2f} MiB")


if __name__ == "__main__":
    main()
