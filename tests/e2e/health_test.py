"""The checks a load balancer makes: /healthz while the process runs, /readyz only while the
database answers and the write queue has room; neither needs the token, and neither is in
the access log unless it fails."""

import os
import shutil
import sqlite3
import ssl
import subprocess
import tempfile
import time
import unittest
import http.client

from harness import ToolTestCase, wait_for_port
from collector_test import COLLECTOR, POSTGRES_URL, PostgresDatabase, SQLiteDatabase

# Below the ephemeral range, as every fixed port of the tests (see the Makefile).
HEALTH_PORT = 28031


class PrivateServer:
    """A PostgreSQL server of the test's own, in a temporary folder and on a Unix socket there:
    one the test may stop without stopping the other tests' databases."""

    def __init__(self):
        version = max(os.listdir("/usr/lib/postgresql"), key=int)
        self.bin = f"/usr/lib/postgresql/{version}/bin"
        self.folder = tempfile.mkdtemp(prefix="netcheck-postgres-")
        shutil.chown(self.folder, "postgres", "postgres")  # initdb refuses to run as root
        self.data = os.path.join(self.folder, "data")
        self.postgres(["initdb", "-D", self.data, "-A", "trust", "-U", "postgres", "--no-sync"])
        self.url = f"postgresql:///postgres?host={self.folder}&user=postgres"
        self.start()

    def postgres(self, argv):
        subprocess.run(["runuser", "-u", "postgres", "--", os.path.join(self.bin, argv[0]),
                        *argv[1:]], check=True, capture_output=True)

    def start(self):
        self.postgres(["pg_ctl", "-D", self.data, "-l", os.path.join(self.folder, "log"), "-w",
                       "-o", f"-k {self.folder} -c listen_addresses=''", "start"])

    def stop(self):
        self.postgres(["pg_ctl", "-D", self.data, "-w", "stop", "-m", "fast"])

    def close(self):
        subprocess.run(["runuser", "-u", "postgres", "--", os.path.join(self.bin, "pg_ctl"),
                        "-D", self.data, "-w", "stop", "-m", "immediate"], capture_output=True)
        shutil.rmtree(self.folder, ignore_errors=True)


@unittest.skipUnless(COLLECTOR, "the collector is built for Linux only")
class HealthCase(ToolTestCase):
    """A collector of the test's own on `port`, its log in the workspace, and the checks a load
    balancer makes of it."""

    port = HEALTH_PORT

    def start(self, database, *extra):
        cert, key = self.workspace.server_cert
        self.log = self.workspace.path(f"health-{time.monotonic_ns()}.log")
        with open(self.log, "wb") as out:
            process = subprocess.Popen([COLLECTOR, "--listen", f"127.0.0.1:{self.port}",
                                        "--tls-cert", cert, "--tls-key", key,
                                        "--database", database.url,
                                        "--unlimited-clients", "127.0.0.1", *extra],
                                       stdout=out, stderr=subprocess.STDOUT)
        self.addCleanup(self.stop, process)
        self.assertTrue(wait_for_port(self.port), "the collector did not start")
        return process

    @staticmethod
    def stop(process):
        process.terminate()
        process.wait()

    def connection(self, source="127.0.0.1"):
        """A connection to the collector from `source`, a loopback address: the collector
        tells its clients apart by their addresses."""
        context = ssl.create_default_context(cafile=self.workspace.ca[0])
        return http.client.HTTPSConnection("127.0.0.1", self.port, context=context, timeout=10,
                                           source_address=(source, 0))

    def get(self, path):
        """Each check on a connection of its own, as a load balancer's are."""
        connection = self.connection()
        try:
            connection.request("GET", path)
            response = connection.getresponse()
            return response.status, response.read().decode()
        finally:
            connection.close()

    def until(self, path, status, within):
        """How long it took /path to answer `status`; fails past `within` seconds."""
        started = time.monotonic()
        while True:
            answer = self.get(path)
            if answer[0] == status:
                return time.monotonic() - started, answer[1]
            self.assertLess(time.monotonic() - started, within, f"{path} still answers {answer}")
            time.sleep(0.05)

    def until_locked(self, database, within=10):
        """Until another session holds the reports table locked: the time the probe's reads
        wait counts from then, not from the start of the session's psql."""
        deadline = time.monotonic() + within
        while database.psql("SELECT count(*) FROM pg_locks WHERE relation = "
                            "to_regclass('reports') AND mode = 'AccessExclusiveLock' "
                            "AND granted").strip() != "1":
            self.assertLess(time.monotonic(), deadline, "the table was not locked")
            time.sleep(0.02)

    def logged(self, path):
        with open(self.log) as f:
            return [line for line in f if f" GET {path} " in line]

    def file_gone(self, database):
        """The SQLite file deleted under the service (what it would store now would be lost):
        not ready within a few seconds, and saying why."""
        os.remove(database.path)
        _, body = self.until("/readyz", 503, 3)
        self.assertEqual(body, "not ready: the database has not answered a read within 1 s: "
                               f"the database file {database.path} is no longer there\n")
        self.assertEqual(self.get("/healthz"), (200, "ok\n"))

    def stopped_and_back(self, server):
        """The test's own PostgreSQL server stopped: not ready within about a second; started
        again: ready again once the probe's connection is made again."""
        server.stop()
        try:
            stopped = time.monotonic()
            self.until("/readyz", 503, 5)
            self.assertLess(time.monotonic() - stopped, 1.5)
            self.assertEqual(self.get("/healthz"), (200, "ok\n"))
        finally:
            server.start()
        self.until("/readyz", 200, 10)


