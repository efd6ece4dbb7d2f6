"""Connections that never finish a request, and a process that runs out of descriptors."""
import select
import socket
import unittest

from service import Service, require_mysql
from test_admin import sample

SHORT_TIMEOUTS = "header_timeout = 1\nbody_timeout = 1\nidle_timeout = 1\nwrite_timeout = 1\n"
GET = b"GET /api/v1/storage/get?key=a HTTP/1.1\r\nHost: svc\r\n\r\n"


def connect(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    s.settimeout(30)
    return s


def read_until_closed(s):
    """Everything the service sends until it closes the connection."""
    received = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            return received
        received += chunk


@require_mysql
class TimeoutTest(unittest.TestCase):
    def test_connections_that_stall_are_closed_without_an_answer(self):
        stalls = {
            "nothing sent": b"",
            "half a head": b"GET /api/v1/storage/get HTTP/1.1\r\nHost: svc\r\nX-Slow:",
            "head, then half a body":
                b"POST /api/v1/storage/set HTTP/1.1\r\nHost: svc\r\nContent-Length: 20\r\n\r\n{\"k",
        }
        with Service(extra_server=SHORT_TIMEOUTS) as svc:
            for name, sent in stalls.items():
                with self.subTest(name), connect(svc.port) as s:
                    s.sendall(sent)
                    self.assertEqual(read_until_closed(s), b"")
            with self.subTest("idle after an answer"), connect(svc.port) as s:
                s.sendall(GET)
                answer = read_until_closed(s)
                self.assertTrue(answer.startswith(b"HTTP/1.1 200 OK\r\n"), answer)
                self.assertEqual(answer.count(b"HTTP/1.1"), 1)
            # The connections were closed, the service was not.
            self.assertEqual(svc.request("GET", "/api/v1/storage/get?key=a").status, 200)
            self.assertIsNone(svc.process.poll())

    def test_a_client_that_does_not_read_its_answers_is_closed(self):
        with Service(extra_server=SHORT_TIMEOUTS) as svc:
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.settimeout(30)
            s.connect(("127.0.0.1", svc.port))
            with s:
                # Pipelined requests, never a read: once the answers fill the socket buffers the
                # service stops reading, the requests fill them the other way, and the close is
                # what ends the send.
                with self.assertRaises(ConnectionError):
                    while True:
                        s.sendall(GET * 1000)
            self.assertIsNone(svc.process.poll())

    def test_a_time_out_of_0_keeps_a_silent_connection_open(self):
        off = SHORT_TIMEOUTS.replace("header_timeout = 1", "header_timeout = 0")
        with Service(extra_server=off) as svc, connect(svc.port) as silent:
            # A connection that timed out in the meantime would be closed by the time a request
            # on another connection has gone through the idle time-out of 1 s.
            with connect(svc.port) as other:
                other.sendall(GET)
                read_until_closed(other)
            silent.sendall(GET)
            self.assertTrue(silent.recv(65536).startswith(b"HTTP/1.1 200 OK\r\n"))


@require_mysql
class DescriptorShortageTest(unittest.TestCase):
    def test_service_and_admin_listener_answer_with_every_descriptor_taken(self):
        with Service(admin=True, descriptor_limit=256) as svc:
            silent = [connect(svc.port) for _ in range(300)]
            try:
                svc.wait_for_stderr("out of file descriptors")
                # The admin listener answers through its reserved descriptor while the silent
                # connections hold the rest, and the service closes the longest idle of them to
                # take new ones.
                r = svc.admin("/__lbheartbeat__")
                self.assertEqual((r.status, r.body), (200, b"{}"))
                self.assertEqual(svc.request("GET", "/api/v1/storage/get?key=a").status, 200)
                closed, _, _ = select.select(silent, [], [], 30)
                self.assertTrue(closed)
                self.assertEqual(closed[0].recv(1), b"")
                metrics = svc.admin("/metrics").body.decode()
            finally:
                for s in silent:
                    s.close()
            shortages = sample(metrics, "kvstore_http_accept_descriptor_shortage_total")
            self.assertGreaterEqual(shortages, 1)
            lines = [line for line in svc.read_stderr().splitlines()
                     if "out of file descriptors" in line]
            self.assertGreaterEqual(len(lines), 1)
            self.assertLessEqual(len(lines), shortages)
            self.assertIn("error=\"too many open files\"", lines[0])
            self.assertIsNone(svc.process.poll())


if __name__ == "__main__":
    unittest.main()
