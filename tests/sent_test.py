#!/usr/bin/env python3
"""What was sent stays readable for a while, shows where it went, and costs no row that is new."""
import contextlib
import json
import os
import sqlite3
import stat
import subprocess
import time

import harness
from harness import BIN, MachineTest, in_namespace_argv, some_points, wait_for
from otlp_receiver import Answer, Receiver, uid_of

DAY = 86_400_000_000
LEAST_LIMIT = 4 << 20


class SentTest(MachineTest):
    def setUp(self):
        super().setUp()
        self.spool = os.path.join(self.machine.state, "statora.db")
        self.machine.write_export(some_points(20))

    @contextlib.contextmanager
    def database(self):
        with contextlib.closing(sqlite3.connect(self.spool, isolation_level=None)) as database:
            yield database

    def query(self, sql):
        with self.database() as database:
            return database.execute(sql).fetchall()

    def forward(self, endpoint, status=0, **extra):
        environment = {"OTEL_EXPORTER_OTLP_LOGS_ENDPOINT": endpoint, "TESSEL_FORWARD_RATE": "0", "TESSEL_LOG_LEVEL": "error"}
        result = self.machine.result(self.machine.start("statora_forwarder", "--once", **environment, **extra))
        self.assertEqual(result.status, status, result.errors)

    def send(self):
        with Receiver() as receiver:
            self.forward(receiver.url + "/v1/logs")
            return receiver.url

    def events(self, *arguments):
        result = self.assert_clean(self.machine.ctl("events", "--json", *arguments))
        return [json.loads(line) for line in result.out.splitlines()]

    def fill(self, rows, bytes=400):
        """Rows that wait, from another writer: more than a run may store."""
        with self.database() as database:
            database.execute("BEGIN")
            database.executemany("INSERT INTO events(time, name, payload) VALUES(?, 'old', ?)",
                                 [(int(time.time() * 1e6), json.dumps({"Text": "x" * bytes}))] * rows)
            database.execute("COMMIT")
            database.execute("PRAGMA wal_checkpoint(TRUNCATE)")

    def delivered(self):
        return self.query("SELECT count(*) FROM forwarder_delivered")[0][0]


