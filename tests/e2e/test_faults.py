"""The service while its database fails: killed outright (kill -9) and restarted on the same
port under a bounded load of sets, and frozen (SIGSTOP) with sets waiting on it: what was
acknowledged is kept, the service recovers by itself, requests that need no database are served
throughout, and the JSON application log stays JSON. And a database that is down when the service
starts, waited for. Each class of this module starts a private MariaDB of its own, so the other
tests' server is never touched."""
import json
import os
import pathlib
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import tokens
from service import Service, require_mysql

SCRIPT = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "mariadb.sh"
FAILURE = b'{"success":false,"value":""}'
WAIT_SECONDS = 60


def ok(value):
    return json.dumps({"success": True, "value": value}, separators=(",", ":")).encode()


def wait_until(condition, what):
    """Waits for a condition that a reply makes true (bounded, so a broken service fails)."""
    deadline = time.monotonic() + WAIT_SECONDS
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.02)


def gone(pid):
    """The process has ended (a zombie that init has not reaped yet has ended too)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except FileNotFoundError:
        return True


class Database:
    """A private MariaDB started and stopped through scripts/mariadb.sh."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="kvstore-faults-")

    def start(self):
        out = subprocess.run([str(SCRIPT), "start", self.dir, "strict", "nolog"], check=True,
                             capture_output=True, text=True, timeout=120).stdout
        return int(out.strip())

    def halt(self):
        """Stops the server; the next start takes the same port while it is free."""
        subprocess.run([str(SCRIPT), "stop", self.dir], check=False, capture_output=True,
                       timeout=120)

    def stop(self):
        self.halt()
        subprocess.run(["rm", "-rf", self.dir], check=False)

    def pid(self):
        with open(os.path.join(self.dir, "mysqld.pid")) as f:
            return int(f.read())

    def password(self):
        with open(os.path.join(self.dir, "password")) as f:
            return f.read().strip()


class Load:
    """Sets with a key, and a platform identity, of their own each, from a few threads, until
    stopped or `per_thread` sets each; records which were answered success."""

    def __init__(self, service, prefix, threads, per_thread):
        self.service = service
        self.stopping = threading.Event()
        self.lock = threading.Lock()
        self.acknowledged = []  # (token, key)
        self.failed = 0
        self.threads = [threading.Thread(target=self.run, args=(f"{prefix}{t}", per_thread))
                        for t in range(threads)]

    def run(self, name, count):
        for i in range(count):
            if self.stopping.is_set():
                return
            key = f"{name}-{i}"
            token = tokens.signed(uid="u-" + key, platformId="p-" + key, exp=int(time.time()) + 3600)
            try:
                r = self.service.request("POST", "/api/v1/storage/set",
                                         body=json.dumps({"key": key, "value": "v-" + key}),
                                         headers=tokens.bearer(token))
                answered = r.status == 200 and r.body == ok("v-" + key)
            except OSError:
                answered = False
            with self.lock:
                if answered:
                    self.acknowledged.append((token, key))
                else:
                    self.failed += 1

    def counts(self):
        with self.lock:
            return len(self.acknowledged), self.failed

    def start(self):
        for t in self.threads:
            t.start()

    def stop(self):
        self.stopping.set()

    def join(self):
        for t in self.threads:
            t.join(timeout=WAIT_SECONDS * 3)
            if t.is_alive():
                raise AssertionError("a set never got an answer")


