#!/usr/bin/env python3
"""The forwarder where something else is wrong: a second one, settings, credentials, the clock, the reader of its output."""
import os
import re
import signal
import sqlite3
import subprocess
import threading
import time
import unittest

import harness
from faults.fault_machine import FaultMachine
from forwarder_case import FORWARDER, ForwarderTest
from otlp_receiver import Answer, Receiver, make_certificate


class Answers(ForwarderTest):
    def test_one_status_of_each_class(self):
        self.add(20)
        foreign = Answer(200, b"<html>sign in</html>", headers={"Content-Type": "text/html"})
        for answer, status in ((Answer(302), 69), (Answer(402), 69), (Answer(415), 69), (Answer(500), 69), (Answer(501), 69),
                               (foreign, 69), (Answer(400), 69), (Answer(413), 69), (Answer(503), 75), (Answer(520), 75)):
            with Receiver(lambda request, number: answer) as receiver:
                process = subprocess.Popen([FORWARDER, "--once"], env=self.environment(receiver, TESSEL_FORWARD_RETRY="1"),
                                           stderr=subprocess.DEVNULL)
                if status == 75:  # its eight attempts take minutes
                    harness.wait_for(lambda: len(receiver.requests) > 1)
                    process.terminate()
                    process.wait(60)
                else:
                    self.assertEqual(process.wait(60), status, answer.status)
                self.assertLess(len(receiver.requests), 25, answer.status)
            self.assertEqual((self.waiting(), self.query("SELECT count(*) FROM forwarder_set_aside")[0][0]), (20, 0))
        with Receiver() as receiver:
            self.assertEqual(self.run_forwarder(receiver).returncode, 0, self.errors)
        self.assert_all_arrived_once(receiver, 20)
        counters = self.counters()
        self.assertGreater(counters["refused_requests"], 8)
        self.assertEqual(counters["failed_requests"], 0)

    def test_a_collector_with_a_limit_teaches_it(self):
        self.add(3000)
        sizes = []

        def limited(request, _):
            sizes.append(len(request.records))
            return Answer() if sizes[-1] <= 100 else Answer(413)

        with Receiver(limited) as receiver:
            self.assertEqual(self.run_forwarder(receiver).returncode, 0, self.errors)
        self.assertEqual(sum(size for size in sizes if size <= 100), 3000)
        self.assertLess(sum(size > 100 for size in sizes), len(sizes) / 2)
        self.assertEqual(self.query("SELECT count(*) FROM forwarder_set_aside"), [(0,)])


class OneForwarder(ForwarderTest):
    def test_a_second_one_names_the_first(self):
        self.add(3)
        with Receiver(lambda request, number: Answer(403)) as receiver:
            first = subprocess.Popen([FORWARDER], env=self.environment(receiver), stderr=subprocess.DEVNULL)
            self.addCleanup(first.kill)
            harness.wait_for(lambda: len(receiver.requests) > 0)
            words = f"process {first.pid} (statora_forward"
            for option in ("--once", "--requeue"):
                self.assertEqual(self.run_forwarder(receiver, option).returncode, 75, self.errors)
                self.assertIn(words, self.errors)
            self.assertEqual(self.run_forwarder(None, "--dry-run").returncode, 0, self.errors)
            first.kill()
            first.wait()
            self.assertEqual(self.run_forwarder(None, "--requeue").returncode, 0, self.errors)
        with Receiver() as receiver:
            self.assertEqual(self.run_forwarder(receiver).returncode, 0, self.errors)
        self.assert_all_arrived_once(receiver, 3)


