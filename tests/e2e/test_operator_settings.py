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
            ("[limits]\naddress_rate = -1\n", "[limits] address_rate -1 is out of range"),
            ('[cors]\nallow_origins = ["https://app.example/"]\n',
             '[cors] allow_origins: "https://app.example/" is not an origin'),
        ]
        for text, error in cases:
            with self.subTest(text=text):
                done = harness.run(["-c", "c.toml"], files={"c.toml": KEYS + text})
                self.assertEqual(done.status, 2)
                self.assertIn("[kvstore] fatal: " + error, done.stderr)

    def test_json_format_reaches_the_store_error(self):
        # The fatal report stays plain: it is written outside the application log.
        done = harness.run(["-c", "c.toml"],
                           files={"c.toml": KEYS + UNREACHABLE_DB + '[log]\nformat = "json"\n'})
        self.assertEqual(done.status, 2)
        self.assertIn("[kvstore] fatal: Can't connect to server on '127.0.0.1'", done.stderr)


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
