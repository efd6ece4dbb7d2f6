"""TLS on the service listener: the answers, versions, ALPN, resumption, plain text refused, the
settings refused at start, a SIGHUP reload of the certificate under load, close_notify on stop.

Certificates are made here with `openssl req` in a temporary directory, never committed."""
import http.client
import json
import os
import re
import signal
import socket
import ssl
import subprocess
import tempfile
import threading
import time
import unittest
import warnings

import harness
import service
import tokens
from test_http import records

TIMEOUT = 30
KEYS = '[crypto]\njwt_secret = "secret"\naes_key = "' + "k" * 32 + '"\n'
UNREACHABLE_DB = '[mysql]\nhost = "127.0.0.1"\nport = 1\nuser = "kvstore"\n'
REACHED_STORE = "[kvstore] fatal: Can't connect to server on '127.0.0.1'"


def make_certificate(directory, name):
    """A self-signed certificate for localhost and 127.0.0.1 with its P-256 key: (cert, key)."""
    cert = os.path.join(directory, name + ".pem")
    key = os.path.join(directory, name + ".key")
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
         "-nodes", "-days", "1", "-subj", "/CN=localhost",
         "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1",
         "-keyout", key, "-out", cert],
        check=True, capture_output=True, timeout=TIMEOUT)
    return cert, key


def der(cert_path):
    with open(cert_path) as f:
        return ssl.PEM_cert_to_DER_cert(f.read())


def client_context(cafile, **versions):
    context = ssl.create_default_context(cafile=cafile)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # TLS 1.0 and 1.1, to be refused
        for name, value in versions.items():
            setattr(context, name, value)
    return context


def tls_settings(cert, key):
    return f'tls_certificate = "{cert}"\ntls_key = "{key}"\n'


class TlsService(service.Service):
    """A Service whose listener speaks TLS with the certificate and key at fixed paths."""

    def __init__(self, **kwargs):
        self.files = tempfile.TemporaryDirectory(prefix="kvstore-tls-")
        self.cert, self.key = make_certificate(self.files.name, "service")
        self.cafile = self.cert
        super().__init__(extra_server=tls_settings(self.cert, self.key), **kwargs)

    def stop(self):
        super().stop()
        self.files.cleanup()

    def connection(self, context=None):
        context = context or client_context(self.cafile)
        return http.client.HTTPSConnection("127.0.0.1", self.port, timeout=TIMEOUT,
                                           context=context)

    def https(self, method, target, body=None, headers=None, conn=None, context=None):
        own = conn is None
        conn = conn or self.connection(context)
        try:
            conn.request(method, target, body=body, headers=headers or {})
            r = conn.getresponse()
            return service.Response(r.status, r.getheaders(), r.read())
        finally:
            if own:
                conn.close()


