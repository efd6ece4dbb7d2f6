"""Token keys: previous HMAC secrets, a key set of public keys chosen by kid, issuer and
audience, and SIGHUP swapping in a new set while requests run. Every token here is signed by
python3-jwt with python3-cryptography, independently of the service's verifier."""
import http.client
import json
import os
import re
import signal
import threading
import time
import unittest

import jwt
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec, ed25519, rsa

import harness
import tokens
from service import JWT_SECRET, Service, require_mysql
from test_admin import sample

REFUSAL = b'{"success":false,"value":""}'
ACCEPTED = b'{"success":true,"value":""}'
ISSUER = "https://id.example"
AUDIENCE = "kvstore"
PREVIOUS = ["previous-secret-1", "previous-secret-2"]
TIMEOUT = 30


def public_jwk(private_key, kid, **members):
    """The public JWK of `private_key` as python3-jwt writes it, with a kid and more members."""
    public = private_key.public_key()
    if isinstance(private_key, rsa.RSAPrivateKey):
        jwk = jwt.algorithms.RSAAlgorithm.to_jwk(public)
    elif isinstance(private_key, ec.EllipticCurvePrivateKey):
        jwk = jwt.algorithms.ECAlgorithm.to_jwk(public)
    else:
        jwk = jwt.algorithms.OKPAlgorithm.to_jwk(public)
    return dict(json.loads(jwk), kid=kid, **members)


def key_set(*jwks):
    return json.dumps({"keys": list(jwks)})


KEYS = {
    "rsa": rsa.generate_private_key(public_exponent=65537, key_size=2048),
    "p256": ec.generate_private_key(ec.SECP256R1()),
    "p384": ec.generate_private_key(ec.SECP384R1()),
    "ed": ed25519.Ed25519PrivateKey.generate(),
    "new-ed": ed25519.Ed25519PrivateKey.generate(),
}
STRANGER = ec.generate_private_key(ec.SECP256R1())


def signed(key, alg, kid=..., **overrides):
    """A token over the claims with iss and aud, under `key` (a private key or a secret)."""
    headers = {} if kid is ... else {"kid": kid}
    claims = tokens.claims(**{"iss": ISSUER, "aud": AUDIENCE, **overrides})
    if isinstance(key, str):
        key = key.encode()
    return jwt.encode(claims, key, algorithm=alg, headers=headers)


class Get:
    """GETs on one keep-alive connection."""

    def __init__(self, port):
        self.conn = http.client.HTTPConnection("127.0.0.1", port, timeout=TIMEOUT)

    def __call__(self, token):
        self.conn.request("GET", "/api/v1/storage/get?key=k",
                          headers={"Authorization": "Bearer " + token})
        r = self.conn.getresponse()
        return r.status, r.read()

    def close(self):
        self.conn.close()


def wait_for_line(svc, pattern, after=0):
    """The first line of the service's standard error past line `after` that matches."""
    deadline = time.monotonic() + TIMEOUT
    while time.monotonic() < deadline:
        lines = svc.read_stderr().splitlines()[after:]
        for line in lines:
            if re.search(pattern, line):
                return line
        time.sleep(0.02)
    raise AssertionError(f"no line matching {pattern!r} in: {svc.read_stderr()}")


class KeySetStartupTest(unittest.TestCase):
    """A key set that cannot be used ends start-up, before the store, naming the file and key."""

    def test_unusable_key_sets_end_start_up(self):
        good = public_jwk(KEYS["p256"], "p256")
        private = dict(good, d="AAAA")
        cases = [
            ("private member", key_set(good, dict(private, kid="leaky")),
             'keys.json: key "leaky": holds the private member "d"'),
            ("malformed", '{"keys": [', "keys.json: not JSON"),
            ("no kid", key_set({k: v for k, v in good.items() if k != "kid"}),
             'keys.json: keys[0]: no "kid"'),
            ("small RSA", key_set(public_jwk(rsa.generate_private_key(65537, 1024), "small")),
             'keys.json: key "small": RSA modulus of 1024 bits'),
        ]
        crypto = f'[crypto]\njwt_secret = ""\naes_key = "{"k" * 32}"\njwks_file = "keys.json"\n'
        for name, text, error in cases:
            with self.subTest(name):
                done = harness.run([], files={"config.toml": crypto, "keys.json": text})
                self.assertEqual(done.status, 2)
                self.assertIn("[kvstore] fatal: [crypto] jwks_file: " + error, done.stderr)
        done = harness.run([], files={"config.toml": crypto})
        self.assertEqual(done.status, 2)
        self.assertIn("[kvstore] fatal: [crypto] jwks_file: open keys.json: no such file", done.stderr)