class HealthTest(HealthCase):

    def test_sqlite_fine_then_gone(self):
        database = SQLiteDatabase(self.workspace.path("health.db"))
        self.start(database)
        self.until("/readyz", 200, 5)
        for path, body in [("/healthz", "ok\n"), ("/readyz", "ready\n")]:
            self.assertEqual(self.get(path), (200, body))
        time.sleep(0.2)  # the log's writer gathers lines for a moment
        # The answers that succeeded are not in the access log (a 503 before the first read
        # answered may be).
        self.assertEqual([line for line in self.logged("/healthz") + self.logged("/readyz")
                          if " 503 " not in line], [])
        self.file_gone(database)
        time.sleep(0.2)
        ready = self.logged("/readyz")
        self.assertTrue(ready and all(" 503 " in line for line in ready), ready)

    @unittest.skipUnless(POSTGRES_URL, "PostgreSQL is not available here")
    def test_postgresql_table_locked(self):
        self.start(PostgresDatabase(POSTGRES_URL))
        self.until("/readyz", 200, 5)
        holder = subprocess.Popen(["psql", POSTGRES_URL, "-qc", "BEGIN; LOCK TABLE reports IN "
                                   "ACCESS EXCLUSIVE MODE; SELECT pg_sleep(4); COMMIT"],
                                  stdout=subprocess.DEVNULL)
        try:
            self.until_locked(PostgresDatabase(POSTGRES_URL))
            took, body = self.until("/readyz", 503, 3)
            self.assertLess(took, 2)
            # Within the second the read has not answered; past it, it was cancelled.
            self.assertTrue(body.startswith("not ready: the database has not answered a read "
                                            "within 1 s"), body)
            self.assertEqual(self.get("/healthz"), (200, "ok\n"))
        finally:
            holder.wait()
        self.until("/readyz", 200, 3)

    @unittest.skipUnless(POSTGRES_URL, "PostgreSQL is not available here")
    def test_postgresql_stopped_and_back(self):
        server = PrivateServer()
        self.addCleanup(server.close)
        self.start(PostgresDatabase(server.url))
        self.until("/readyz", 200, 5)
        self.stopped_and_back(server)


if __name__ == "__main__":
    unittest.main()