@require_mysql
class DatabaseFaultTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.db = Database()
        try:
            cls.port = cls.db.start()
            cls.service = Service(mysql_overrides={
                "host": "127.0.0.1", "port": cls.port, "password": cls.db.password(),
                "database": "kvstore"}, extra_config='[log]\nformat = "json"\n').__enter__()
        except BaseException:
            cls.db.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        try:
            os.kill(cls.db.pid(), signal.SIGCONT)
        except (OSError, ValueError):
            pass
        cls.service.__exit__(None, None, None)
        cls.db.stop()

    def setUp(self):
        self.logged_before = len(self.service.read_stderr())

    def tearDown(self):
        # CTest shows this only when the test fails: what the service logged meanwhile.
        logged = self.service.read_stderr()[self.logged_before:]
        sys.stderr.write("service stderr during the test (last 4000 bytes):\n" + logged[-4000:])

    def assert_reads_back(self, acknowledged):
        for token, key in acknowledged:
            r = self.service.request("GET", "/api/v1/storage/get?key=" + key,
                                     headers=tokens.bearer(token))
            self.assertEqual(r.body, ok("v-" + key), key)

    def test_killed_database_loses_no_acknowledged_set_and_service_recovers(self):
        load = Load(self.service, "kill", threads=4, per_thread=5000)
        load.start()
        wait_until(lambda: load.counts()[0] >= 40, "sets before the kill")
        pid = self.db.pid()
        os.kill(pid, signal.SIGKILL)
        wait_until(lambda: gone(pid), "the killed server to end")
        failed_before = load.counts()[1]
        wait_until(lambda: load.counts()[1] > failed_before, "a set refused while the server is down")
        acknowledged_down = load.counts()[0]
        self.assertEqual(self.db.start(), self.port)
        wait_until(lambda: load.counts()[0] >= acknowledged_down + 40,
                   "sets acknowledged after the restart")
        load.stop()
        load.join()
        self.assertIsNone(self.service.process.poll(), "the service itself must keep running")
        self.assert_reads_back(load.acknowledged)
        # And it serves new sets as before.
        after = Load(self.service, "after", threads=1, per_thread=5)
        after.start()
        after.join()
        self.assertEqual(after.counts(), (5, 0))
        self.assert_reads_back(after.acknowledged)
        # Through the kill standard error stays one JSON object per line, the database client's
        # lines about the connections it threw away among them.
        lines = [json.loads(line) for line in self.service.read_stderr().splitlines()]
        self.assertTrue(any(line["msg"].startswith("[mysql] ") for line in lines))

    def test_frozen_database_holds_sets_but_not_preflights_or_refusals(self):
        pid = self.db.pid()
        os.kill(pid, signal.SIGSTOP)
        try:
            waiting = Load(self.service, "frozen", threads=20, per_thread=1)
            waiting.start()
            for _ in range(20):
                preflight = self.service.request(
                    "OPTIONS", "/api/v1/storage/set",
                    headers={"Origin": "http://elsewhere.example",
                             "Access-Control-Request-Method": "POST"})
                self.assertEqual(preflight.status, 204)
                refusal = self.service.request("GET", "/api/v1/storage/get?key=k",
                                               headers={"Authorization": "Bearer not-a-token"})
                self.assertEqual((refusal.status, refusal.body), (200, FAILURE))
            self.assertEqual(waiting.counts()[0], 0, "no set can succeed while the server is frozen")
        finally:
            os.kill(pid, signal.SIGCONT)
        waiting.join()
        self.assert_reads_back(waiting.acknowledged)
        after = Load(self.service, "thawed", threads=1, per_thread=5)
        after.start()
        after.join()
        self.assertEqual(after.counts(), (5, 0))

@require_mysql
class DatabaseDownAtStartTest(unittest.TestCase):
    """With KVSTORE_DATABASE_WAIT set, a service whose database is down when it starts waits for
    it, and serves once it is up; a refused login is not waited for."""

    def setUp(self):
        self.db = Database()
        self.addCleanup(self.db.stop)
        self.port = self.db.start()
        self.mysql = {"host": "127.0.0.1", "port": self.port, "password": self.db.password(),
                      "database": "kvstore"}

    def test_refused_login_ends_start_up_at_once(self):
        service = Service(mysql_overrides=dict(self.mysql, password="wrong"),
                          env={"KVSTORE_DATABASE_WAIT": "3600"}).launch()
        self.addCleanup(service.stop)
        self.assertEqual(service.process.wait(timeout=WAIT_SECONDS), 2)
        stderr = service.read_stderr()
        self.assertIn("[kvstore] fatal: Error 1045 (28000): Access denied", stderr)
        self.assertNotIn("retrying", stderr)

    def test_service_waits_for_a_database_down_at_start_and_then_serves(self):
        self.db.halt()
        service = Service(mysql_overrides=self.mysql, env={"KVSTORE_DATABASE_WAIT": "3600"},
                          extra_config='[log]\nformat = "json"\n').launch()
        self.addCleanup(service.stop)
        retrying = '"msg":"database not reachable, retrying"'
        self.assertIn(retrying, service.wait_for_stderr(retrying))
        self.assertIsNone(service.process.poll(), service.read_stderr())
        self.assertEqual(self.db.start(), self.port)
        wait_until(lambda: '"msg":"serving"' in service.read_stderr(), "the serving line")
        load = Load(service, "late", threads=1, per_thread=3)
        load.start()
        load.join()
        self.assertEqual(load.counts(), (3, 0))
        lines = [json.loads(line) for line in service.read_stderr().splitlines()]
        retries = [line for line in lines if line["msg"] == "database not reachable, retrying"]
        self.assertGreaterEqual(len(retries), 1)
        for line in retries:
            self.assertEqual(line["level"], "error")
            self.assertTrue(line["error"].startswith("Can't connect to server on '127.0.0.1'"),
                            line)
            self.assertRegex(line["retry_in"], r"^[0-9]+s$")
        service.process.send_signal(signal.SIGTERM)
        self.assertEqual(service.process.wait(timeout=WAIT_SECONDS), 0)


if __name__ == "__main__":
    unittest.main()