@require_mysql
class TokenKeysTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir_keys = key_set(
            public_jwk(KEYS["rsa"], "rsa"), public_jwk(KEYS["p256"], "p256"),
            public_jwk(KEYS["p384"], "p384", alg="ES384", use="sig"),
            public_jwk(KEYS["ed"], "ed"),
            dict(public_jwk(rsa.generate_private_key(65537, 2048), "enc"), use="enc"))
        cls.service = Service(admin=True, extra_config="")
        jwks = os.path.join(cls.service.dir.name, "keys.json")
        with open(jwks, "w") as f:
            f.write(cls.dir_keys)
        cls.service.extra_config = (
            f'jwt_previous_secrets = {json.dumps(PREVIOUS)}\njwks_file = "{jwks}"\n'
            f'jwt_issuer = "{ISSUER}"\njwt_audience = "{AUDIENCE}"\n' + cls.service.extra_config)
        cls.service.__enter__()
        cls.get = Get(cls.service.port)

    @classmethod
    def tearDownClass(cls):
        cls.get.close()
        cls.service.__exit__(None, None, None)

    def refusals(self):
        text = self.service.admin("/metrics").body.decode()
        return {reason: sample(text, "kvstore_token_refusals_total", reason=reason)
                for reason in ("bad_signature", "unknown_key", "bad_issuer", "bad_audience")}

    def test_each_algorithm_with_its_key(self):
        cases = [("RS256", "rsa"), ("RS384", "rsa"), ("RS512", "rsa"), ("PS256", "rsa"),
                 ("PS384", "rsa"), ("PS512", "rsa"), ("ES256", "p256"), ("ES384", "p384"),
                 ("EdDSA", "ed")]
        for alg, kid in cases:
            with self.subTest(alg):
                self.assertEqual(self.get(signed(KEYS[kid], alg, kid)), (200, ACCEPTED))
        for secret in [JWT_SECRET, *PREVIOUS]:
            for alg in ("HS256", "HS384", "HS512"):
                with self.subTest(alg, secret=secret):
                    self.assertEqual(self.get(signed(secret, alg)), (200, ACCEPTED))

    def test_refusals_and_their_reasons(self):
        pem = KEYS["p256"].public_key().public_bytes(
            serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo)
        unsigned = jwt.encode(tokens.claims(iss=ISSUER, aud=AUDIENCE), None, algorithm="none",
                              headers={"kid": "p256"})
        cases = [
            ("retired secret", signed("retired-secret", "HS256"), "bad_signature"),
            ("no kid", signed(KEYS["p256"], "ES256"), "unknown_key"),
            ("unknown kid", signed(KEYS["p256"], "ES256", "nobody"), "unknown_key"),
            ("kid of an RSA key", signed(KEYS["p256"], "ES256", "rsa"), "unknown_key"),
            ("kid of a P-256 key for ES384", signed(KEYS["p384"], "ES384", "p256"),
             "unknown_key"),
            ("kid of an EC key for EdDSA", signed(KEYS["ed"], "EdDSA", "p256"), "unknown_key"),
            ("key's alg is ES384 only", signed(KEYS["p384"], "ES256", "p384"), "unknown_key"),
            ("encryption key", signed(KEYS["rsa"], "RS256", "enc"), "unknown_key"),
            ("signed by a stranger", signed(STRANGER, "ES256", "p256"), "bad_signature"),
            # python3-jwt refuses to sign so; the HMAC is made by hand.
            ("HS256 under the public key's PEM", tokens.assembled(
                {"alg": "HS256", "kid": "p256"}, tokens.claims(iss=ISSUER, aud=AUDIENCE),
                secret=pem.decode()), "bad_signature"),
            ("HS256 under the key set's text", tokens.assembled(
                {"alg": "HS256", "kid": "p256"}, tokens.claims(iss=ISSUER, aud=AUDIENCE),
                secret=self.dir_keys), "bad_signature"),
            ("none", unsigned, "bad_signature"),
            ("no iss", signed(JWT_SECRET, "HS256", iss=...), "bad_issuer"),
            ("other iss", signed(KEYS["ed"], "EdDSA", "ed", iss="https://evil.example"),
             "bad_issuer"),
            ("no aud", signed(JWT_SECRET, "HS256", aud=...), "bad_audience"),
            ("other aud", signed(KEYS["rsa"], "PS256", "rsa", aud=["a", "b"]), "bad_audience"),
        ]
        for name, token, reason in cases:
            with self.subTest(name):
                before = self.refusals()
                self.assertEqual(self.get(token), (200, REFUSAL))
                after = self.refusals()
                self.assertEqual(after[reason], before[reason] + 1)
        self.assertEqual(self.get(signed(KEYS["ed"], "EdDSA", "ed", aud=["x", AUDIENCE])),
                         (200, ACCEPTED))

    def test_a_cached_token_still_expires(self):
        token = signed(KEYS["p256"], "ES256", "p256", exp=int(time.time()) + 2)
        self.assertEqual(self.get(token), (200, ACCEPTED))
        while time.time() < jwt.decode(token, options={"verify_signature": False})["exp"]:
            time.sleep(0.1)
        self.assertEqual(self.get(token), (200, REFUSAL))


