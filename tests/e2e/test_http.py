import json
import re
import socket
import unittest

import tokens
from service import Service, require_mysql

RECORD = re.compile(
    r'^\[kvstore\] \d{4}/\d\d/\d\d - \d\d:\d\d:\d\d \| (\d{3}) \| +\S+ \| +(\S*) \| (\S+) +"(.*)"$')


def records(service):
    """The access-log records on standard output as (status, client, method, target)."""
    return [RECORD.match(line).groups() for line in service.read_stdout().splitlines()
            if RECORD.match(line)]


@require_mysql
class HttpTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.service = Service(debug=True, env={"KVSTORE_MODE": "release"}).__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.service.__exit__(None, None, None)

    def test_preflight_is_answered_before_the_token_check(self):
        r = self.service.request("OPTIONS", "/api/v1/storage/set",
                                 headers={"Origin": "http://page.example"})
        self.assertEqual((r.status, r.body), (204, b""))
        self.assertEqual(r.header("Access-Control-Allow-Origin"), "*")
        self.assertEqual(r.header("Access-Control-Allow-Methods"),
                         "GET,POST,PUT,PATCH,DELETE,HEAD,OPTIONS")
        self.assertEqual(r.header("Access-Control-Allow-Headers"), "*,Authorization")
        self.assertEqual(r.header("Access-Control-Max-Age"), "43200")
        self.assertIsNone(r.header("Vary"))

    def test_cross_origin_answers_carry_the_allow_origin_header(self):
        r = self.service.request("GET", "/api/v1/storage/get?key=k",
                                 headers={"Origin": "http://page.example"})
        self.assertEqual(r.header("Access-Control-Allow-Origin"), "*")
        r = self.service.request("GET", "/api/v1/storage/get?key=k")
        self.assertIsNone(r.header("Access-Control-Allow-Origin"))

    def test_access_log_records_every_chain_run_but_no_redirect(self):
        token = tokens.bearer(tokens.signed())
        self.service.request("GET", "/api/v1/storage/get?key=logged")
        self.service.request("OPTIONS", "/anything", headers={"Origin": "http://page.example"})
        self.service.request("GET", "/not/a/route", headers=token)
        r = self.service.request("GET", "/api/v1/storage/get/?key=a")
        self.assertEqual((r.status, r.header("Location")), (301, "/api/v1/storage/get?key=a"))
        r = self.service.request("POST", "/api/v1/storage/set/", body="{}")
        self.assertEqual((r.status, r.header("Location")), (307, "/api/v1/storage/set"))
        # The last request's record comes last.
        self.service.wait_for_stdout('"/api/v1/storage/set/"')
        seen = records(self.service)
        self.assertIn(("200", "127.0.0.1", "GET", "/api/v1/storage/get?key=logged"), seen)
        self.assertIn(("204", "127.0.0.1", "OPTIONS", "/anything"), seen)
        self.assertIn(("404", "127.0.0.1", "GET", "/not/a/route"), seen)
        self.assertFalse([s for s in seen if s[3].startswith("/api/v1/storage/get/")])
        self.assertNotIn("\x1b[", self.service.read_stdout())

    def test_body_logging_in_debug_mode(self):
        self.service.request("POST", "/api/v1/storage/set", body='{"key": "k", "value": "v"}')
        log = self.service.wait_for_stderr('msg="response body"')
        self.assertIn('msg="request body" body="{\\"key\\": \\"k\\", \\"value\\": \\"v\\"}" '
                      'method=POST uri=/api/v1/storage/set', log)
        self.assertIn('msg="response body" body="{\\"success\\":false,\\"value\\":\\"\\"}" '
                      'status=200', log)

    def test_a_preflight_is_not_body_logged(self):
        self.service.request("OPTIONS", "/preflight-only", headers={"Origin": "http://a.example"})
        self.service.request("OPTIONS", "/same-origin",
                             headers={"Origin": f"http://127.0.0.1:{self.service.port}"})
        # The second request's line is the barrier for the absence of the first one's.
        log = self.service.wait_for_stderr("uri=/same-origin")
        self.assertNotIn("uri=/preflight-only", log)
        # Same-origin is no cross-origin request: it goes down the chain like any other.
        self.assertIn('method=OPTIONS uri=/same-origin', log)

    def test_release_mode_prints_no_debug_lines_of_the_http_layer(self):
        self.assertNotIn("[kvstore-debug]", self.service.read_stdout())


@require_mysql
class ListenerTest(unittest.TestCase):
    def test_address_in_use_is_logged_and_exits_with_failure(self):
        # Bound but not listening: the service cannot bind, and nothing answers a connect.
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            service = Service()
            service.port = taken.getsockname()[1]
            with self.assertRaises(AssertionError) as failed:
                service.__enter__()
            service.__exit__(None, None, None)
        self.assertIn("kvstore exited with 1", str(failed.exception))
        self.assertIn(f'level=info msg="start http server listening 127.0.0.1:{service.port}"',
                      str(failed.exception))
        self.assertIn('level=error msg="http server run error: ', str(failed.exception))
        self.assertIn("address already in use", str(failed.exception))

    def test_in_json_mode_the_debug_error_line_is_json_too(self):
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            service = Service(debug=True, extra_config='[log]\nformat = "json"\n')
            service.port = taken.getsockname()[1]
            with self.assertRaises(AssertionError):
                service.__enter__()
            stderr = service.read_stderr()
            service.__exit__(None, None, None)
        messages = [json.loads(line)["msg"] for line in stderr.splitlines()]
        self.assertIn(f"[kvstore-debug] [ERROR] listen tcp 127.0.0.1:{service.port}: bind: "
                      "address already in use", messages)
        self.assertTrue(any(m.startswith("http server run error: ") for m in messages), messages)


if __name__ == "__main__":
    unittest.main()
