"""How the process starts and ends: -version, settings refused, signals and the ordered stop."""
import http.client
import json
import re
import signal
import subprocess
import time
import unittest

import harness
import service
import tokens

AES_KEY = "k" * 32
KEYS = f'[crypto]\njwt_secret = "secret"\naes_key = "{AES_KEY}"\n'
# Nothing listens on port 1: a setting that passes its check reaches the store and fails there.
MYSQL = '[mysql]\nhost = "127.0.0.1"\nport = 1\nuser = "kvstore"\n'
REACHED_STORE = "[kvstore] fatal: Can't connect to server on '127.0.0.1'"
TIMEOUT = 30


class VersionTest(unittest.TestCase):
    def test_version_is_printed_without_reading_a_configuration(self):
        for flag in ("-version", "--version"):
            with self.subTest(flag=flag):
                done = harness.run([flag])
                self.assertEqual((done.status, done.stderr), (0, ""))
                self.assertRegex(done.stdout, r"^kvstore \d+\.\d+\.\d+( \(commit [0-9a-f]+\))?\n$")


class SettingsTest(unittest.TestCase):
    def test_server_settings_that_cannot_work_are_refused_before_the_store(self):
        cases = [
            ('listen = "127.0.0.1:99999"', "[server] listen: port 99999"),
            ('listen = "localhost"', "[server] listen: address localhost: missing port"),
            ("max_body_bytes = -1", "[server] max_body_bytes must not be negative"),
            ('trusted_proxies = ["10.0.0.1", "proxy.example"]',
             "[server] trusted_proxies: invalid trusted proxy: proxy.example"),
            ("shutdown_timeout = -5", "[server] shutdown_timeout must be 0 to"),
            ("idle_timeout = 86401", "[server] idle_timeout 86401 is out of range (0 to 86400)"),
        ]
        for setting, error in cases:
            with self.subTest(setting=setting):
                done = harness.run([], files={"config.toml": KEYS + MYSQL + "[server]\n" + setting})
                self.assertEqual(done.status, 2)
                self.assertIn(error, done.stderr.splitlines()[0])
                self.assertNotIn(REACHED_STORE, done.stderr)
        done = harness.run([], files={"config.toml": KEYS + MYSQL +
                                      '[server]\nlisten = "127.0.0.1:65535"\nshutdown_timeout = 0'})
        self.assertIn(REACHED_STORE, done.stderr)


def wait_for_line(svc, pattern):
    """Waits until the service's standard error holds a line matching `pattern`; returns it."""
    deadline = time.monotonic() + TIMEOUT
    while time.monotonic() < deadline:
        for line in svc.read_stderr().splitlines():
            if re.search(pattern, line):
                return line
        if svc.process.poll() is not None:
            break
        time.sleep(0.02)
    raise AssertionError(f"no line matching {pattern!r} in: {svc.read_stderr()}")


