"""The request-rate limits: 429 with Retry-After once a client's bucket is empty, served again
once it refilled, per client address behind a trusted proxy and per token user, preflights
never counted, and the table bounded under a flood of distinct addresses."""
import socket
import time
import unittest

import tokens
from service import Service, require_mysql
from test_admin import REFUSAL, sample

# What the table of one limit holds at most (4 MiB, 160 bytes an entry at least).
MAX_ENTRIES = (4 << 20) // 160
# Bound of the loops that drive a client over its limit or wait for it to be served again: far
# beyond what a rate of a few requests a second needs.
MAX_TRIES = 500
REFILL_SECONDS = 30


def metric(service, name, **labels):
    return sample(service.admin("/metrics").body.decode(), name, **labels)


def until_refused(send):
    """Sends until an answer is 429 and returns it; fails after MAX_TRIES."""
    for _ in range(MAX_TRIES):
        r = send()
        if r.status == 429:
            return r
    raise AssertionError(f"no 429 in {MAX_TRIES} requests")


def until_served(send):
    """Sends, a little apart, until an answer is not 429 and returns it; fails after
    REFILL_SECONDS (a bound, not a timing)."""
    deadline = time.monotonic() + REFILL_SECONDS
    while time.monotonic() < deadline:
        r = send()
        if r.status != 429:
            return r
        time.sleep(0.1)
    raise AssertionError(f"still 429 after {REFILL_SECONDS} s")


def pipelined(port, requests):
    """Sends the raw requests on one connection in batches, each batch written at once, and
    returns the statuses of the answers in order."""
    statuses = []
    with socket.create_connection(("127.0.0.1", port), timeout=60) as s:
        replies = s.makefile("rb")
        for start in range(0, len(requests), 200):
            batch = requests[start:start + 200]
            s.sendall(b"".join(batch))
            for _ in batch:
                status_line = replies.readline()
                statuses.append(int(status_line.split()[1]))
                length = 0
                while (line := replies.readline()) not in (b"\r\n", b""):
                    name, _, value = line.partition(b":")
                    if name.strip().lower() == b"content-length":
                        length = int(value)
                replies.read(length)
    return statuses


@require_mysql
class AddressLimitTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.service = Service(
            admin=True, extra_server='trusted_proxies = ["127.0.0.1"]',
            extra_config="[limits]\naddress_rate = 1\naddress_burst = 2\n").__enter__()
        cls.addClassCleanup(cls.service.__exit__, None, None, None)

    def get(self, address, **headers):
        return self.service.request("GET", "/api/v1/storage/get?key=k",
                                    headers={"X-Forwarded-For": address, **headers})

    def test_bad_tokens_get_429_with_its_headers_then_are_served_again(self):
        before = metric(self.service, "kvstore_rate_limited_total", scope="address")
        send = lambda: self.get("192.0.2.1", Origin="https://page.example",
                                Authorization="Bearer not-a-token")
        refused = until_refused(send)
        self.assertEqual(refused.body, REFUSAL)
        self.assertEqual(refused.header("Content-Type"), "application/json; charset=utf-8")
        self.assertGreaterEqual(int(refused.header("Retry-After")), 1)
        self.assertEqual(refused.header("Access-Control-Allow-Origin"), "*")
        self.assertGreater(metric(self.service, "kvstore_rate_limited_total", scope="address"),
                           before)
        log = self.service.wait_for_stdout("| 429 |")
        self.assertRegex(log, r"\| 429 \|.*\|\s+192\.0\.2\.1 \| GET")

        # Another client of the same proxy is served meanwhile.
        self.assertEqual(self.get("192.0.2.99").status, 200)
        served = until_served(send)
        self.assertEqual((served.status, served.body), (200, REFUSAL))

    def test_preflights_are_answered_and_never_counted(self):
        before = metric(self.service, "kvstore_rate_limited_total", scope="address")
        for _ in range(20):
            r = self.service.request("OPTIONS", "/api/v1/storage/set",
                                     headers={"X-Forwarded-For": "192.0.2.2",
                                              "Origin": "https://page.example"})
            self.assertEqual(r.status, 204)
        self.assertEqual(metric(self.service, "kvstore_rate_limited_total", scope="address"),
                         before)
        # The bucket is whole: its burst of two is there.
        self.assertEqual(self.get("192.0.2.2").status, 200)
        self.assertEqual(self.get("192.0.2.2").status, 200)

    def test_a_flood_of_distinct_addresses_keeps_the_table_bounded(self):
        flood = 30_000
        requests = [
            (f"GET /api/v1/storage/get?key=k HTTP/1.1\r\nHost: svc\r\n"
             f"X-Forwarded-For: 10.{i >> 16 & 255}.{i >> 8 & 255}.{i & 255}\r\n\r\n").encode()
            for i in range(flood)]
        statuses = pipelined(self.service.port, requests)
        # Every address was new, so every one had its burst.
        self.assertEqual(len(statuses), flood)
        self.assertEqual(set(statuses), {200})
        entries = metric(self.service, "kvstore_rate_limit_entries", scope="address")
        self.assertGreater(entries, 0)
        self.assertLessEqual(entries, MAX_ENTRIES)
        self.assertEqual(metric(self.service, "kvstore_rate_limit_entries", scope="user"), 0)


@require_mysql
class UserLimitTest(unittest.TestCase):
    def test_a_user_over_the_limit_waits_while_another_is_served(self):
        with Service(admin=True, extra_config="[limits]\nuser_rate = 1\n") as service:
            def set_as(uid):
                return service.request("POST", "/api/v1/storage/set", '{"key":"k","value":"v"}',
                                       headers=tokens.bearer(tokens.signed(uid=uid, platformId=uid)))

            refused = until_refused(lambda: set_as("alice"))
            self.assertEqual(refused.body, REFUSAL)
            self.assertGreaterEqual(int(refused.header("Retry-After")), 1)
            self.assertEqual(metric(service, "kvstore_rate_limited_total", scope="user"), 1)
            self.assertEqual(metric(service, "kvstore_rate_limited_total", scope="address"), 0)

            bob = set_as("bob")
            self.assertEqual((bob.status, bob.body), (200, b'{"success":true,"value":"v"}'))
            # A request without a token never reaches the user limit.
            self.assertEqual(service.request("GET", "/api/v1/storage/get?key=k").body, REFUSAL)

            alice = until_served(lambda: set_as("alice"))
            self.assertEqual((alice.status, alice.body), (200, b'{"success":true,"value":"v"}'))


if __name__ == "__main__":
    unittest.main()
