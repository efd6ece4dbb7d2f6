"""Runs the real kvstore binary against the private MariaDB that scripts/test.sh starts.

Each Service gets a fresh database and a free loopback port, so test modules can run in
parallel, also from two build trees at once.
"""
import http.client
import os
import resource
import socket
import subprocess
import tempfile
import time
import unittest
import uuid

import harness

AES_KEY = "0123456789abcdef0123456789abcdef"
JWT_SECRET = "e2e-secret-" + "x" * 53


def mysql_settings():
    """The private test server's address, or None when the tests run without one."""
    env = os.environ
    if "KVSTORE_TEST_MYSQL_PORT" not in env:
        return None
    return {
        "host": env.get("KVSTORE_TEST_MYSQL_HOST", "127.0.0.1"),
        "port": int(env["KVSTORE_TEST_MYSQL_PORT"]),
        "user": env.get("KVSTORE_TEST_MYSQL_USER", "kvstore"),
        "password": env.get("KVSTORE_TEST_MYSQL_PASSWORD", ""),
    }


def require_mysql(test_case):
    """Class decorator: skips the tests when no private MariaDB is running."""
    if mysql_settings() is None:
        return unittest.skip("KVSTORE_TEST_MYSQL_PORT not set (run scripts/test.sh)")(test_case)
    return test_case


def sql(database, statement, server=None):
    """Runs one statement with the mariadb client; returns the rows as lists of texts.

    server is a dict like mysql_settings()'s; the shared test server when None."""
    m = server or mysql_settings()
    out = subprocess.run(
        ["mariadb", "-h", m["host"], "-P", str(m["port"]), "-u", m["user"],
         "-p" + m["password"], "--batch", "--skip-column-names", "--raw",
         "--default-character-set=utf8mb4", *( [database] if database else [] ),
         "-e", statement],
        check=True, capture_output=True, text=True, timeout=30).stdout
    return [line.split("\t") for line in out.splitlines()]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Response:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers  # list of (name, value) as received
        self.body = body

    def header(self, name):
        for n, v in self.headers:
            if n.lower() == name.lower():
                return v
        return None


class Service:
    """One kvstore process with its own database. Use as a context manager."""

    def __init__(self, debug=False, extra_server="", mysql_overrides=None, env=None,
                 extra_config="", mysql_server=None, admin=False, extra_mysql="",
                 aes_key=AES_KEY, descriptor_limit=None):
        """extra_config is appended after the generated tables; mysql_server (a dict like
        mysql_settings()) replaces the shared test server; admin turns the admin listener on at
        a free port (self.admin_port), with more [admin] keys when it is a text; extra_mysql
        adds keys to [mysql]; aes_key replaces the value cipher's key; descriptor_limit sets the
        process's soft and hard limit of open files."""
        self.descriptor_limit = descriptor_limit
        self.extra_mysql = extra_mysql
        self.aes_key = aes_key
        self.debug = debug
        self.extra_server = extra_server
        self.mysql_overrides = mysql_overrides or {}
        self.env = env or {}
        self.mysql_server = mysql_server
        self.admin_port = free_port() if admin else None
        self.extra_config = extra_config
        if admin:
            keys = admin if isinstance(admin, str) else ""
            self.extra_config += f"\n[admin]\nlisten = \"127.0.0.1:{self.admin_port}\"\n{keys}\n"
        self.database = "e2e_" + uuid.uuid4().hex[:12]
        self.port = free_port()
        self.dir = tempfile.TemporaryDirectory(prefix="kvstore-e2e-")
        self.process = None

    def config_text(self):
        m = dict(self.mysql_server or mysql_settings())
        m["database"] = self.database
        m.update(self.mysql_overrides)
        return (
            f"debug = {'true' if self.debug else 'false'}\n"
            f"[server]\nlisten = \"127.0.0.1:{self.port}\"\n{self.extra_server}\n"
            f"[mysql]\nhost = \"{m['host']}\"\nport = {m['port']}\nuser = \"{m['user']}\"\n"
            f"password = \"{m['password']}\"\ndatabase = \"{m['database']}\"\n"
            f"max_conn = 16\nmax_idle_conn = 16\n{self.extra_mysql}\n"
            f"[crypto]\njwt_secret = \"{JWT_SECRET}\"\naes_key = \"{self.aes_key}\"\n"
            f"{self.extra_config}")

    def __enter__(self):
        sql(None, f"CREATE DATABASE `{self.database}`", self.mysql_server)
        return self.start()

    def launch(self):
        """Starts the process without waiting for anything."""
        config = os.path.join(self.dir.name, "config.toml")
        with open(config, "w") as f:
            f.write(self.config_text())
        self.stdout = open(os.path.join(self.dir.name, "stdout"), "w+b")
        self.stderr = open(os.path.join(self.dir.name, "stderr"), "w+b")
        env = dict(os.environ, TZ="UTC", **self.env)
        limit = self.descriptor_limit

        def limit_descriptors():
            resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))

        self.process = subprocess.Popen([harness.binary(), "-c", config], cwd=self.dir.name,
                                        stdout=self.stdout, stderr=self.stderr, env=env,
                                        preexec_fn=limit_descriptors if limit else None)
        return self

    def start(self):
        """Starts the process and waits until it listens; raises when it exits first."""
        self.launch()
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise AssertionError(f"kvstore exited with {self.process.returncode}: "
                                     f"{self.read_stderr()}")
            try:
                # The admin listener opens after the service's.
                for port in filter(None, (self.port, self.admin_port)):
                    socket.create_connection(("127.0.0.1", port), timeout=1).close()
                return self
            except OSError:
                time.sleep(0.05)
        raise AssertionError("kvstore did not start listening: " + self.read_stderr())

    def __exit__(self, *exc):
        self.stop()
        sql(None, f"DROP DATABASE IF EXISTS `{self.database}`", self.mysql_server)

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self.stdout.close()
        self.stderr.close()
        self.dir.cleanup()

    def read_stdout(self):
        self.stdout.flush()
        with open(self.stdout.name, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def read_stderr(self):
        self.stderr.flush()
        with open(self.stderr.name, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def wait_for_output(self, read, text):
        """The output of read() once it holds text. A line written after the answer was sent
        may come late; waiting for the line itself is the barrier (bounded, 30 s)."""
        deadline = time.monotonic() + 30
        while True:
            out = read()
            if text in out or time.monotonic() > deadline:
                return out
            time.sleep(0.02)

    def wait_for_stdout(self, text):
        return self.wait_for_output(self.read_stdout, text)

    def wait_for_stderr(self, text):
        return self.wait_for_output(self.read_stderr, text)

    def request(self, method, target, body=None, headers=None, port=None):
        """One request on a new connection; body may be str or bytes. port defaults to the
        service's listener."""
        conn = http.client.HTTPConnection("127.0.0.1", port or self.port, timeout=30)
        try:
            if isinstance(body, str):
                body = body.encode()
            conn.putrequest(method, target, skip_accept_encoding=True)
            for name, value in (headers or {}).items():
                conn.putheader(name, value)
            if body is not None:
                conn.putheader("Content-Length", str(len(body)))
            conn.endheaders(body)
            r = conn.getresponse()
            return Response(r.status, r.getheaders(), r.read())
        finally:
            conn.close()

    def admin(self, target):
        """GET target on the admin listener."""
        return self.request("GET", target, port=self.admin_port)

    def sql(self, statement):
        return sql(self.database, statement, self.mysql_server)
