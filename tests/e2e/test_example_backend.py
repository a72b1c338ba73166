"""The example that scripts/run starts: examples/backend.py behind ostrel
answers with the request ostrel forwarded, and goes away cleanly."""

import os
import signal
import subprocess
import sys
import time
import unittest

from ostrel_e2e import TestCase, exchange, server

EXAMPLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples")


class ExampleBackend(TestCase):
    def test_echoes_forwarded_requests_and_stops_on_sigterm(self):
        sock = os.path.join(self.tmp, "backend.sock")
        backend = subprocess.Popen([sys.executable, os.path.join(EXAMPLES, "backend.py"), sock])
        try:
            deadline = time.monotonic() + 10
            while not os.path.exists(sock):
                self.assertIsNone(backend.poll(), "the backend did not start")
                self.assertLess(time.monotonic(), deadline)
                time.sleep(0.02)
            routes = ('[{"Pattern": "/", "Static": "%s"}, {"Pattern": "/api/", "Unix": "%s"}]' %
                      (os.path.join(EXAMPLES, "site"), sock))
            with server(routes) as s, s.connect() as c:
                # Two requests on one connection: a sized body, then a chunked
                # one, which the backend must read whole to keep the pooled
                # connection in step.
                cases = [
                    (b"POST /api/echo?x=1 HTTP/1.1\r\nHost: example.test\r\n"
                     b"Content-Length: 9\r\n\r\nsome data",
                     [b"POST /api/echo?x=1 HTTP/1.1\n", b"Host: example.test\n",
                      b"\n\nsome data"]),
                    (b"POST /api/c HTTP/1.1\r\nHost: example.test\r\n"
                     b"Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
                     [b"POST /api/c HTTP/1.1\n", b"\n\nabcde"]),
                ]
                for request, expected in cases:
                    with self.subTest(request=request[:20]):
                        response = exchange(c, request)
                        self.assertTrue(response.startswith(b"HTTP/1.1 200 OK\r\n"), response)
                        body = response.split(b"\r\n\r\n", 1)[1]
                        for part in expected:
                            self.assertIn(part, body)
                        self.assertTrue(body.endswith(expected[-1]), body)
        finally:
            backend.send_signal(signal.SIGTERM)
            status = backend.wait(timeout=10)
        self.assertEqual(status, 0)
        self.assertFalse(os.path.exists(sock), "the backend left its socket file")


if __name__ == "__main__":
    unittest.main()
