"""Faults: clients that vanish at every stage, slow readers, running out of
file descriptors. After each storm the server still answers and its open
descriptors and memory come back."""

import os
import random
import resource
import socket
import subprocess
import time
import unittest

from ostrel_e2e import BINARY, Server, TestCase, exchange, free_port


def open_fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class VanishingClients(TestCase):
    def setUp(self):
        super().setUp()
        site = os.path.join(self.tmp, "site")
        os.makedirs(site)
        with open(os.path.join(site, "big.bin"), "wb") as f:
            f.write(os.urandom(4 << 20))
        with open(os.path.join(site, "small.txt"), "w") as f:
            f.write("small")
        self.server = Server('[{"Pattern": "/", "Static": "site"}]', cwd=self.tmp)

    def tearDown(self):
        self.server.stop()
        super().tearDown()

    def healthy(self):
        with self.server.connect() as c:
            r = exchange(c, b"GET /small.txt HTTP/1.1\r\nHost: h\r\n\r\n")
        self.assertTrue(r.startswith(b"HTTP/1.1 200 OK") and r.endswith(b"small"), r[:200])

    def settle(self, pid, baseline, limit=10):
        deadline = time.time() + limit
        while time.time() < deadline and open_fds(pid) > baseline:
            time.sleep(0.05)
        return open_fds(pid)

    def test_disconnects_at_every_stage(self):
        pid = self.server.proc.pid
        self.healthy()
        baseline_fds = self.settle(pid, 1 << 30, 0.2)
        stages = [
            b"GET /small.txt HT",  # mid request line
            b"GET /small.txt HTTP/1.1\r\nHost: h\r\nX-Long: " + b"a" * 5000,  # mid head
            b"POST /small.txt HTTP/1.1\r\nHost: h\r\nContent-Length: 100000\r\n\r\n" + b"b" * 1000,
            b"POST /small.txt HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nabc",
            b"GET /big.bin HTTP/1.1\r\nHost: h\r\n\r\n",  # mid response
            b"GET /big.bin HTTP/1.1\r\nHost: h\r\nRange: bytes=0-10,100-200000,3000000-\r\n\r\n",
        ]
        rng = random.Random(7)
        for _ in range(3):
            socks = []
            for _ in range(60):
                s = self.server.connect()
                s.sendall(rng.choice(stages))
                if rng.random() < 0.5:  # an abortive close: the server sees a reset
                    s.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                      b"\x01\x00\x00\x00\x00\x00\x00\x00")
                socks.append(s)
            time.sleep(0.05)
            for s in socks:
                s.settimeout(0.001)
                try:
                    s.recv(100)
                except OSError:
                    pass
                s.close()
            self.healthy()
        self.assertLessEqual(self.settle(pid, baseline_fds), baseline_fds)

    def test_slow_readers_hold_only_their_own_connections(self):
        pid = self.server.proc.pid
        self.healthy()
        baseline_fds = self.settle(pid, 1 << 30, 0.2)
        baseline_rss = rss_kib(pid)
        slow = []
        for _ in range(20):
            s = self.server.connect()
            s.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.sendall(b"GET /big.bin HTTP/1.1\r\nHost: h\r\n\r\n")
            slow.append(s)
        time.sleep(0.3)
        before = time.time()
        self.healthy()  # others are served while the slow ones read nothing
        self.assertLess(time.time() - before, 2)
        rss_with_slow = rss_kib(pid)
        for s in slow:
            s.close()
        self.healthy()
        self.assertLessEqual(self.settle(pid, baseline_fds), baseline_fds)
        # Files are streamed: 20 stalled 4 MiB answers cost nowhere near 80 MiB.
        self.assertLess(rss_with_slow - baseline_rss, 20 * 1024)

    def test_memory_comes_back_after_a_storm(self):
        pid = self.server.proc.pid
        for _ in range(200):
            with self.server.connect() as c:
                exchange(c, b"GET /small.txt HTTP/1.1\r\nHost: h\r\n\r\n")
        warm = rss_kib(pid)
        for _ in range(3):
            socks = [self.server.connect() for _ in range(200)]
            for s in socks:
                s.sendall(b"GET /big.bin HTTP/1.1\r\nHost: h\r\n\r\n")
            for s in socks:
                s.close()
            self.healthy()
        time.sleep(0.5)
        self.assertLess(rss_kib(pid) - warm, 16 * 1024)


class RunningOutOfDescriptors(TestCase):
    def test_accept_retries_and_recovers(self):
        limit = 40

        def low_limit():
            resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))

        with open(os.path.join(self.tmp, "routes.json"), "w") as f:
            f.write("[]")
        port = free_port()
        err_path = os.path.join(self.tmp, "err")
        with open(err_path, "wb") as err:
            proc = subprocess.Popen([BINARY, "-p", "routes.json", "-a", f"127.0.0.1:{port}"],
                                    cwd=self.tmp, stderr=err, preexec_fn=low_limit)
        try:
            held = []
            deadline = time.time() + 10
            while True:
                try:
                    held.append(socket.create_connection(("127.0.0.1", port), timeout=5))
                    break
                except OSError:
                    if time.time() > deadline:
                        raise
                    time.sleep(0.02)
            for _ in range(limit + 10):
                held.append(socket.create_connection(("127.0.0.1", port), timeout=5))
            time.sleep(0.5)
            with open(err_path, "rb") as f:
                log = f.read()
            self.assertIn(b"http: Accept error: accept4: Too many open files; retrying in 5ms\n", log)
            for s in held:
                s.close()
            time.sleep(1.5)
            with socket.create_connection(("127.0.0.1", port), timeout=5) as c:
                c.sendall(b"GET / HTTP/1.1\r\nHost: h\r\n\r\n")
                c.settimeout(5)
                self.assertTrue(c.recv(100).startswith(b"HTTP/1.1 404 Not Found"))
            self.assertIsNone(proc.poll())
        finally:
            proc.kill()
            proc.wait()


if __name__ == "__main__":
    unittest.main()
