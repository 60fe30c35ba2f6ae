"""A database with a history: one written by the previous version brought up to date, old
reports deleted by retention while the service answers, and a backup taken under load and put
back."""

import datetime
import http.client
import json
import os
import re
import shutil
import sqlite3
import ssl
import subprocess
import threading
import time
import unittest
import urllib.parse
import uuid

from collector_test import (COLLECTOR, KEYS, POSTGRES_URL, PostgresDatabase, SQLiteDatabase,
                            start_collector)
from harness import PORT, SUBMIT, ToolTestCase

HISTORY_PORT = PORT + 7
TOKEN = "history-token-0123456789abcdefghijkl"

# The schema the previous version made, before it kept a summary.
PREVIOUS_SQLITE = """
PRAGMA journal_mode = WAL;
CREATE TABLE reports (
  id INTEGER PRIMARY KEY,
  received_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
  peer_address TEXT NOT NULL, client_address TEXT NOT NULL, school TEXT NOT NULL,
  local_ip TEXT NOT NULL, public_ip TEXT NOT NULL, configured_dns TEXT NOT NULL,
  interfaces_info TEXT NOT NULL, routes TEXT NOT NULL, outbound_if TEXT NOT NULL,
  c4_result TEXT NOT NULL, carriers TEXT NOT NULL);
CREATE INDEX reports_school ON reports (school);
CREATE INDEX reports_received_at ON reports (received_at);
CREATE TABLE sessions (id_hash TEXT PRIMARY KEY, token_hash TEXT NOT NULL,
  expires_at INTEGER NOT NULL);
"""
PREVIOUS_POSTGRES = """
CREATE TABLE reports (
  id BIGSERIAL PRIMARY KEY,
  received_at TEXT NOT NULL
    DEFAULT to_char(clock_timestamp() AT TIME ZONE 'UTC', 'YYYY-MM-DD"T"HH24:MI:SS.MS"Z"'),
  peer_address TEXT NOT NULL, client_address TEXT NOT NULL, school TEXT NOT NULL,
  local_ip TEXT NOT NULL, public_ip TEXT NOT NULL, configured_dns TEXT NOT NULL,
  interfaces_info TEXT NOT NULL, routes TEXT NOT NULL, outbound_if TEXT NOT NULL,
  c4_result TEXT NOT NULL, carriers TEXT NOT NULL);
CREATE INDEX reports_school ON reports (school);
CREATE INDEX reports_received_at ON reports (received_at);
CREATE TABLE sessions (id_hash TEXT PRIMARY KEY, token_hash TEXT NOT NULL,
  expires_at BIGINT NOT NULL);
"""
COLUMNS = ["received_at", "peer_address", "client_address"] + KEYS + ["carriers"]
PROBES = [("221.0.0.130 (联通)", "联通"), ("202.96.0.1 (电信)", "电信"),
          ("112.0.0.139 (移动), 221.0.0.130 (联通)", "移动,联通"), ("解析失败: timeout", "")]


def stored(t):
    return t.strftime("%Y-%m-%dT%H:%M:%S.") + f"{t.microsecond // 1000:03d}Z"


def history(prefix, schools=10, per_school=1500):
    """Reports of `schools` schools over the last 400 days, oldest first, a report every 40
    minutes: rows for the reports table."""
    now = datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None)
    month = now - datetime.timedelta(days=30)
    rows = []
    for k in range(schools * per_school):
        at = now - datetime.timedelta(minutes=(schools * per_school - k) * 400 * 24 * 60 //
                                      (schools * per_school))
        if abs(at - month) < datetime.timedelta(hours=2):
            continue  # none near the cut of a 30-day retention, wherever it falls in the run
        probe, carriers = PROBES[k % len(PROBES)]
        record = {key: "" for key in KEYS}
        record.update(school=f"{prefix}{k % schools}", c4_result=probe, public_ip="203.0.113.7",
                      routes="IPv4 路由表\r\n" + "x" * 300)
        rows.append([stored(at), "127.0.0.1", "127.0.0.1"] + [record[key] for key in KEYS] +
                    [carriers])
    return rows


class SQLiteHistory:
    name = "SQLite"

    def __init__(self, workspace):
        self.path = workspace.path(f"history-{uuid.uuid4().hex[:8]}.db")
        self.database = SQLiteDatabase(self.path)

    def previous(self, rows):
        with sqlite3.connect(self.path) as db:
            db.executescript(PREVIOUS_SQLITE)
            db.executemany(f"INSERT INTO reports ({', '.join(COLUMNS)}) VALUES "
                           f"({', '.join('?' * len(COLUMNS))})", rows)
        db.close()

    def query(self, sql):
        with sqlite3.connect(self.path) as db:
            found = db.execute(sql).fetchall()
        db.close()
        return found

    def drop(self):
        for suffix in ("", "-wal", "-shm"):
            if os.path.exists(self.path + suffix):
                os.remove(self.path + suffix)