@service.require_mysql
class SignalTest(unittest.TestCase):
    def start(self, extra_server=""):
        svc = service.Service(extra_server=extra_server)
        svc.__enter__()
        self.addCleanup(svc.__exit__, None, None, None)
        return svc

    def held_set(self, svc):
        """Sends a set that waits on a write lock held by another session: returns the client
        connection and the locking session, once the server is waiting for the lock."""
        locker = subprocess.Popen(
            ["mariadb", "--unbuffered", *self.mysql_args(svc), "-e",
             "LOCK TABLES kv_storage WRITE; SELECT 'locked'; SELECT SLEEP(3600);"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.addCleanup(locker.stdout.close)
        self.addCleanup(locker.wait)
        self.addCleanup(locker.kill)
        self.assertEqual(locker.stdout.readline().strip(), "locked")
        conn = http.client.HTTPConnection("127.0.0.1", svc.port, timeout=TIMEOUT)
        self.addCleanup(conn.close)
        body = json.dumps({"key": "k", "value": "v"})
        conn.request("POST", "/api/v1/storage/set", body=body,
                     headers={"Authorization": "Bearer " + tokens.signed()})
        # The barrier: the statement is waiting for the table lock.
        deadline = time.monotonic() + TIMEOUT
        while time.monotonic() < deadline:
            waiting = service.sql(None, "SELECT COUNT(*) FROM information_schema.PROCESSLIST "
                                        f"WHERE DB = '{svc.database}' "
                                        "AND STATE LIKE 'Waiting for table%'")
            if int(waiting[0][0]) > 0:
                return conn, locker
            time.sleep(0.02)
        raise AssertionError("the set never waited for the lock")

    @staticmethod
    def mysql_args(svc):
        m = service.mysql_settings()
        return ["-h", m["host"], "-P", str(m["port"]), "-u", m["user"], "-p" + m["password"],
                "--batch", "--skip-column-names", svc.database]

    def test_sigterm_lets_the_request_in_flight_finish_and_exits_zero(self):
        svc = self.start()
        self.assertRegex(wait_for_line(svc, 'msg=serving'),
                         rf'address="127\.0\.0\.1:{svc.port}" database="\S+/{svc.database}" '
                         r'version="\d+\.\d+\.\d+')
        self.assertNotIn(service.mysql_settings()["password"], svc.read_stderr())
        conn, locker = self.held_set(svc)
        svc.process.send_signal(signal.SIGTERM)
        wait_for_line(svc, r'msg="stopping http server" shutdown_timeout=10s signal=SIGTERM')
        locker.kill()
        answer = conn.getresponse()
        self.assertEqual((answer.status, answer.read()), (200, b'{"success":true,"value":"v"}'))
        self.assertEqual(answer.getheader("Connection"), "close")
        self.assertEqual(svc.process.wait(TIMEOUT), 0)
        last = svc.read_stderr().splitlines()[-1]
        self.assertRegex(last, r'level=info msg="http server stopped"$')
        self.assertEqual(svc.sql("SELECT COUNT(*) FROM kv_storage"), [["1"]])

    def test_second_signal_cuts_off_at_once(self):
        svc = self.start()
        conn, _ = self.held_set(svc)
        svc.process.send_signal(signal.SIGINT)
        wait_for_line(svc, r'msg="stopping http server" shutdown_timeout=10s signal=SIGINT')
        svc.process.send_signal(signal.SIGTERM)
        # The lock is still held: the set's call is interrupted, and the stop goes on in order.
        self.assertEqual(svc.process.wait(TIMEOUT), 0)
        stderr = svc.read_stderr()
        self.assertRegex(stderr.splitlines()[-1], r'level=info msg="http server stopped" cut_off=1$')
        self.assertIn("discarding broken connection: Lost connection to server during query", stderr)
        self.assertRegex(stderr, r'level=error msg="set value error" error="Lost connection')
        with self.assertRaises((http.client.RemoteDisconnected, ConnectionError)):
            conn.getresponse()

    def test_zero_shutdown_timeout_cuts_off_at_once(self):
        svc = self.start("shutdown_timeout = 0")
        self.held_set(svc)
        svc.process.send_signal(signal.SIGTERM)
        self.assertEqual(svc.process.wait(TIMEOUT), 0)
        self.assertRegex(svc.read_stderr(), r'msg="stopping http server" shutdown_timeout=0s '
                                            r'signal=SIGTERM')
        self.assertRegex(svc.read_stderr().splitlines()[-1], r'cut_off=1$')

    def test_sighup_reloads_and_sigpipe_changes_nothing(self):
        svc = self.start()
        svc.process.send_signal(signal.SIGHUP)
        # The same file again: nothing changed.
        wait_for_line(svc, r'level=info msg=reloaded changed=$')
        svc.process.send_signal(signal.SIGPIPE)
        r = svc.request("GET", "/api/v1/storage/get?key=a",
                        headers={"Authorization": "Bearer " + tokens.signed()})
        self.assertEqual(r.status, 200)
        # Pending lower-numbered signals are delivered first: had either ended the process,
        # it would not have exited 0 on SIGTERM.
        svc.process.send_signal(signal.SIGTERM)
        self.assertEqual(svc.process.wait(TIMEOUT), 0)
        self.assertNotIn("error", svc.read_stderr())


if __name__ == "__main__":
    unittest.main()
