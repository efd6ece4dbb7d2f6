import time
import unittest

import jwt

import tokens
from service import Service, require_mysql

REFUSAL = b'{"success":false,"value":""}'


@require_mysql
class TokenTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.service = Service(debug=True).__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.service.__exit__(None, None, None)

    def get(self, headers):
        return self.service.request("GET", "/api/v1/storage/get?key=k", headers=headers)

    def assertRefused(self, headers, msg=None):
        r = self.get(headers)
        self.assertEqual((r.status, r.body), (200, REFUSAL), msg)
        self.assertEqual(r.header("Content-Type"), "application/json; charset=utf-8")

    def assertAccepted(self, headers, msg=None):
        r = self.get(headers)
        self.assertEqual((r.status, r.body), (200, b'{"success":true,"value":""}'), msg)

    def test_authorization_header_forms(self):
        token = tokens.signed()
        cases = [
            ("no header", {}, False),
            ("seven bytes only", {"Authorization": "Bearer "}, False),
            ("shorter than seven", {"Authorization": "abc"}, False),
            ("no scheme word", {"Authorization": token}, False),
            ("two blanks after scheme", {"Authorization": "Bearer  " + token}, False),
            ("Bearer", {"Authorization": "Bearer " + token}, True),
            ("any seven bytes", {"Authorization": "xY#!%& " + token}, True),
            ("lower-case scheme", {"authorization": "bearer " + token}, True),
        ]
        for name, headers, accepted in cases:
            with self.subTest(name):
                (self.assertAccepted if accepted else self.assertRefused)(headers)

    def test_algorithms(self):
        for alg in ("HS256", "HS384", "HS512"):
            with self.subTest(alg):
                self.assertAccepted(tokens.bearer(tokens.signed(alg=alg)))
        none_token = jwt.encode(tokens.claims(), None, algorithm="none")
        self.assertRefused(tokens.bearer(none_token), "alg none")
        rs256 = tokens.assembled({"alg": "RS256", "typ": "JWT"}, tokens.claims())
        self.assertRefused(tokens.bearer(rs256), "alg RS256 with an HMAC signature")
        self.assertRefused(tokens.bearer(tokens.signed(secret="another-secret")), "wrong key")

    def test_time_claims(self):
        now = int(time.time())
        cases = [
            ("exp is the current second", {"exp": now}, False),
            ("exp current second plus 0.9", {"exp": now + 0.9}, False),
            ("exp in the past", {"exp": now - 10}, False),
            ("exp zero", {"exp": 0}, False),
            ("exp as text", {"exp": str(now + 600)}, False),
            ("exp ahead", {"exp": now + 600}, True),
            ("fractional exp ahead", {"exp": now + 600.5}, True),
            ("future nbf", {"nbf": now + 600}, False),
            ("past nbf", {"nbf": now - 600}, True),
            ("future iat", {"iat": now + 600}, True),
            ("aud iss sub of any kind", {"aud": 5, "iss": [1], "sub": {"a": 1}}, True),
        ]
        for name, overrides, accepted in cases:
            with self.subTest(name):
                token = tokens.assembled({"alg": "HS256", "typ": "JWT"},
                                         tokens.claims(**overrides))
                (self.assertAccepted if accepted else self.assertRefused)(tokens.bearer(token))

    def test_malformed_tokens(self):
        token = tokens.signed()
        header, payload, signature = token.split(".")
        cases = [
            ("two segments", header + "." + payload),
            ("four segments", token + "." + signature),
            ("padded segment", header + "=." + payload + "." + signature),
            ("header not json", tokens.b64url(b"{nope") + "." + payload + "." + signature),
            ("claims an array", tokens.assembled({"alg": "HS256"}, "[1]")),
            ("no alg", tokens.assembled({"typ": "JWT"}, tokens.claims())),
            ("alg in lower case", tokens.assembled({"alg": "hs256"}, tokens.claims())),
        ]
        for name, bad in cases:
            with self.subTest(name):
                self.assertRefused(tokens.bearer(bad))

    def test_claims_of_the_wrong_kind_end_in_500(self):
        cases = [
            ("no exp", {"exp": ...}),
            ("uid a number", {"uid": 7}),
            ("no platform", {"platform": ...}),
            ("platformId null", {"platformId": None}),
        ]
        for name, overrides in cases:
            with self.subTest(name):
                r = self.get(tokens.bearer(tokens.signed(**overrides)))
                self.assertEqual((r.status, r.body), (500, b""))
        # The service goes on serving after a raised failure.
        self.assertAccepted(tokens.bearer(tokens.signed()))

    def test_unmatched_path(self):
        r = self.service.request("GET", "/nothing/here")
        self.assertEqual((r.status, r.body), (200, REFUSAL))
        r = self.service.request("GET", "/nothing/here", headers=tokens.bearer(tokens.signed()))
        self.assertEqual((r.status, r.body), (404, b"404 page not found"))
        self.assertEqual(r.header("Content-Type"), "text/plain")

    def test_empty_uid_is_a_user(self):
        headers = tokens.bearer(tokens.signed(uid=""))
        r = self.service.request("POST", "/api/v1/storage/set", '{"key":"k","value":"empty"}',
                                 headers)
        self.assertEqual(r.body, b'{"success":true,"value":"empty"}')
        r = self.service.request("GET", "/api/v1/storage/get?key=k", headers=headers)
        self.assertEqual(r.body, b'{"success":true,"value":"empty"}')

    def test_debug_lines_name_length_and_uid_but_never_the_token(self):
        token = tokens.signed(uid="debug-user")
        self.get(tokens.bearer(token))
        self.get({})
        log = self.service.read_stderr()
        self.assertIn(f'msg={len(token) + 7}', log)
        self.assertIn('level=debug msg=0\n', log)
        self.assertIn('msg="jwt uid" uid=debug-user', log)
        self.assertNotIn(token.split(".")[2], log)


if __name__ == "__main__":
    unittest.main()