class PostgresHistory:
    name = "PostgreSQL"
    ALL = "reports, school_summary, carrier_counts, period_counts, sessions"

    def __init__(self, workspace):
        self.database = PostgresDatabase(POSTGRES_URL)

    def previous(self, rows):
        self.drop()
        self.database.psql(PREVIOUS_POSTGRES)
        copy = f"COPY reports ({', '.join(COLUMNS)}) FROM STDIN WITH (FORMAT csv)"
        text = "".join(",".join('"' + v.replace('"', '""') + '"' for v in row) + "\n" for row in rows)
        subprocess.run(["psql", POSTGRES_URL, "-qc", copy], input=text, text=True, check=True,
                       capture_output=True)

    def query(self, sql):
        out = self.database.psql(sql)
        return [tuple(line.split("|")) for line in out.splitlines() if line]

    def drop(self):
        self.database.psql(f"DROP TABLE IF EXISTS {self.ALL}")


@unittest.skipUnless(COLLECTOR, "the collector is built for Linux only")
class HistoryTest(ToolTestCase):

    def engines(self):
        found = [SQLiteHistory(self.workspace)]
        if POSTGRES_URL:
            found.append(PostgresHistory(self.workspace))
        return found

    def start(self, engine, *extra):
        token = self.workspace.path("history-token")
        with open(token, "w") as f:
            f.write(TOKEN)
        os.chmod(token, 0o600)
        return start_collector(self.workspace, HISTORY_PORT, engine.database, "--token-file",
                               token, *extra)

    def until(self, condition, what, seconds=60):
        deadline = time.monotonic() + seconds
        while not condition():
            self.assertLess(time.monotonic(), deadline, f"not within {seconds} s: {what}")
            time.sleep(0.05)

    def stop(self, collector):
        collector.terminate()
        _, errors = collector.communicate(timeout=20)
        return errors.decode()

    def get(self, path, method="GET", body=None):
        """One request on a connection of its own: the status and the text."""
        context = ssl.create_default_context(cafile=self.workspace.ca[0])
        connection = http.client.HTTPSConnection("127.0.0.1", HISTORY_PORT, context=context,
                                                 timeout=10)
        try:
            connection.request(method, path, body=body,
                               headers={"Authorization": f"Bearer {TOKEN}"})
            response = connection.getresponse()
            return response.status, response.read().decode()
        finally:
            connection.close()

    def schools(self, prefix):
        """Every school whose name holds `prefix`, page by page."""
        found, page = {}, 1
        while True:
            status, text = self.get(f"/dashboard/api/schools?page={page}&school=" +
                                    urllib.parse.quote(prefix))
            self.assertEqual(status, 200, text)
            answer = json.loads(text)
            found.update((s["school"], s) for s in answer["schools"])
            if not answer["schools"]:
                self.assertEqual(len(found), answer["total"])
                return found
            page += 1

    def expected_schools(self, rows):
        by_school = {}
        for i, row in enumerate(rows):
            by_school.setdefault(row[3], []).append(row)
        return {school: {"reports": len(own), "first_report": own[0][0][:23] + "+00:00",
                         "last_report": own[-1][0][:23] + "+00:00"}
                for school, own in by_school.items()}

    def test_a_previous_database_brought_up_to_date_then_kept_to_30_days(self):
        for engine in self.engines():
            with self.subTest(engine.name):
                prefix = f"历史{uuid.uuid4().hex[:6]}-"
                rows = history(prefix)
                engine.previous(rows)
                self.addCleanup(engine.drop)

                # The summary is made at the start, and the views say what the reports say.
                collector = self.start(engine)
                try:
                    overview = self.get("/dashboard")[1]
                    self.assertIn(f'id="total">{len(rows)}<', overview)
                    days = {}
                    for row in rows:
                        days[row[0][:10]] = days.get(row[0][:10], 0) + 1
                    for day in sorted(days)[-60:]:
                        self.assertIn(f"<title>{day}：{days[day]} 份</title>", overview)
                    self.assertNotIn(f"<title>{sorted(days)[-61]}：", overview)
                    per_label = {}
                    for row in rows:
                        for label in (row[-1].split(",") if row[-1] else ["无结果"]):
                            per_label[label] = per_label.get(label, 0) + 1
                    for label, n in per_label.items():
                        self.assertRegex(overview, f">{label}</text><rect[^>]*/><text[^>]*>{n}<")
                    seen = {name: {k: s[k] for k in ("reports", "first_report", "last_report")}
                            for name, s in self.schools(prefix).items()}
                    self.assertEqual(seen, self.expected_schools(rows))
                finally:
                    errors = self.stop(collector)
                self.assertRegex(errors, f"summary was made from {len(rows)} reports in \\d+ ms")

                # Retention: everything older than 30 days goes, but each school's latest,
                # while the service goes on answering and taking reports.
                collector = self.start(engine, "--keep-days", "30")
                answers, taken = [], 0
                deadline = time.monotonic() + 3
                while time.monotonic() < deadline:
                    answers.append(self.get("/api/ip")[0])
                    record = {key: "" for key in KEYS}
                    record["school"] = f"{prefix}新学校"
                    answers.append(self.get(SUBMIT, "POST", json.dumps(record).encode())[0])
                    taken += 1
                try:
                    cut = stored(datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None)
                                 - datetime.timedelta(days=30))
                    latest = {r[3]: r for r in rows}
                    kept = sorted([r for r in rows if r[0] >= cut] +
                                  [r for r in latest.values() if r[0] < cut], key=lambda r: r[0])
                    mine = f"SELECT received_at FROM reports WHERE school LIKE '{prefix}_' ORDER BY received_at"
                    for _ in range(300):
                        if len(engine.query(mine)) == len(kept):
                            break
                        time.sleep(0.1)
                    remaining = engine.query(mine)
                    self.assertEqual([r[0] for r in remaining], [r[0] for r in kept])
                    self.assertTrue(all(a == 200 for a in answers), answers)
                    seen = {name: {k: s[k] for k in ("reports", "first_report", "last_report")}
                            for name, s in self.schools(prefix).items()
                            if name != f"{prefix}新学校"}
                    self.assertEqual(seen, self.expected_schools(kept))
                    self.assertIn(f'id="total">{len(kept) + taken}<', self.get("/dashboard")[1])
                finally:
                    errors = self.stop(collector)
                deleted = len(rows) - len(kept)
                self.assertRegex(errors, f"retention: {deleted} reports received before \\S+ "
                                         f"deleted \\(each school's latest kept\\)")

    def test_a_backup_under_load_and_put_back(self):
        engine = SQLiteHistory(self.workspace)
        self.addCleanup(engine.drop)
        collector = self.start(engine)
        answered = []  # (school, when the 200 came)
        stop = threading.Event()

        def submit():
            n = 0
            while not stop.is_set():
                record = {key: "" for key in KEYS}
                record["school"] = f"备份{n}"
                if self.get(SUBMIT, "POST", json.dumps(record).encode())[0] == 200:
                    answered.append((record["school"], time.monotonic()))
                n += 1

        sender = threading.Thread(target=submit)
        sender.start()
        copy = self.workspace.path(f"backup-{uuid.uuid4().hex[:6]}.db")
        try:
            # The load under way: more than ten reports answered, and more after the copy.
            self.until(lambda: len(answered) > 10, "ten reports answered")
            began = time.monotonic()
            result = subprocess.run([COLLECTOR, "backup", "--database", engine.database.url, copy],
                                    capture_output=True, text=True, timeout=60)
            self.assertEqual(result.returncode, 0, result.stderr)
            copied = len(answered)
            self.until(lambda: len(answered) > copied + 1, "reports answered after the copy")
        finally:
            stop.set()
            sender.join()
        before = {school for school, when in answered if when < began}
        self.assertGreater(len(before), 10)
        with sqlite3.connect(copy) as db:
            self.assertEqual(db.execute("PRAGMA integrity_check").fetchall(), [("ok",)])
            held = {row[0] for row in db.execute("SELECT school FROM reports")}
        db.close()
        self.assertLessEqual(before, held)
        self.assertLess(len(held), len(answered))  # a moment's copy, not the end

        # Never over a file that is there.
        size = os.path.getsize(copy)
        again = subprocess.run([COLLECTOR, "backup", "--database", engine.database.url, copy],
                               capture_output=True, text=True, timeout=60)
        self.assertNotEqual(again.returncode, 0)
        self.assertIn("never overwrites", again.stderr)
        self.assertEqual(os.path.getsize(copy), size)

        # Put back while the service is stopped: the service starts on the copy and shows it.
        self.stop(collector)
        engine.drop()
        shutil.copyfile(copy, engine.path)
        collector = self.start(engine)
        try:
            overview = self.get("/dashboard")[1]
            self.assertIn(f'id="total">{len(held)}<', overview)
            self.assertEqual(set(self.schools("备份")), held)
        finally:
            self.stop(collector)


if __name__ == "__main__":
    unittest.main()
