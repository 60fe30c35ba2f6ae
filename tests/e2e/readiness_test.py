"""/readyz while the dashboard's readers are busy: slow exports hold both readers that take
streams and overviews go to the other one, yet every check answers 200 and every report
sent meanwhile is stored; a database that stops answering is still seen within about a
second."""

import http.client
import json
import socket
import sqlite3
import subprocess
import threading
import time
import unittest

from collector_test import KEYS, POSTGRES_URL, PostgresDatabase, SQLiteDatabase
from harness import SUBMIT
from health_test import HealthCase, PrivateServer

# Below the ephemeral range, as every fixed port of the tests.
READINESS_PORT = 28071
TOKEN = "readiness-token-0123456789abcdefghijkl"
AUTH = {"Authorization": f"Bearer {TOKEN}"}
# Enough schools that an overview, which reads every school's latest report, takes a while, and
# an export far longer than the collector streams ahead of its client (4 MiB) and the sockets
# hold between them.
SCHOOLS = 20000
COLUMNS = ["peer_address", "client_address"] + KEYS + ["carriers"]
SENT = "负载中提交"  # the schools of the reports sent during the load


def history():
    """One report per school, each with a routing table of 2,000 characters."""
    for i in range(SCHOOLS):
        record = {key: "" for key in KEYS}
        record.update(school=f"学校 {i:05d}", public_ip="203.0.113.7", configured_dns="10.0.0.1",
                      routes="IPv4 路由表\r\n" + "x" * 2000)
        yield ["127.0.0.1", "127.0.0.1"] + [record[key] for key in KEYS] + [""]


class SlowExport:
    """An export taken 16 KiB each quarter of a second: a stream goes at its client's pace, so
    its store reader is held for as long as this is open."""

    def __init__(self, case, source):
        self.connection = case.connection(source)
        self.connection.request("GET", "/dashboard/export.csv", headers=AUTH)
        self.begun, self.stopping = threading.Event(), threading.Event()
        self.status = None
        self.thread = threading.Thread(target=self.crawl, daemon=True)
        self.thread.start()

    def crawl(self):
        try:
            response = self.connection.getresponse()
            self.status = response.status
            self.begun.set()
            while not self.stopping.wait(0.25):
                response.read(16 * 1024)
        except (OSError, http.client.HTTPException):
            pass  # closed by the test, or the database went away under it

    def close(self):
        self.stopping.set()
        try:
            self.connection.sock.shutdown(socket.SHUT_RDWR)  # a read waiting for the head ends
        except (OSError, AttributeError):
            pass
        self.thread.join()
        self.connection.close()


class Overviews:
    """A few users, each asking for the overview again shortly after it answers: a short read
    on whichever reader is free. Each opens a connection for each overview, fewer a second than
    a client may open (10), so that it is never refused for its pace however fast the overview
    answers."""

    def __init__(self, case, users=10):
        self.case, self.stopping, self.statuses = case, threading.Event(), []
        self.threads = [threading.Thread(target=self.ask, args=(f"127.0.0.{21 + i}",),
                                         daemon=True) for i in range(users)]
        for t in self.threads:
            t.start()

    def ask(self, source):
        while not self.stopping.is_set():
            connection = self.case.connection(source)
            try:
                connection.request("GET", "/dashboard", headers=AUTH)
                response = connection.getresponse()
                response.read()
                self.statuses.append(response.status)
            except (OSError, http.client.HTTPException):
                self.statuses.append(None)  # the database was stopped under it
            finally:
                connection.close()
            self.stopping.wait(0.15)

    def close(self):
        self.stopping.set()
        for t in self.threads:
            t.join()