class Surroundings(ForwarderTest):
    def test_a_dry_run_obeys_signals_and_sees_a_full_disk(self):
        self.run_forwarder(None, "--dry-run")
        self.assertEqual(self.errors, "No event waits.\n")
        self.add(5000)
        reader = subprocess.run(f"{FORWARDER} --dry-run | head -n 1", shell=True, env=self.environment(None), capture_output=True, check=True)
        self.assertEqual((reader.stdout, reader.stderr), (b"request\n", b""))
        with open("/dev/full", "w") as full:
            result = subprocess.run([FORWARDER, "--dry-run"], env=self.environment(None), stdout=full, stderr=subprocess.PIPE,
                                    text=True, timeout=60, check=False)
        self.assertEqual((result.returncode, result.stderr), (74, "The output cannot be written\n"))
        for number in (signal.SIGTERM, signal.SIGINT):
            process = subprocess.Popen([FORWARDER, "--dry-run"], env=self.environment(None), stdout=subprocess.PIPE)
            process.stdout.read(1)  # it then waits for room in the pipe
            process.send_signal(number)
            self.assertEqual(process.wait(60), -number)
            process.stdout.close()

    def test_an_address_is_used_as_it_is_meant(self):
        self.add(1)
        with Receiver(lambda request, number: Answer(500)) as proxy, Receiver() as receiver:
            result = self.run_forwarder(f"{receiver.url}/in/?a=b&c=%2F", http_proxy=proxy.url, HTTP_PROXY=proxy.url,
                                        all_proxy=proxy.url,
                                        OTEL_EXPORTER_OTLP_HEADERS="content-type=text/plain,Content-Encoding=br,x-a=1,X-A=2")
            self.assertEqual(result.returncode, 0, self.errors)
            self.assertEqual(proxy.requests, [])
        request = receiver.requests[0]
        self.assertEqual(request.path, "/in/v1/logs?a=b&c=%2F")
        self.assertEqual([request.headers.get_all(name) for name in ("content-type", "content-encoding", "x-a")],
                         [["application/x-protobuf"], ["gzip"], ["2"]])

    def test_a_refused_address_shows_no_password(self):
        for address in ("http://user:secret@collector.example/secret?key=secret", "user:secret@collector.example", "ftp://u:secret@h"):
            result = self.run_forwarder(address)
            self.assertEqual(result.returncode, 78)
            self.assertNotIn("secret", result.stdout + result.stderr)

    def test_renewed_credentials_are_read(self):
        """Certificates, then the token: each old one fails, and the new one ends a wait of minutes."""
        self.add(3)
        secrets = os.path.join(self.state, "credentials")
        os.mkdir(secrets)

        def write(name, text):
            with open(os.path.join(secrets, "new"), "w") as file:
                file.write(text)
            os.rename(os.path.join(secrets, "new"), os.path.join(secrets, name))

        def content(path):
            with open(path) as file:
                return file.read()

        (server, server_key), (client, client_key), (old, old_key) = (
            make_certificate(self.state, name) for name in ("server", "client", "old"))
        for name, text in (("otlp-headers", "authorization=old"), ("otlp-certificate", content(old)),
                           ("otlp-client-certificate", content(old)), ("otlp-client-key", content(old_key))):
            write(name, text)
        with Receiver(lambda request, number: Answer(200 if request.headers["authorization"] == "new" else 401),
                      certificate=server, key=server_key, client=client) as receiver:
            process = subprocess.Popen([FORWARDER], stderr=subprocess.PIPE, text=True, env=self.environment(
                receiver, CREDENTIALS_DIRECTORY=secrets, TESSEL_FORWARD_HOLD="86400", TESSEL_FORWARD_RETRY="86400"))
            self.addCleanup(process.stderr.close)
            self.addCleanup(process.kill)
            self.assertRegex(process.stderr.readline(), "cannot be reached: .*certificate")
            write("otlp-certificate", content(server))
            self.assertRegex(process.stderr.readline(), "cannot be reached: ", "our own is refused")
            self.assertEqual(receiver.requests, [])
            write("otlp-client-key", content(client_key))
            write("otlp-client-certificate", content(client))
            while "takes nothing: 401" not in process.stderr.readline():
                self.assertIsNone(process.poll())
            write("otlp-headers", "authorization=new")
            harness.wait_for(lambda: not self.waiting())
            process.terminate()
            self.assertEqual(process.wait(60), 0)

    def test_a_request_ends_after_30_s_or_10_minutes(self):
        self.add(3)
        clock, over = os.path.join(self.state, "clock"), threading.Event()
        self.addCleanup(over.set)

        def slow(request, number):
            if number == 0:
                over.wait()
            return Answer(kind="drip" if number == 1 else "whole")

        with Receiver(slow) as receiver:
            process = subprocess.Popen([FORWARDER], stderr=subprocess.PIPE, text=True,
                                       env=self.environment(receiver, **FaultMachine.faults(STEADY=clock)))
            self.addCleanup(process.stderr.close)
            self.addCleanup(process.kill)

            def wakes():
                with open(f"/proc/{process.pid}/status") as file:
                    return int(re.search(r"voluntary_ctxt_switches:\s*(\d+)", file.read())[1])

            passed = 0
            for number, (limit, words) in enumerate(((30, "no byte has moved"), (600, "timed out"))):
                harness.wait_for(lambda: len(receiver.requests) > number)
                for step in range(0, limit + 15, 15):  # no step is a stall where bytes move
                    if step < limit - 15:
                        self.assertEqual(self.counters().get("retries", 0), number, "still within the limit")
                    with open(clock + ".new", "w") as file:
                        file.write(str(passed + step))
                    os.rename(clock + ".new", clock)
                    before = wakes()
                    harness.wait_for(lambda: wakes() > before + 2)
                passed += step
                self.assertIn(words, process.stderr.readline())
            harness.wait_for(lambda: not self.waiting())
            self.assertEqual(len(receiver.requests), 3)
            process.terminate()
            self.assertEqual(process.wait(60), 0)

    def test_a_clock_before_1970(self):
        self.add(3)
        self.query("UPDATE events SET time = -5000000")
        clock = os.path.join(self.state, "clock")
        with open(clock, "w") as file:
            file.write(str(-int(time.time()) - 1_000_000))
        with Receiver() as receiver:
            self.assertEqual(self.run_forwarder(receiver, **FaultMachine.faults(CLOCK=clock)).returncode, 0, self.errors)
        self.assertTrue(all(int(record["timeUnixNano"]) >= 0 for record in receiver.accepted_records()))
        self.assertEqual((self.counters()["delivered"], self.counters()["last_success"]), (3, 0))

    def test_a_reader_that_stays_does_not_fill_the_disk(self):
        self.add(4000, payload='{"Text":"' + "x" * 2000 + '%d"}')
        self.query("UPDATE meta SET value='8388608' WHERE key='limit_bytes'")
        reader = sqlite3.connect(self.path, isolation_level=None)
        self.addCleanup(reader.close)
        reader.execute("BEGIN")
        reader.execute("SELECT count(*) FROM events").fetchone()
        with Receiver() as receiver:
            self.assertEqual(self.run_forwarder(receiver).returncode, 66)
            self.assertIn("a reader that does not end keeps its log growing", self.errors)
            self.assertLess(os.path.getsize(self.path + "-wal"), 24 << 20)
            reader.execute("COMMIT")
            self.assertEqual(self.run_forwarder(receiver).returncode, 0, self.errors)
        self.assert_all_arrived_once(receiver, 4000)


if __name__ == "__main__":
    unittest.main()