@service.require_mysql
class TlsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.svc = TlsService().__enter__()
        cls.auth = tokens.bearer(tokens.signed())

    @classmethod
    def tearDownClass(cls):
        cls.svc.__exit__(None, None, None)

    def test_answers_logs_and_alpn_are_those_of_plain_http(self):
        body = json.dumps({"key": "k", "value": "over tls"})
        r = self.svc.https("POST", "/api/v1/storage/set", body, self.auth)
        self.assertEqual((r.status, r.body), (200, b'{"success":true,"value":"over tls"}'))
        curl = subprocess.run(
            ["curl", "-sS", "--cacert", self.svc.cafile, "-H",
             "Authorization: " + self.auth["Authorization"], "-w", " %{http_version}",
             f"https://localhost:{self.svc.port}/api/v1/storage/get?key=k"],
            check=True, capture_output=True, text=True, timeout=TIMEOUT)
        self.assertEqual(curl.stdout, '{"success":true,"value":"over tls"} 1.1')
        r = self.svc.https("GET", "/api/v1/storage/get?key=k")
        self.assertEqual((r.status, r.body), (200, b'{"success":false,"value":""}'))
        r = self.svc.https("OPTIONS", "/x", headers={"Origin": "http://page.example"})
        self.assertEqual(r.status, 204)
        self.svc.wait_for_stdout('"/x"')
        seen = records(self.svc)
        self.assertIn(("200", "127.0.0.1", "POST", "/api/v1/storage/set"), seen)
        self.assertIn(("204", "127.0.0.1", "OPTIONS", "/x"), seen)

        for offered, chosen in ((["h2", "http/1.1"], "http/1.1"), (None, None)):
            with self.subTest(alpn=offered):
                context = client_context(self.svc.cafile)
                if offered:
                    context.set_alpn_protocols(offered)
                with socket.create_connection(("127.0.0.1", self.svc.port), TIMEOUT) as raw:
                    with context.wrap_socket(raw, server_hostname="localhost") as tls:
                        self.assertEqual(tls.selected_alpn_protocol(), chosen)

    def test_tls_12_and_13_resume_and_older_versions_are_refused(self):
        for version in (ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_3):
            with self.subTest(version=version):
                context = client_context(self.svc.cafile, minimum_version=version,
                                         maximum_version=version)
                first = self.svc.connection(context)
                self.assertEqual(self.svc.https("GET", "/x", conn=first).status, 200)
                self.assertEqual(first.sock.version(), version.name.replace("v1_", "v1."))
                self.assertFalse(first.sock.session_reused)
                session = first.sock.session
                first.close()
                with socket.create_connection(("127.0.0.1", self.svc.port), TIMEOUT) as raw:
                    with context.wrap_socket(raw, server_hostname="localhost",
                                             session=session) as again:
                        self.assertTrue(again.session_reused)
        old = client_context(self.svc.cafile, minimum_version=ssl.TLSVersion.TLSv1,
                             maximum_version=ssl.TLSVersion.TLSv1_1)
        old.set_ciphers("DEFAULT:@SECLEVEL=0")
        with self.assertRaises(ssl.SSLError):
            self.svc.https("GET", "/x", context=old)

    def test_plain_text_on_the_tls_port_is_closed(self):
        with socket.create_connection(("127.0.0.1", self.svc.port), TIMEOUT) as raw:
            raw.sendall(b"GET /api/v1/storage/get?key=k HTTP/1.1\r\nHost: x\r\n\r\n")
            received = b""
            while chunk := raw.recv(4096):
                received += chunk
        self.assertFalse(received.startswith(b"HTTP/"))
        self.assertEqual(self.svc.https("GET", "/x").status, 200)
        self.assertIsNone(self.svc.process.poll())


class TlsSettingsTest(unittest.TestCase):
    def test_settings_that_cannot_work_end_start_up_naming_the_key(self):
        with tempfile.TemporaryDirectory() as d:
            cert, key = make_certificate(d, "a")
            _, other_key = make_certificate(d, "b")
            missing = os.path.join(d, "missing.pem")
            cases = [
                (f'tls_certificate = "{cert}"\n',
                 "[server] tls_key must be set with [server] tls_certificate"),
                (f'tls_key = "{key}"\n',
                 "[server] tls_certificate must be set with [server] tls_key"),
                (tls_settings(missing, key),
                 f"[server] tls_certificate: cannot read {missing}: no such file or directory"),
                (tls_settings(cert, missing),
                 f"[server] tls_key: cannot read {missing}: no such file or directory"),
                (tls_settings(cert, other_key),
                 f"[server] tls_key: the key in {other_key} is not the key of the certificate"),
            ]
            for setting, error in cases:
                with self.subTest(setting=setting):
                    done = harness.run([], files={
                        "config.toml": KEYS + UNREACHABLE_DB + "[server]\n" + setting})
                    self.assertEqual(done.status, 2)
                    self.assertIn("[kvstore] fatal: " + error, done.stderr)
            done = harness.run([], files={
                "config.toml": KEYS + UNREACHABLE_DB + "[server]\n" + tls_settings(cert, key)})
            self.assertIn(REACHED_STORE, done.stderr)


def wait_for_lines(svc, pattern, count):
    """Waits until standard error holds `count` lines matching `pattern`; returns the last."""
    deadline = time.monotonic() + TIMEOUT
    while time.monotonic() < deadline:
        lines = [l for l in svc.read_stderr().splitlines() if re.search(pattern, l)]
        if len(lines) >= count:
            return lines[count - 1]
        time.sleep(0.02)
    raise AssertionError(f"no {count} lines matching {pattern!r} in: {svc.read_stderr()}")