class Shown(SentTest):
    def test_time_and_destination_without_secrets(self):
        self.run_clean()
        before = self.events()
        self.assertEqual({row["state"] for row in before}, {"waiting"})
        earlier = int(time.time() * 1e6)
        with Receiver() as receiver:
            port = receiver.url.rsplit(":", 1)[1]
            self.forward(f"http://some-user:pass-word@127.0.0.1:{port}/hook/path-token?key=query-token#fragment-token")
            self.assertEqual(len(receiver.requests), 1)
        sent = self.events("--sent")
        for row, old in zip(sent, before, strict=True):
            self.assertTrue(earlier <= row.pop("delivered") <= time.time() * 1e6)
            self.assertEqual(row, {**old, "state": "sent", "destination": f"http://127.0.0.1:{port}"})
        for name in os.listdir(self.machine.state):
            with open(os.path.join(self.machine.state, name), "rb") as file:
                self.assertNotRegex(file.read(), b"some-user|pass-word|-token")
            self.assertEqual(stat.S_IMODE(os.stat(os.path.join(self.machine.state, name)).st_mode) & 0o007, 0, name)
        self.assertEqual(self.machine.rows(), [], "delivered rows have left the table of those that wait")

    def test_rows_that_wait_and_rows_that_went(self):
        self.run_clean()
        count = len(self.machine.rows())
        url = self.send()
        self.run_clean()
        states = lambda *arguments: [row["state"] for row in self.events(*arguments)]
        self.assertEqual(states(), ["sent"] * count + ["waiting"] * count)
        self.assertEqual(states("--sent"), ["sent"] * count)
        self.assertEqual(states("--waiting"), ["waiting"] * count)
        self.assertEqual(states("-n", str(count + 1)), ["sent"] + ["waiting"] * count)
        said = self.machine.ctl("events")
        self.assertEqual({len(line.split("\t")) for line in said.out.splitlines()}, {6})
        self.assertEqual([line.split("\t")[4] for line in said.out.splitlines()], [url] * count + [""] * count)
        self.assertIn(f"{count} rows wait, {count} rows delivered and still here\n{count} rows to {url}, the last at 20", said.errors)
        whole = self.machine.ctl("events", "show", "1").out
        self.assertRegex(whole, f"Delivered +20.* to {url}\n")
        self.assertIn(f"ids go from 1 to {2 * count}", self.machine.ctl("events", "show", "999").errors)
        self.assertEqual(self.machine.ctl("events", "--sent", "--waiting").status, 2)
        # Yesterday's events that were delivered today: the day of the delivery counts for --sent.
        self.query(f"UPDATE forwarder_delivered SET time = time - {2 * DAY}")
        self.assertEqual((states("--sent", "--last", "1h"), states("--last", "1h")), (["sent"] * count, ["waiting"] * count))
        self.query(f"UPDATE forwarder_delivered SET delivered = delivered - {DAY}")
        self.assertEqual(states("--sent", "--last", "1h"), [])
        for arguments, none in ((("--sent", "--last", "1h"), "No row was delivered, 20"), (("--sent", "--name", "x*"), "No row that fits was delivered\n"),
                                (("--waiting", "--last", "1s", "--until", "-9d"), "No row waits, 20"), (("--name", "x*"), "No row that fits is here\n")):
            totals = self.machine.ctl("events", *arguments).errors
            self.assertRegex(totals, f"^{none}.*")
            self.assertEqual(totals.splitlines()[1:], [f"In the whole spool: {count} rows wait, {count} rows delivered and still here"])
        self.assertRegex(self.machine.ctl("events", "-n", str(count + 1)).errors,
                         rf"^Shown: {count} rows wait, 1 row delivered\n1 row to {url}, the last at 20.*\nIn the whole spool: {count} rows wait, ")
        with self.database() as database:  # a record of the forwarder's own
            database.execute("INSERT INTO forwarder_delivered SELECT max(number) + 1, NULL, 1, max(delivered), max(running_bytes), "
                             "'https://b', 'tessel.health', '{}' FROM forwarder_delivered")
        self.assertEqual([row for row in self.events("--sent", "--name", "tessel.*") if row.pop("delivered")],
                         [{"time": 1, "name": "tessel.health", "state": "sent", "destination": "https://b", "payload": {}}])

    def test_refused_rows_are_told_too(self):
        self.run_clean()
        refused = []

        def refuse_the_first(request, _):
            uids = [uid_of(record) for record in request.records]
            refused.extend(uids[:1] if not refused else [])
            return Answer(400, b"no") if refused[0] in uids else Answer()

        with Receiver(refuse_the_first) as receiver:
            self.forward(receiver.url + "/v1/logs")
        self.assertIn("1 row refused by the collector and set aside", self.machine.ctl("events").errors)
        self.assertNotIn(1, [row["id"] for row in self.events("--sent")], "a refused row was not delivered")

    def test_following_shows_each_row_once(self):
        self.run_clean()
        count = len(self.machine.rows())
        process = self.machine.start("tesselctl", "events", "--follow", "--json")
        self.addCleanup(process.wait)
        self.addCleanup(process.kill)

        def names():
            process.tessel_output.seek(0)
            written = process.tessel_output.read()  # it may end within a line
            return [json.loads(line)["name"] for line in written[:written.rfind(b"\n") + 1].splitlines()]

        wait_for(lambda: len(names()) == count)
        self.send()
        with self.database() as database:  # spooled and delivered between two looks
            database.executescript("""BEGIN; INSERT INTO events(time, name, payload) VALUES(1, 'fast', '{}');
                INSERT INTO forwarder_delivered SELECT (SELECT max(number) + 1 FROM forwarder_delivered), id, time, 1, 1, 'd', name,
                  payload FROM events; DELETE FROM events; COMMIT;
                INSERT INTO events(time, name, payload) VALUES(1, 'slow', '{}')""")
        wait_for(lambda: "slow" in names())
        self.assertEqual(names()[count:], ["fast", "slow"])


