"""The admin listener: heartbeats, version and metrics, beside the service's own routes."""
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

import harness
import tokens
from service import Service, require_mysql

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
REFUSAL = b'{"success":false,"value":""}'


def sample(metrics_text, name, **labels):
    """The value of one sample of the exposition text, or None when it is absent."""
    want = ",".join(f'{k}="{v}"' for k, v in labels.items())
    line = name + ("{" + want + "}" if want else "")
    for text in metrics_text.splitlines():
        if text.startswith(line + " "):
            return float(text.rsplit(" ", 1)[1])
    return None


@require_mysql
class AdminListenerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.service = Service(admin=True).__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.service.__exit__(None, None, None)

    def test_probes_and_version(self):
        r = self.service.admin("/__lbheartbeat__")
        self.assertEqual((r.status, r.body), (200, b"{}"))
        self.assertEqual(r.header("Content-Type"), "application/json; charset=utf-8")
        r = self.service.admin("/__heartbeat__")
        self.assertEqual((r.status, r.body), (200, b'{"database":"ok"}'))
        r = self.service.admin("/__version__")
        self.assertEqual(r.status, 200)
        answer = json.loads(r.body)
        self.assertEqual(sorted(answer), ["commit", "version"])
        # The same build identity that -version prints.
        printed = harness.run(["-version"]).stdout.strip()
        commit = f" (commit {answer['commit']})" if answer["commit"] else ""
        self.assertEqual(printed, f"kvstore {answer['version']}{commit}")
        self.assertEqual(self.service.admin("/nothing").status, 404)

    def test_service_routes_and_chain_stay_as_they_are(self):
        # The admin paths are no routes of the service: without a token the refusal answers.
        for path in ("/__heartbeat__", "/metrics"):
            r = self.service.request("GET", path)
            self.assertEqual((r.status, r.body), (200, REFUSAL), path)
        # And the admin listener runs no token check.
        r = self.service.request("GET", "/__lbheartbeat__", port=self.service.admin_port,
                                 headers={"Origin": "http://elsewhere.example"})
        self.assertEqual(r.status, 200)
        self.assertIsNone(r.header("Access-Control-Allow-Origin"))

    def test_metrics_count_requests_refusals_and_pass_promtool(self):
        before = self.service.admin("/metrics").body.decode()
        ok = tokens.bearer(tokens.signed())
        body = '{"key":"m","value":"v"}'
        self.assertEqual(self.service.request("POST", "/api/v1/storage/set", body, ok).status, 200)
        refusals = {
            "malformed": {"Authorization": "Bearer not-a-token"},
            "bad_signature": tokens.bearer(tokens.signed(secret="another secret")),
            "expired": tokens.bearer(tokens.signed(exp=int(time.time()) - 10)),
            "not_yet_valid": tokens.bearer(tokens.signed(nbf=int(time.time()) + 3600)),
        }
        for headers in refusals.values():
            r = self.service.request("GET", "/api/v1/storage/get?key=m", headers=headers)
            self.assertEqual(r.body, REFUSAL)
        # Refused while being read, before any chain: a malformed head, a body over the bound.
        unread = {400: b"GARBAGE\r\n\r\n",
                  413: b"POST /api/v1/storage/set HTTP/1.1\r\nHost: a\r\n"
                       b"Content-Length: 2000000\r\n\r\n"}
        for status, request in unread.items():
            with socket.create_connection(("127.0.0.1", self.service.port), timeout=30) as s:
                s.sendall(request)
                self.assertTrue(s.recv(65536).startswith(b"HTTP/1.1 %d " % status))
        r = self.service.admin("/metrics")
        self.assertEqual(r.status, 200)
        self.assertEqual(r.header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8")
        after = r.body.decode()

        def grew(name, **labels):
            return (sample(after, name, **labels) or 0) - (sample(before, name, **labels) or 0)

        set_route = {"route": "/api/v1/storage/set"}
        self.assertEqual(grew("kvstore_http_requests_total", **set_route, status="200"), 1)
        self.assertEqual(grew("kvstore_http_request_duration_seconds_count", **set_route), 1)
        self.assertEqual(grew("kvstore_http_request_duration_seconds_bucket", **set_route,
                              le="+Inf"), 1)
        self.assertEqual(grew("kvstore_http_requests_total", route="/api/v1/storage/get",
                              status="200"), len(refusals))
        for reason in refusals:
            self.assertEqual(grew("kvstore_token_refusals_total", reason=reason), 1, reason)
        for status in unread:
            self.assertEqual(grew("kvstore_http_requests_total", route="unread",
                                  status=str(status)), 1, status)
        self.assertGreaterEqual(grew("kvstore_http_request_body_bytes_total"), len(body))
        self.assertGreaterEqual(grew("kvstore_http_response_body_bytes_total"),
                                len(REFUSAL) * len(refusals))
        self.assertGreaterEqual(sample(after, "kvstore_db_pool_open_connections"), 1)
        self.assertEqual(sample(after, "kvstore_db_pool_in_use_connections"), 0)
        self.assertEqual(sample(after, "kvstore_db_pool_waiting_callers"), 0)
        self.assertGreater(sample(after, "process_start_time_seconds"), 1.7e9)

        promtool = shutil.which("promtool")
        if promtool is None:
            self.skipTest("promtool not installed (Debian package prometheus)")
        check = subprocess.run([promtool, "check", "metrics"], input=r.body,
                               capture_output=True, timeout=30)
        self.assertEqual(check.returncode, 0, check.stdout.decode() + check.stderr.decode())


@require_mysql
class AdminListenerFailureTest(unittest.TestCase):
    def test_taken_admin_port_stops_the_service(self):
        service = Service(admin=True)
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", service.admin_port))
            taken.listen()
            try:
                try:
                    service.__enter__()
                except AssertionError as error:  # ended before the start-up wait saw the ports
                    self.assertIn("kvstore exited with 1", str(error))
                self.assertEqual(service.process.wait(timeout=30), 1)
                self.assertIn("http server run error: admin listener: listen tcp 127.0.0.1:"
                              f"{service.admin_port}: bind: address already in use",
                              service.read_stderr())
            finally:
                service.__exit__(None, None, None)


@require_mysql
class HeartbeatFrozenDatabaseTest(unittest.TestCase):
    """A private MariaDB, frozen with SIGSTOP: the heartbeat must answer 503 within its bound
    instead of hanging, and 200 again once the server runs; with [mysql] time-outs set, a
    storage call to the frozen server fails instead of hanging."""

    TIMEOUT_MS = 300

    @classmethod
    def setUpClass(cls):
        db_dir = tempfile.mkdtemp(prefix="kvstore-e2e-db-")
        cls.addClassCleanup(shutil.rmtree, db_dir, True)
        script = os.path.join(REPO, "scripts", "mariadb.sh")
        cls.addClassCleanup(subprocess.run, [script, "stop", db_dir], timeout=120)
        port = subprocess.run([script, "start", db_dir, "strict"], check=True,
                              capture_output=True, text=True, timeout=120).stdout.strip()
        with open(os.path.join(db_dir, "password")) as f:
            password = f.read().strip()
        with open(os.path.join(db_dir, "mysqld.pid")) as f:
            cls.db_pid = int(f.read().strip())
        server = {"host": "127.0.0.1", "port": int(port), "user": "kvstore", "password": password}
        cls.server = server
        cls.service = Service(admin=f"heartbeat_timeout_ms = {cls.TIMEOUT_MS}",
                              mysql_server=server,
                              extra_mysql="connect_timeout = 1\nread_timeout = 1\n"
                                          "write_timeout = 1").__enter__()
        cls.addClassCleanup(cls.service.__exit__, None, None, None)
        # First of the clean-ups: the service's own clean-up needs a running server.
        cls.addClassCleanup(os.kill, cls.db_pid, signal.SIGCONT)

    def heartbeat(self):
        return self.service.admin("/__heartbeat__")

    def wait_until_stopped(self):
        """SIGSTOP takes effect on each thread on its own; wait until every one is stopped."""
        tasks = f"/proc/{self.db_pid}/task"
        while True:
            states = []
            for task in os.listdir(tasks):
                try:
                    with open(f"{tasks}/{task}/stat") as f:
                        states.append(f.read().rsplit(")", 1)[1].split()[0])
                except FileNotFoundError:
                    continue
            if all(state in ("T", "t") for state in states):
                return
            time.sleep(0.01)

    def test_frozen_database_gives_503_then_200_and_time_outs_end_calls(self):
        self.assertEqual(self.heartbeat().status, 200)
        os.kill(self.db_pid, signal.SIGSTOP)
        try:
            self.wait_until_stopped()
            # The client's own time-out (30 s) is only the hang detector; the bound is the
            # service's. The second probe joins the ping still in flight.
            for _ in range(2):
                r = self.heartbeat()
                self.assertEqual((r.status, r.body), (503, b'{"database":"error"}'))
            self.assertEqual(self.service.admin("/__lbheartbeat__").status, 200)
            before = self.service.admin("/metrics").body.decode()
            r = self.service.request("GET", "/api/v1/storage/get?key=k",
                                     headers=tokens.bearer(tokens.signed()))
            self.assertEqual((r.status, r.body), (200, REFUSAL))
            after = self.service.admin("/metrics").body.decode()
            self.assertEqual(sample(after, "kvstore_db_errors_total", operation="get_value")
                             - sample(before, "kvstore_db_errors_total", operation="get_value"), 1)
            self.assertIn("get value error", self.service.wait_for_stderr("get value error"))
        finally:
            os.kill(self.db_pid, signal.SIGCONT)
        deadline = time.monotonic() + 60
        while self.heartbeat().status != 200:
            self.assertLess(time.monotonic(), deadline, "heartbeat did not recover")

    def test_stop_with_a_ping_hung_on_the_frozen_database(self):
        # No database time-outs: the ping would wait for good. The stop must still end, and
        # destroying what the abandoned ping holds must touch nothing freed (ASan tree).
        with Service(admin=f"heartbeat_timeout_ms = {self.TIMEOUT_MS}",
                     mysql_server=self.server) as service:
            self.assertEqual(service.admin("/__heartbeat__").status, 200)
            os.kill(self.db_pid, signal.SIGSTOP)
            try:
                self.wait_until_stopped()
                self.assertEqual(service.admin("/__heartbeat__").status, 503)
                service.process.send_signal(signal.SIGTERM)
                self.assertEqual(service.process.wait(timeout=60), 0, service.read_stderr())
            finally:
                os.kill(self.db_pid, signal.SIGCONT)
            self.assertIn("http server stopped", service.read_stderr())


if __name__ == "__main__":
    unittest.main()