@service.require_mysql
class TlsLifecycleTest(unittest.TestCase):
    def start(self):
        svc = TlsService()
        svc.__enter__()
        self.addCleanup(svc.__exit__, None, None, None)
        return svc

    def peer_certificate(self, svc, cafile):
        context = client_context(cafile)
        with socket.create_connection(("127.0.0.1", svc.port), TIMEOUT) as raw:
            with context.wrap_socket(raw, server_hostname="localhost") as tls:
                return tls.getpeercert(binary_form=True)

    def test_sighup_reload_under_load_serves_the_new_certificate_to_new_handshakes(self):
        svc = self.start()
        # The clients trust both the old and the new certificate.
        new_cert, new_key = make_certificate(svc.files.name, "next")
        both = os.path.join(svc.files.name, "both.pem")
        with open(svc.cert) as old, open(new_cert) as new, open(both, "w") as f:
            f.write(old.read() + new.read())
        svc.cafile = both
        old_der, new_der = der(svc.cert), der(new_cert)
        with open(new_cert) as f:
            new_text = f.read()
        kept = svc.connection()
        self.assertEqual(svc.https("GET", "/x", conn=kept).status, 200)

        stop = threading.Event()
        failures, served = [], [0]

        def load(keep_alive):
            conn = svc.connection() if keep_alive else None
            while not stop.is_set():
                try:
                    r = svc.https("GET", "/api/v1/storage/get?key=k", conn=conn)
                    if r.status != 200:
                        failures.append(r.status)
                    served[0] += 1
                except Exception as e:  # every failed request counts
                    failures.append(repr(e))
                    conn = svc.connection() if keep_alive else None
            if conn:
                conn.close()
        threads = [threading.Thread(target=load, args=(i % 2 == 0,)) for i in range(4)]
        for t in threads:
            t.start()
        try:
            os.replace(new_cert, svc.cert)
            os.replace(new_key, svc.key)
            svc.process.send_signal(signal.SIGHUP)
            line = wait_for_lines(svc, r'msg=reloaded', 1)
            self.assertRegex(line, r'level=info msg=reloaded changed="?tls_certificate,tls_key"?$')
            self.assertEqual(self.peer_certificate(svc, both), new_der)
            # Requests go on after the reload (bounded: a stalled load fails below).
            before, deadline = served[0], time.monotonic() + TIMEOUT
            while served[0] < before + 20 and not failures and time.monotonic() < deadline:
                time.sleep(0.01)
            self.assertGreaterEqual(served[0], before + 20)
        finally:
            stop.set()
            for t in threads:
                t.join()
        self.assertEqual(failures, [])
        # The connection made before the reload goes on with its handshake's certificate.
        self.assertEqual(svc.https("GET", "/x", conn=kept).status, 200)
        self.assertEqual(kept.sock.getpeercert(binary_form=True), old_der)
        kept.close()

        # A bad file is refused and the pair in use kept; an unchanged one changes nothing.
        with open(svc.cert, "w") as f:
            f.write("not a certificate\n")
        svc.process.send_signal(signal.SIGHUP)
        line = wait_for_lines(svc, r'msg="reload failed"', 1)
        self.assertIn('setting="[server] tls_certificate"', line)
        self.assertIn("holds no PEM certificate chain", line)
        self.assertEqual(self.peer_certificate(svc, both), new_der)
        with open(svc.cert, "w") as f:
            f.write(new_text)
        svc.process.send_signal(signal.SIGHUP)
        # The text layout writes an empty value bare.
        self.assertRegex(wait_for_lines(svc, r'msg=reloaded', 2), r'changed=$')
        self.assertNotIn("BEGIN", svc.read_stderr())

    def test_the_stop_sends_close_notify_on_the_connections_it_closes(self):
        svc = self.start()
        context = client_context(svc.cafile)
        raw = socket.create_connection(("127.0.0.1", svc.port), TIMEOUT)
        # A close without close_notify then raises instead of reading as the end.
        tls = context.wrap_socket(raw, server_hostname="localhost", suppress_ragged_eofs=False)
        self.addCleanup(tls.close)
        tls.sendall(b"GET /x HTTP/1.1\r\nHost: localhost\r\n\r\n")
        answer = b""
        while b"\r\n\r\n" not in answer or not answer.endswith(b'"value":""}'):
            answer += tls.recv(4096)
        self.assertTrue(answer.startswith(b"HTTP/1.1 200 OK\r\n"))
        svc.process.send_signal(signal.SIGTERM)
        self.assertEqual(tls.recv(4096), b"")
        self.assertEqual(svc.process.wait(TIMEOUT), 0)


if __name__ == "__main__":
    unittest.main()