class ReadinessUnderLoadTest(HealthCase):

    port = READINESS_PORT

    def setUp(self):
        super().setUp()
        self.token_file = self.workspace.path("readiness-token")
        with open(self.token_file, "w") as f:
            f.write(TOKEN + "\n")

    def made(self, database):
        """The collector's schema in the database, and the collector stopped again."""
        self.stop(self.start(database))

    def submit(self, school):
        connection = self.connection()  # each on a connection of its own
        try:
            body = json.dumps({**{k: "" for k in KEYS}, "school": school}).encode()
            connection.request("POST", SUBMIT, body=body)
            response = connection.getresponse()
            return response.status, response.read().decode()
        finally:
            connection.close()

    def busy(self):
        """Two slow exports on the two readers that take streams, a third that waits for one of
        them, and overviews on the reader left; taken away at the test's end."""
        # Each user from an address of its own: the collector reads for one client only a few
        # requests at once.
        exports = [SlowExport(self, f"127.0.0.{11 + i}") for i in range(3)]
        for e in exports:
            self.addCleanup(e.close)
        for e in exports[:2]:
            self.assertTrue(e.begun.wait(10), "an export did not begin")
            self.assertEqual(e.status, 200)
        # Both readers that take streams are held: the third has not even begun.
        self.assertFalse(exports[2].begun.wait(1))
        overviews = Overviews(self)
        self.addCleanup(overviews.close)
        return exports, overviews

    def ready_throughout(self, count_sent, seconds=4):
        """/readyz asked every quarter of a second while the readers are busy, a report sent
        between two checks: every check answers 200, and every report is stored."""
        exports, overviews = self.busy()
        answers, sent = [], 0
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            answers.append(self.get("/readyz"))
            self.assertEqual(self.submit(f"{SENT} {sent}"), (200, "OK"))
            sent += 1
            time.sleep(0.25)
        self.assertEqual([a for a in answers if a != (200, "ready\n")], [],
                         f"{len(answers)} checks")
        self.assertFalse(exports[2].begun.is_set(), "a reader was let go during the checks")
        self.assertEqual(count_sent(), sent)
        self.assertGreater(len(overviews.statuses), 0, "no overview answered")
        self.assertEqual(set(overviews.statuses), {200})

    def test_sqlite(self):
        database = SQLiteDatabase(self.workspace.path("readiness.db"))
        self.made(database)
        with sqlite3.connect(database.path) as db:
            db.executemany(f"INSERT INTO reports ({', '.join(COLUMNS)}) VALUES "
                           f"({', '.join('?' * len(COLUMNS))})", history())
            # As an earlier version left its databases: the collector makes the summary.
            db.executescript("DROP TABLE school_summary; DROP TABLE carrier_counts; "
                             "DROP TABLE period_counts")
        db.close()
        self.start(database, "--token-file", self.token_file)
        self.until("/readyz", 200, 5)

        def count_sent():
            with sqlite3.connect(database.path) as db:
                found = db.execute("SELECT count(*) FROM reports WHERE school LIKE ?",
                                   (SENT + "%",)).fetchone()[0]
            db.close()
            return found

        self.ready_throughout(count_sent)
        self.file_gone(database)

    @unittest.skipUnless(POSTGRES_URL, "PostgreSQL is not available here")
    def test_postgresql(self):
        server = PrivateServer()
        self.addCleanup(server.close)
        database = PostgresDatabase(server.url)
        self.made(database)
        copy = f"COPY reports ({', '.join(COLUMNS)}) FROM STDIN WITH (FORMAT csv)"
        text = "".join(",".join('"' + v.replace('"', '""') + '"' for v in row) + "\n"
                       for row in history())
        subprocess.run(["psql", server.url, "-qc", copy], input=text, text=True, check=True,
                       capture_output=True)
        database.psql("DROP TABLE school_summary, carrier_counts, period_counts")
        self.start(database, "--token-file", self.token_file)
        self.until("/readyz", 200, 5)
        self.ready_throughout(lambda: int(database.psql(
            f"SELECT count(*) FROM reports WHERE school LIKE '{SENT}%'")))
        # The readers still busy, the server stopped and started again.
        self.stopped_and_back(server)


if __name__ == "__main__":
    unittest.main()
