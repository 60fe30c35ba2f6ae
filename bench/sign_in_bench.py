"""One sign-in by name and password: the time it takes (the Argon2id hash at libsodium's
interactive limits, and the session written), one at a time, and the collector's memory before
any sign-in and at its peak under a flood of wrong passwords from many clients at once (at most
two hashes run together; the others are answered 503). On SQLite. Prints figures; asserts
nothing. The flood comes from one loopback client whose forwarded addresses differ, so that no
client's own limit of failures cuts it short.

    python3 bench/sign_in_bench.py BUILD_DIR
"""

import concurrent.futures
import http.client
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.parse

from collector_bench import wait_for

PORT = 28014
PASSWORD = "a password of the benchmark"


def peak_memory(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"VmHWM:\s+(\d+) kB", f.read()).group(1)) // 1024


def sign_in(password, client):
    connection = http.client.HTTPConnection("127.0.0.1", PORT, timeout=60)
    try:
        connection.request("POST", "/dashboard/login",
                           urllib.parse.urlencode({"name": "bench", "password": password}),
                           {"Content-Type": "application/x-www-form-urlencoded",
                            "X-Forwarded-For": client})
        response = connection.getresponse()
        response.read()
        return response.status
    finally:
        connection.close()


def main():
    binary = os.path.join(os.path.abspath(sys.argv[1]), "netcheck-collector")
    work = tempfile.mkdtemp(prefix="netcheck-sign-in-bench-")
    database = f"sqlite:{work}/reports.db"
    subprocess.run([binary, "account", "add", "bench", "--role", "admin", "--database", database],
                   input=PASSWORD + "\n", text=True, check=True, capture_output=True)
    collector = subprocess.Popen([binary, "--plain-http", "--listen", f"127.0.0.1:{PORT}",
                                  "--database", database, "--trusted-proxy", "127.0.0.1"],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_for(PORT)
        before = peak_memory(collector.pid)
        times = []
        for i in range(20):
            start = time.perf_counter()
            status = sign_in(PASSWORD, f"192.0.2.{i + 1}")
            times.append((time.perf_counter() - start) * 1000)
            assert status == 303, status
        one = peak_memory(collector.pid)
        with concurrent.futures.ThreadPoolExecutor(32) as pool:
            statuses = list(pool.map(lambda i: sign_in(f"wrong {i}", f"198.51.100.{i % 250 + 1}"),
                                     range(400)))
        flood = peak_memory(collector.pid)
    finally:
        collector.terminate()
        collector.wait()
    print("sign-in by name and password (Argon2id, opslimit 2, memlimit 64 MiB), SQLite, loopback")
    print(f"  one sign-in: median {statistics.median(times):.1f} ms, fastest {min(times):.1f} ms, "
          f"slowest {max(times):.1f} ms (20, one at a time)")
    print(f"  collector memory: {before} MB before, {one} MB peak after one at a time, "
          f"{flood} MB peak under a flood of 400 wrong passwords from 32 at once "
          f"({statuses.count(401)} answered 401, {statuses.count(429)} 429, "
          f"{statuses.count(503)} 503)")


if __name__ == "__main__":
    main()
