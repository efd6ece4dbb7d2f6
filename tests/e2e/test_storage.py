import base64
import json
import subprocess
import unittest
import uuid

import tokens
from service import AES_KEY, Service, require_mysql

FAILURE = b'{"success":false,"value":""}'


def ok(value):
    return json.dumps({"success": True, "value": value}, separators=(",", ":"),
                      ensure_ascii=False).encode()


def openssl_stored_text(value: bytes) -> str:
    """The stored form as an independent tool computes it: AES-256-CBC, IV = first 16 key
    bytes, PKCS#7, Base64."""
    out = subprocess.run(
        ["openssl", "enc", "-aes-256-cbc", "-K", AES_KEY.encode().hex(),
         "-iv", AES_KEY[:16].encode().hex(), "-base64", "-A"],
        input=value, check=True, capture_output=True).stdout
    return out.decode().strip()


@require_mysql
class StorageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.service = Service().__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.service.__exit__(None, None, None)

    def setUp(self):
        self.headers = tokens.bearer(tokens.signed(uid=self.id()))

    def post(self, endpoint, body):
        # The table keeps one row per platform identity, so each write comes with a fresh one
        # unless a test is about that rule.
        headers = tokens.bearer(tokens.signed(uid=self.id(), platformId=uuid.uuid4().hex))
        return self.service.request("POST", "/api/v1/storage/" + endpoint, body, headers)

    def get(self, query):
        return self.service.request("GET", "/api/v1/storage/get?" + query, headers=self.headers)

    def test_set_get_del_round_trip(self):
        r = self.post("set", '{"key":"k","value":"abc"}')
        self.assertEqual((r.status, r.body), (200, ok("abc")))
        self.assertEqual(r.header("Content-Type"), "application/json; charset=utf-8")
        self.assertEqual(self.get("key=k").body, ok("abc"))
        r = self.post("del", '{"key":"k","value":"echoed"}')
        self.assertEqual(r.body, ok("echoed"))
        self.assertEqual(self.get("key=k").body, ok(""))
        rows = self.service.sql(f"SELECT value FROM kv_storage WHERE uid='{self.id()}'")
        self.assertEqual(rows, [[""]])

    def test_value_reaches_the_table_only_as_ciphertext(self):
        value = "secret ☃ value"
        self.post("set", json.dumps({"key": "c", "value": value}))
        rows = self.service.sql(f"SELECT value FROM kv_storage WHERE uid='{self.id()}'")
        self.assertEqual(rows, [[openssl_stored_text(value.encode())]])
        self.assertNotIn(value, rows[0][0])
        base64.b64decode(rows[0][0], validate=True)

    def test_never_set_key_and_empty_value(self):
        self.assertEqual(self.get("key=never").body, ok(""))
        self.assertEqual(self.post("set", '{"key":"e","value":""}').body, ok(""))
        self.assertEqual(self.get("key=e").body, ok(""))

    def test_bodies(self):
        cases = [
            ("null body", "null", ok("")),
            ("empty object", "{}", ok("")),
            ("member names in other case", '{"KEY":"a","VALUE":"b"}', ok("b")),
            ("later duplicate wins", '{"key":"a","key":"c","value":"v"}', ok("v")),
            ("trailing bytes after the value", '{"key":"t","value":"v"} and more', ok("v")),
            ("leading white space", ' \n {"key":"w","value":"v"}', ok("v")),
            ("key a number", '{"key":1,"value":"b"}', FAILURE),
            ("array", "[]", FAILURE),
            ("string", '"text"', FAILURE),
            ("empty body", "", FAILURE),
            ("cut short", '{"key":"a"', FAILURE),
        ]
        for endpoint in ("set", "del"):
            for name, body, expected in cases:
                with self.subTest(endpoint=endpoint, case=name):
                    self.assertEqual(self.post(endpoint, body).body, expected)

    def test_duplicate_member_and_case_address_the_right_key(self):
        self.post("set", '{"key":"a","key":"c","value":"from-dup"}')
        self.assertEqual(self.get("key=c").body, ok("from-dup"))
        self.assertEqual(self.get("key=C").body, ok("from-dup"))  # case-insensitive collation

    def test_length_limits_count_bytes(self):
        cases = [
            ("key of 255 bytes", {"key": "k" * 255, "value": "v"}, ok("v")),
            ("key of 256 bytes", {"key": "k" * 256, "value": "v"}, FAILURE),
            ("key of 128 two-byte characters", {"key": "é" * 128, "value": "v"}, FAILURE),
            ("value of 256 bytes", {"key": "v", "value": "x" * 256}, FAILURE),
            ("value of 175 bytes fits the column", {"key": "v", "value": "x" * 175},
             ok("x" * 175)),
        ]
        for name, body, expected in cases:
            with self.subTest(name):
                self.assertEqual(self.post("set", json.dumps(body, ensure_ascii=False)).body,
                                 expected)
        self.assertEqual(self.get("key=" + "k" * 256).body, FAILURE)

    def test_value_too_long_for_the_column_is_refused_by_the_store(self):
        r = self.post("set", json.dumps({"key": "long", "value": "x" * 176}))
        self.assertEqual((r.status, r.body), (200, FAILURE))
        self.assertIn('msg="set value error" error="Error 1406 (22001): Data too long',
                      self.service.read_stderr())
        self.assertEqual(self.get("key=long").body, ok(""))

    def test_query_rules(self):
        self.post("set", '{"key":"a","value":"A"}')
        self.post("set", '{"key":"a b","value":"AB"}')
        cases = [
            ("key=a&key=b", ok("A")),
            ("key=a+b", ok("AB")),
            ("key=a%20b", ok("AB")),
            ("x=1&&key=a", ok("A")),
            ("key=%zz", FAILURE),
            ("key=a;b", FAILURE),
            ("key", FAILURE),
            ("key=", FAILURE),
            ("other=a", FAILURE),
        ]
        for query, expected in cases:
            with self.subTest(query):
                self.assertEqual(self.get(query).body, expected)

    def test_answer_escaping(self):
        value = '<b> & "q" \\ \n\u2028 é'
        self.post("set", json.dumps({"key": "esc", "value": value}))
        self.assertEqual(
            self.get("key=esc").body,
            b'{"success":true,"value":"\\u003cb\\u003e \\u0026 \\"q\\" \\\\ \\n\\u2028 \xc3\xa9"}')

    def test_a_platform_identity_holds_one_row(self):
        same = tokens.bearer(tokens.signed(uid=self.id(), platformId="shared-" + self.id()))
        r = self.service.request("POST", "/api/v1/storage/set", '{"key":"k1","value":"v1"}', same)
        self.assertEqual(r.body, ok("v1"))
        r = self.service.request("POST", "/api/v1/storage/set", '{"key":"k2","value":"v2"}', same)
        self.assertEqual(r.body, FAILURE)
        other_user = tokens.bearer(tokens.signed(uid="other-" + self.id(),
                                                 platformId="shared-" + self.id()))
        r = self.service.request("POST", "/api/v1/storage/set", '{"key":"k1","value":"EVIL"}',
                                 other_user)
        self.assertEqual(r.body, FAILURE)
        self.assertEqual(self.get("key=k1").body, ok("v1"))
        self.assertEqual(self.get("key=k2").body, ok(""))
        self.assertIn('msg="set value error"', self.service.read_stderr())

    def test_damaged_stored_texts(self):
        self.post("set", '{"key":"d","value":"v"}')
        where = f"WHERE uid='{self.id()}' AND `key`='d'"
        # Not Base64: the cipher's error turns into the empty value.
        self.service.sql(f"UPDATE kv_storage SET value='not base64!' {where}")
        self.assertEqual(self.get("key=d").body, ok(""))
        # Base64 of 15 bytes, not whole cipher blocks: raised, answered 500 by the recovery layer.
        fifteen = base64.b64encode(b"x" * 15).decode()
        self.service.sql(f"UPDATE kv_storage SET value='{fifteen}' {where}")
        r = self.get("key=d")
        self.assertEqual((r.status, r.body), (500, b""))
        self.assertIn("[Recovery]", self.service.wait_for_stderr("[Recovery]"))
        self.assertIn(" | 500 |", self.service.wait_for_stdout(" | 500 |"))
        # The service goes on.
        self.assertEqual(self.get("key=never").body, ok(""))

    def test_empty_key_is_allowed_for_set_only(self):
        self.assertEqual(self.post("set", '{"key":"","value":"x"}').body, ok("x"))
        self.assertEqual(self.get("key=").body, FAILURE)
        self.assertEqual(self.get("").body, FAILURE)


