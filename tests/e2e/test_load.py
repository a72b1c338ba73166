"""Load: ten thousand keep-alive connections held and answered, and a burst
of new connections faster than the server accepts them."""

import errno
import os
import resource
import selectors
import socket
import struct
import time
import unittest

from ostrel_e2e import Server, TestCase

REQUEST = b"GET /small.txt HTTP/1.1\r\nHost: h\r\n\r\n"


def raise_fd_limit(want):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(max(soft, want), hard), hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


def connect_all(port, count, deadline):
    """Non-blocking connects, as fast as the kernel takes them."""
    socks = []
    for _ in range(count):
        s = socket.socket()
        s.setblocking(False)
        err = s.connect_ex(("127.0.0.1", port))
        if err not in (0, errno.EINPROGRESS):
            s.close()
            raise OSError(err, os.strerror(err))
        socks.append(s)
    sel = selectors.DefaultSelector()
    for s in socks:
        sel.register(s, selectors.EVENT_WRITE)
    pending = len(socks)
    while pending and time.monotonic() < deadline:
        for key, _ in sel.select(timeout=1):
            sel.unregister(key.fileobj)
            pending -= 1
    sel.close()
    return socks


def close_all(socks):
    """Closes with a reset: closed in the usual way, each client port would
    stay in TIME_WAIT for a minute, and thousands of them crowd out the
    ports that tests running meanwhile connect and listen on."""
    linger = struct.pack("ii", 1, 0)
    for s in socks:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, linger)
        s.close()


def round_trip(socks, deadline):
    """Sends one request on every socket and waits for every answer."""
    sel = selectors.DefaultSelector()
    buffers = {}
    for s in socks:
        s.send(REQUEST)
        buffers[s] = b""
        sel.register(s, selectors.EVENT_READ)
    answered = 0
    while answered < len(socks) and time.monotonic() < deadline:
        for key, _ in sel.select(timeout=1):
            s = key.fileobj
            data = s.recv(65536)
            if not data:
                sel.unregister(s)
                continue
            buffers[s] += data
            if buffers[s].endswith(b"small"):
                sel.unregister(s)
                answered += 1
    sel.close()
    return answered


class Load(TestCase):
    def setUp(self):
        super().setUp()
        site = os.path.join(self.tmp, "site")
        os.makedirs(site)
        with open(os.path.join(site, "small.txt"), "w") as f:
            f.write("small")
        self.server = Server('[{"Pattern": "/", "Static": "site"}]', cwd=self.tmp)

    def tearDown(self):
        self.server.stop()
        super().tearDown()

    def test_ten_thousand_keep_alive_connections(self):
        count = 10000
        limit = raise_fd_limit(count + 100)
        if limit < count + 100:
            self.skipTest(f"open-files limit {limit} is below {count + 100}")
        deadline = time.monotonic() + 120
        socks = connect_all(self.server.port, count, deadline)
        try:
            self.assertEqual(round_trip(socks, deadline), count)
            # Held open and idle, then every one of them is served again.
            time.sleep(0.5)
            self.assertEqual(round_trip(socks, deadline), count)
            self.assertIsNone(self.server.proc.poll())
        finally:
            close_all(socks)

    def test_burst_of_new_connections(self):
        raise_fd_limit(3000 + 100)
        deadline = time.monotonic() + 60
        socks = connect_all(self.server.port, 3000, deadline)
        try:
            self.assertEqual(round_trip(socks, deadline), len(socks))
        finally:
            close_all(socks)


if __name__ == "__main__":
    unittest.main()