class Bounded(SentTest):
    def test_they_go_after_their_days(self):
        self.run_clean()
        for days, key, tasked, stays in ((6, "delivered", True, True), (8, "delivered", True, False), (8, "delivered", False, False),
                                         (31, "time", True, False), (8, "delivered", None, False)):
            self.send()
            self.assertGreater(self.delivered(), 0)
            self.query(f"UPDATE forwarder_delivered SET {key} = {key} - {days * DAY}")
            if tasked is None:
                self.send()  # with nothing to deliver
            else:
                self.machine.task(json.dumps({"TaskedOn": tasked}))
                self.run_clean()
                self.assertEqual(self.machine.record()["rows_expired"], 0, "they were not lost")
            self.machine.task()
            self.assertEqual(self.delivered() > 0, stays, (days, key, tasked))
            self.run_clean()

    def test_a_new_row_is_never_refused_for_them(self):
        small = {"TESSEL_SPOOL_LIMIT": str(LEAST_LIMIT)}
        self.run_clean(**small)
        self.fill(6000)
        self.send()
        kept = self.delivered()
        self.assertGreater(kept, 1500)
        self.assertLess(kept, 2100, "a quarter of the limit")
        self.fill(6600)  # with the delivered ones this is more than a run may find
        self.run_clean(**small)
        self.assertEqual(sum(self.machine.record()["rows_failed"].values()), 0, self.machine.record())
        self.assertLess(self.delivered(), kept)
        self.assertLessEqual(sum(os.path.getsize(os.path.join(self.machine.state, name))
                                 for name in os.listdir(self.machine.state) if name.startswith("statora.db")), LEAST_LIMIT)

    def test_on_a_full_disk_they_go_first(self):
        self.run_clean()
        self.fill(6000)
        self.send()
        before = self.delivered()
        self.machine.write_export(some_points(300))
        # 200 KB are free: enough for the log's index and for a part of the run's rows.
        script = ('mount -n -t tmpfs -o size=8m none "$1" && cp -a "$2"/. "$1" && '
                  'head -c $(( $(stat -f -c "%a * %S" "$1") - 200000 )) /dev/zero > "$1/others" && '
                  '{ "$3"; status=$?; rm "$1/others"; cp -a "$1"/. "$4"; exit $status; }')
        kept = os.path.join(self.machine.root, "kept")
        source = os.path.join(self.machine.root, "source")
        os.mkdir(kept)
        os.rename(self.machine.state, source)
        os.mkdir(self.machine.state)
        result = subprocess.run(
            in_namespace_argv(self.machine.var_tmp, ["sh", "-c", script, "sh", self.machine.state, source,
                                                     os.path.join(BIN, "tessel_reporter"), kept]),
            env=self.machine.environment(), capture_output=True, text=True, timeout=300, check=False)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.machine.state, self.spool = kept, os.path.join(kept, "statora.db")
        self.assertEqual(sum(self.machine.record()["rows_failed"].values()), 0, self.machine.record())
        self.assertEqual(len(self.machine.rows()), self.machine.record()["rows_stored"])
        self.assertLess(self.delivered(), before - 300)
        self.assertGreater(self.delivered(), before - 1500, "few more than needed")

    def test_the_spool_of_an_older_forwarder(self):
        self.run_clean()
        count = len(self.machine.rows())
        with self.database() as database:
            database.executescript("""DELETE FROM meta WHERE key LIKE 'limit%';
                CREATE TABLE forwarder(name TEXT PRIMARY KEY, value INTEGER NOT NULL) WITHOUT ROWID;
                INSERT INTO forwarder VALUES('delivered', 7);
                CREATE TABLE forwarder_set_aside(id INTEGER PRIMARY KEY, time INTEGER NOT NULL,
                  name TEXT NOT NULL, payload TEXT NOT NULL, at INTEGER NOT NULL, status INTEGER NOT NULL, words TEXT NOT NULL);""")
        self.assertEqual(len(self.events()), count, "before any row is kept")
        self.fill(4000)
        self.send()
        self.assertEqual(self.query("SELECT value FROM forwarder WHERE name='delivered'"), [(count + 4007,)])
        self.assertLess(self.delivered(), 2100, "without a limit it takes the least one")
        self.assertEqual(self.query("PRAGMA user_version"), [(1,)])
        self.run_clean()
        self.assertEqual(self.query("SELECT value FROM meta WHERE key='limit_bytes'"), [(str(1 << 30),)])


if __name__ == "__main__":
    harness.main()