@require_mysql
class FailingDatabaseTest(unittest.TestCase):
    def test_set_with_the_table_gone_logs_and_fails(self):
        with Service() as service:
            headers = tokens.bearer(tokens.signed())
            service.sql("DROP TABLE kv_storage")
            r = service.request("POST", "/api/v1/storage/set", '{"key":"k","value":"v"}',
                                headers)
            self.assertEqual((r.status, r.body), (200, FAILURE))
            r = service.request("GET", "/api/v1/storage/get?key=k", headers=headers)
            self.assertEqual((r.status, r.body), (200, FAILURE))
            log = service.read_stderr()
            self.assertIn('level=error msg="set value error" error="Error 1146 (42S02)', log)
            self.assertIn('level=error msg="get value error" error="Error 1146 (42S02)', log)


@require_mysql
class CausalReadsTest(unittest.TestCase):
    def test_causal_reads_on_a_server_that_is_no_galera_node_warn_once_and_serve(self):
        with Service(extra_mysql="causal_reads = true") as service:
            headers = tokens.bearer(tokens.signed())
            r = service.request("POST", "/api/v1/storage/set", '{"key":"k","value":"v"}', headers)
            self.assertEqual(r.body, b'{"success":true,"value":"v"}')
            r = service.request("GET", "/api/v1/storage/get?key=k", headers=headers)
            self.assertEqual(r.body, b'{"success":true,"value":"v"}')
            log = service.read_stderr()
            self.assertEqual(log.count("causal_reads has no effect"), 1, log)
            self.assertIn('level=error msg="causal_reads has no effect: the database server is '
                          'not a Galera node"', log)


if __name__ == "__main__":
    unittest.main()