@require_mysql
class ReloadTest(unittest.TestCase):
    def setUp(self):
        self.svc = Service()
        self.jwks = os.path.join(self.svc.dir.name, "keys.json")
        self.write_keys(public_jwk(KEYS["ed"], "ed"))
        self.svc.extra_config = f'jwks_file = "{self.jwks}"\n'
        self.svc.__enter__()
        self.addCleanup(self.svc.__exit__, None, None, None)
        self.config = os.path.join(self.svc.dir.name, "config.toml")

    def write_keys(self, *jwks):
        with open(self.jwks + ".new", "w") as f:
            f.write(key_set(*jwks))
        os.replace(self.jwks + ".new", self.jwks)

    def set_crypto(self, extra):
        """Rewrites the config file with `extra` [crypto] keys in place of the first ones."""
        self.svc.extra_config = extra
        with open(self.config, "w") as f:
            f.write(self.svc.config_text())

    def reload(self):
        """Sends SIGHUP; returns the one line it logs."""
        after = len(self.svc.read_stderr().splitlines())
        self.svc.process.send_signal(signal.SIGHUP)
        return wait_for_line(self.svc, r"msg=reloaded|msg=\"reload failed\"", after)

    def test_keys_added_and_removed_while_a_load_runs(self):
        old = signed(KEYS["ed"], "EdDSA", "ed")
        new = signed(KEYS["new-ed"], "EdDSA", "new-ed")
        hs = signed(JWT_SECRET, "HS256")
        stop = threading.Event()
        failures, counts = [], [0] * 4

        def load(i):
            get = Get(self.svc.port)
            try:
                while not stop.is_set():
                    for token in (old, hs):
                        answer = get(token)
                        counts[i] += 1
                        if answer != (200, ACCEPTED):
                            failures.append(answer)
            except Exception as e:  # a dropped connection counts as a failure
                failures.append(repr(e))
            finally:
                get.close()

        threads = [threading.Thread(target=load, args=(i,)) for i in range(4)]
        for t in threads:
            t.start()
        try:
            get = Get(self.svc.port)
            self.addCleanup(get.close)
            self.assertEqual(get(new), (200, REFUSAL))
            self.write_keys(public_jwk(KEYS["ed"], "ed"), public_jwk(KEYS["new-ed"], "new-ed"))
            self.set_crypto(f'jwt_previous_secrets = ["old-secret"]\njwks_file = "{self.jwks}"\n')
            self.assertRegex(self.reload(),
                             r'level=info msg=reloaded changed="jwt_previous_secrets,jwks_file"$')
            self.assertEqual(get(new), (200, ACCEPTED))
            self.assertEqual(get(signed("old-secret", "HS512")), (200, ACCEPTED))
            self.write_keys(public_jwk(KEYS["ed"], "ed"))
            self.set_crypto(f'jwks_file = "{self.jwks}"\n')
            self.assertRegex(self.reload(),
                             r'level=info msg=reloaded changed="jwt_previous_secrets,jwks_file"$')
            # The same connection, a token cached there before: the new set refuses it.
            self.assertEqual(get(new), (200, REFUSAL))
            self.assertEqual(get(signed("old-secret", "HS512")), (200, REFUSAL))
            self.assertRegex(self.reload(), r"level=info msg=reloaded changed=$")
        finally:
            stop.set()
            for t in threads:
                t.join()
        self.assertEqual(failures, [])
        self.assertTrue(all(counts), counts)
        self.assertNotIn(JWT_SECRET, self.svc.read_stderr())

    def test_a_broken_reload_keeps_the_keys_in_use(self):
        token = signed(KEYS["ed"], "EdDSA", "ed")
        get = Get(self.svc.port)
        self.addCleanup(get.close)
        self.assertEqual(get(token), (200, ACCEPTED))
        def overwrite(path, text):
            with open(path, "w") as f:
                f.write(text)

        keys_setting = r' setting="\[crypto\] jwks_file"$'
        cases = [
            ("key set not JSON", lambda: overwrite(self.jwks, '{"keys":'),
             r'error="\[crypto\] jwks_file: \S+keys.json: not JSON', keys_setting),
            ("private key",
             lambda: overwrite(self.jwks, key_set(dict(public_jwk(KEYS["ed"], "ed"), d="AAAA"))),
             r'error=".*key \\"ed\\": holds the private member', keys_setting),
            ("config not TOML", lambda: overwrite(self.config, "[crypto\n"),
             r'error="Near line', rf" setting={re.escape(self.config)}$"),
            ("too many secrets", lambda: self.set_crypto(
                f'jwt_previous_secrets = {json.dumps(["s"] * 9)}\njwks_file = "{self.jwks}"\n'),
             r'error="\[crypto\] jwt_previous_secrets holds 9 secrets',
             r' setting="\[crypto\] jwt_previous_secrets"$'),
        ]
        for name, breaks, error, setting in cases:
            with self.subTest(name):
                self.write_keys(public_jwk(KEYS["ed"], "ed"))
                self.set_crypto(f'jwks_file = "{self.jwks}"\n')
                breaks()
                line = self.reload()
                self.assertRegex(line, r'level=error msg="reload failed" ' + error)
                self.assertRegex(line, setting)
                self.assertEqual(get(token), (200, ACCEPTED))
                self.assertEqual(get(signed(KEYS["ed"], "EdDSA", "ed", uid="fresh")),
                                 (200, ACCEPTED))


if __name__ == "__main__":
    unittest.main()
