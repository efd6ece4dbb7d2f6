"""The operator's settings: the JSON application log, and refusals of settings that cannot work."""
import json
import unittest

import harness
from service import Service, require_mysql

KEYS = '[crypto]\njwt_secret = "secret"\naes_key = "' + "k" * 32 + '"\n'
# Nothing listens on port 1 of the loopback address: a start-up that gets past the settings
# checks stops at the store.
UNREACHABLE_DB = '[mysql]\nhost = "127.0.0.1"\nport = 1\nuser = "kvstore"\n'


class SettingsCheckTest(unittest.TestCase):
    def test_settings_that_cannot_work_end_start_up_naming_the_key(self):
        cases = [
            ('[log]\nformat = "xml"\n', '[log] format must be "text" or "json"'),
            ("[admin]\nheartbeat_timeout_ms = 0\n",
             "[admin] heartbeat_timeout_ms 0 is out of range (1 to 3600000)"),
            ("[mysql]\nread_timeout = -1\n", "[mysql] read_timeout -1 is out of range"),
            ("[mysql]\nconnect_timeout = 99999999999\n", "[mysql] connect_timeout 99999999999"),
            ('[admin]\nlisten = "127.0.0.1:99999"\n',
             "[admin] listen: port 99999 in 127.0.0.1:99999 is outside 0-65535"),
            ('[admin]\nlisten = "127.0.0.1:-1"\n', "[admin] listen: port -1"),
            ('[admin]\nlisten = "127.0.0.1"\n', "[admin] listen: address 127.0.0.1: missing port"),
            (UNREACHABLE_DB + "max_conn = -1\n", "[mysql] max_conn must not be negative"),
            (UNREACHABLE_DB + "max_idle_conn = -1\n", "[mysql] max_idle_conn must not be negative"),
            ("[limits]\naddress_rate = -1\n", "[limits] address_rate -1 is out of range"),
            ('[cors]\nallow_origins = ["https://app.example/"]\n',
             '[cors] allow_origins: "https://app.example/" is not an origin'),
        ]
        for text, error in cases:
            with self.subTest(text=text):
                done = harness.run(["-c", "c.toml"], files={"c.toml": KEYS + text})
                self.assertEqual(done.status, 2)
                self.assertIn("[kvstore] fatal: " + error, done.stderr)

    def test_in_json_mode_fatal_reports_are_json_objects(self):
        # Once the file is read its format holds, also for a settings refusal.
        json_log = '[log]\nformat = "json"\n'
        cases = [
            (UNREACHABLE_DB, "[kvstore] fatal: Can't connect to server on '127.0.0.1'"),
            (UNREACHABLE_DB + "max_conn = -1\n", "[kvstore] fatal: [mysql] max_conn must not"),
        ]
        for text, message in cases:
            with self.subTest(message):
                done = harness.run(["-c", "c.toml"], files={"c.toml": KEYS + text + json_log})
                self.assertEqual(done.status, 2)
                lines = [json.loads(line) for line in done.stderr.splitlines()]
                self.assertEqual(len(lines), 1, done.stderr)
                self.assertEqual(lines[0]["level"], "error")
                self.assertTrue(lines[0]["msg"].startswith(message), lines[0])


@require_mysql
class JsonLogTest(unittest.TestCase):
    def test_every_application_line_is_one_json_object(self):
        with Service(debug=True, extra_config='[log]\nformat = "json"\n') as service:
            r = service.request("POST", "/api/v1/storage/set", '{"key":"k","value":"v"}')
            self.assertEqual(r.status, 200)
            stderr = service.wait_for_stderr('"msg":"response body"')
        lines = [json.loads(line) for line in stderr.splitlines() if line.startswith("{")]
        self.assertEqual([line for line in stderr.splitlines() if line.startswith("time=")], [])
        start = next(l for l in lines if l.get("msg", "").startswith("start http server"))
        self.assertEqual(start["level"], "info")
        self.assertRegex(start["time"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
        body = next(l for l in lines if l.get("msg") == "request body")
        self.assertEqual((body["level"], body["method"], body["uri"], body["body"]),
                         ("debug", "POST", "/api/v1/storage/set", '{"key":"k","value":"v"}'))
        # The token check's debug line has no fields and a number as its message.
        self.assertTrue(any(l.get("msg") == "0" for l in lines))


if __name__ == "__main__":
    unittest.main()
