"""Faults: clients that vanish at every stage (of HTTP/1.1 and of HTTP/2),
slow readers, running out of file descriptors. After each storm the server
still answers and its open descriptors and memory come back."""

import asyncio
import os
import random
import re
import resource
import socket
import subprocess
import threading
import time
import unittest

from h2_client import PREFACE, Client, RawClient, frame, tls_socket
from ostrel_e2e import (BINARY, ScriptedBackend, Server, TestCase, cpu_idle, exchange, free_port,
                        open_fds, rss_kib, sanitized, strip_log_prefix)
from test_http2 import Http2Test


def settle_fds(pid, baseline, limit=10):
    """The server's open descriptors once they are down to `baseline`, or
    when `limit` seconds have passed."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline and open_fds(pid) > baseline:
        time.sleep(0.05)
    return open_fds(pid)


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

    def test_disconnects_at_every_stage(self):
        pid = self.server.proc.pid
        self.healthy()
        baseline_fds = settle_fds(pid, 1 << 30, 0.2)
        stages = [
            b"GET /small.txt HT",  # mid request line
            b"GET /small.txt HTTP/1.1\r\nHost: h\r\nX-Long: " + b"a" * 5000,  # mid head
            b"POST /small.txt HTTP/1.1\r\nHost: h\r\nContent-Length: 100000\r\n\r\n" + b"b" * 1000,
            b"POST /small.txt HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nabc",
            b"GET /big.bin HTTP/1.1\r\nHost: h\r\n\r\n",  # mid response
            b"GET /big.bin HTTP/1.1\r\nHost: h\r\nRange: bytes=0-10,100-200000,3000000-\r\n\r\n",
            # Two files in one read: the second lookup walks from the
            # route directory's descriptor.
            b"GET /small.txt HTTP/1.1\r\nHost: h\r\n\r\nGET /big.bin HTTP/1.1\r\nHost: h\r\n\r\n",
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
        self.assertLessEqual(settle_fds(pid, baseline_fds), baseline_fds)
        self.assertTrue(cpu_idle(pid), "the server keeps working after the storm")

    def test_slow_readers_hold_only_their_own_connections(self):
        pid = self.server.proc.pid
        self.healthy()
        baseline_fds = settle_fds(pid, 1 << 30, 0.2)
        baseline_rss = rss_kib(pid)
        slow = []
        for _ in range(20):
            s = self.server.connect()
            s.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.sendall(b"GET /big.bin HTTP/1.1\r\nHost: h\r\n\r\n")
            slow.append(s)
        time.sleep(0.3)
        before = time.monotonic()
        self.healthy()  # others are served while the slow ones read nothing
        self.assertLess(time.monotonic() - before, 2)
        rss_with_slow = rss_kib(pid)
        for s in slow:
            s.close()
        self.healthy()
        self.assertLessEqual(settle_fds(pid, baseline_fds), baseline_fds)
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


class VanishingHttp2Clients(Http2Test):
    """HTTP/2 clients that leave at every stage: inside the preface or a
    frame, with requests just sent, with a body half sent, with answers on
    their way that they never read, with a handler waiting for a backend."""

    def healthy(self):
        c = Client(self.server.port)
        headers, body, _ = c.response(c.request("/a.txt"))
        c.close()
        self.assertEqual((headers.get(":status"), body), ("200", b"hello over h2"))

    def test_disconnects_at_every_stage(self):
        pid = self.server.proc.pid
        port = self.server.port
        self.healthy()
        baseline_fds = settle_fds(pid, 1 << 30, 0.2)

        def in_preface():
            s = tls_socket(port)
            s.sendall(PREFACE[:11])
            return s

        def requests(paths):
            r = RawClient(port)
            r.send(*[r.request_frame(2 * i + 1, p) for i, p in enumerate(paths)])
            return r.sock

        def in_a_frame():
            r = RawClient(port)
            f = r.request_frame(3, "/a.txt")
            r.send(r.request_frame(1, "/big.bin"), f[:len(f) // 2])
            return r.sock

        def in_a_body():
            r = RawClient(port)
            r.send(r.request_frame(1, "/app/upload", method="POST",
                                   fields=[("content-length", "100000")], end_stream=False),
                   frame(RawClient.DATA, 0, 1, b"x" * 3000))
            return r.sock

        stages = [
            in_preface,
            lambda: requests(["/a.txt"] * 10),
            lambda: requests(["/big.bin"] * 10),  # answers held back by the windows
            lambda: requests(["/a.txt", "/app/x", "/big.bin", "/hold/x"] * 3),
            in_a_frame,
            in_a_body,
        ]
        rng = random.Random(11)
        # The first storms fill each shard's pools and spares (streams, send
        # chunks, write buffers): memory grows, ever less, for about eight.
        warm_storms = 8
        warm_rss = None
        for storm in range(warm_storms + 4):
            socks = []
            for _ in range(30):
                s = rng.choice(stages)()
                if rng.random() < 0.5:  # an abortive close: the server sees a reset
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                 b"\x01\x00\x00\x00\x00\x00\x00\x00")
                socks.append(s)
            time.sleep(0.05)
            for s in socks:
                s.close()
            self.healthy()
            if storm == warm_storms - 1:
                self.assertLessEqual(settle_fds(pid, baseline_fds), baseline_fds)
                warm_rss = rss_kib(pid)
        self.assertLessEqual(settle_fds(pid, baseline_fds), baseline_fds)
        self.assertTrue(cpu_idle(pid), "the server keeps working after the storm")
        if not sanitized():
            self.assertLess(rss_kib(pid) - warm_rss, 4 * 1024)


class MemoryAfterPeak(TestCase):
    """Memory taken by unusually large requests and answers goes back to the
    system once they are done."""

    def setUp(self):
        super().setUp()
        if sanitized():
            self.skipTest("a sanitizer's allocator keeps freed memory")
        site = os.path.join(self.tmp, "site")
        os.makedirs(os.path.join(site, "b"))
        self.backend = ScriptedBackend(self.respond, unix_path=os.path.join(self.tmp, "b.sock"))
        self.server = Server('[{"Pattern": "/", "Static": "site"}, {"Pattern": "/api/", "Unix": "b.sock"}]',
                             cwd=self.tmp)

    def tearDown(self):
        self.server.stop()
        self.backend.stop()
        super().tearDown()

    BIG_HEAD = (b"HTTP/1.1 200 OK\r\n" +
                b"".join(b"X-B%d: %s\r\n" % (i, b"v" * 80) for i in range(100000)) +
                b"Content-Length: 2\r\n\r\nok")

    def respond(self, request):
        return self.BIG_HEAD

    def storm(self, request, clients, keep_open):
        def one():
            s = self.server.connect(timeout=20)
            s.sendall(request)
            got = b""
            while b"\r\n\r\n" not in got:
                chunk = s.recv(1 << 20)
                if not chunk:
                    break
                got += chunk
            if keep_open:
                held.append(s)
            else:
                s.close()
        held = []
        for _ in range(clients // 25):
            threads = [threading.Thread(target=one) for _ in range(25)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
        return held

    def test_memory_returns_after_large_heads(self):
        pid = self.server.proc.pid
        head = b"GET / HTTP/1.1\r\nHost: h\r\n" + b"".join(
            b"X-F%d: %s\r\n" % (i, b"v" * 10) for i in range(60000))
        head = head[:1000000]
        head = head[:head.rindex(b"\r\n") + 2] + b"\r\n"
        cases = [
            ("1 MB request heads", head, 200, True),
            ("redirects with 900 KB queries", b"GET /a/../b?" + b"q" * 900000 + b" HTTP/1.1\r\nHost: h\r\n\r\n", 200, False),
            ("9 MB heads from the backend", b"GET /api/x HTTP/1.1\r\nHost: h\r\n\r\n", 25, False),
        ]
        for name, request, clients, keep_open in cases:
            with self.subTest(name):
                exchange(self.server.connect(), b"GET / HTTP/1.1\r\nHost: h\r\n\r\n")
                baseline = rss_kib(pid)
                held = self.storm(request, clients, keep_open)
                time.sleep(0.5)
                for s in held:
                    s.close()
                # The last answers may still be on their way on a loaded
                # machine: the memory must come back once they are done.
                deadline = time.monotonic() + 10
                while time.monotonic() < deadline and rss_kib(pid) - baseline > 16 * 1024:
                    time.sleep(0.1)
                self.assertLess(rss_kib(pid) - baseline, 16 * 1024, "KiB above the baseline")


class KeepingBackend:
    """A backend on a Unix socket that answers every request "ok" and keeps
    every connection open until the client closes it; one thread serves
    them all."""

    def __init__(self, path):
        self.connections = 0
        self.loop = asyncio.new_event_loop()
        ready = threading.Event()

        async def serve(reader, writer):
            self.connections += 1
            try:
                while await reader.readuntil(b"\r\n\r\n"):
                    writer.write(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
            except (asyncio.IncompleteReadError, ConnectionError):
                pass
            writer.close()

        async def start():
            self.server = await asyncio.start_unix_server(serve, path)
            ready.set()

        self.thread = threading.Thread(target=self.loop.run_forever, daemon=True)
        self.thread.start()
        asyncio.run_coroutine_threadsafe(start(), self.loop)
        ready.wait(5)

    def stop(self):
        self.loop.call_soon_threadsafe(self.server.close)
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(5)


def wait_for_port(port):
    deadline = time.monotonic() + 10
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=5).close()
            return
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.02)


def read_answers(sock, n):
    """The bodies of `n` answers with a Content-Length, read from `sock`."""
    buf, bodies = b"", []
    while len(bodies) < n:
        while b"\r\n\r\n" not in buf:
            chunk = sock.recv(65536)
            if not chunk:
                return bodies + [b"<closed>"]
            buf += chunk
        head, _, buf = buf.partition(b"\r\n\r\n")
        length = int(re.search(rb"\r\nContent-Length: (\d+)", head + b"\r\n").group(1))
        while len(buf) < length:
            chunk = sock.recv(65536)
            if not chunk:
                return bodies + [b"<closed>"]
            buf += chunk
        bodies.append(buf[:length] if head.startswith(b"HTTP/1.1 200 ") else head.split(b"\r\n")[0])
        buf = buf[length:]
    return bodies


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
            deadline = time.monotonic() + 10
            while True:
                try:
                    held.append(socket.create_connection(("127.0.0.1", port), timeout=5))
                    break
                except OSError:
                    if time.monotonic() > deadline:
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

    def test_idle_backend_connections_leave_descriptors_for_serving(self):
        """Thousands of distinct Host values to a backend that keeps every
        connection open: the idle ones are capped at a quarter of the
        descriptors, so the proxy and static routes answer and new clients
        are accepted throughout."""
        limit = 256
        site = os.path.join(self.tmp, "site")
        os.makedirs(site)
        with open(os.path.join(site, "a.txt"), "w") as f:
            f.write("static")
        backend = KeepingBackend(os.path.join(self.tmp, "b.sock"))
        with open(os.path.join(self.tmp, "routes.json"), "w") as f:
            f.write('[{"Pattern": "/", "Static": "site"}, {"Pattern": "/app/", "Unix": "b.sock"}]')
        port = free_port()
        proc = subprocess.Popen([BINARY, "-p", "routes.json", "-a", f"127.0.0.1:{port}"],
                                cwd=self.tmp, stderr=subprocess.DEVNULL,
                                preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE,
                                                                      (limit, limit)))
        try:
            wait_for_port(port)
            with socket.create_connection(("127.0.0.1", port), timeout=10) as c:
                for batch in range(30):
                    c.sendall(b"".join(b"GET /app/x HTTP/1.1\r\nHost: h%d.example\r\n\r\n"
                                       % (batch * 100 + i) for i in range(100)))
                    answers = read_answers(c, 100)
                    self.assertEqual(answers, [b"ok"] * 100, "batch %d" % batch)
            self.assertGreaterEqual(backend.connections, 3000)
            self.assertLess(open_fds(proc.pid), limit // 4 + 100)
            for path, body in ((b"/a.txt", b"static"), (b"/app/y", b"ok")):
                with socket.create_connection(("127.0.0.1", port), timeout=10) as c:
                    c.sendall(b"GET %s HTTP/1.1\r\nHost: last.example\r\n\r\n" % path)
                    self.assertEqual(read_answers(c, 1), [body])
        finally:
            proc.kill()
            proc.wait()
            backend.stop()

    def test_too_few_descriptors_to_start(self):
        with open(os.path.join(self.tmp, "routes.json"), "w") as f:
            f.write("[]")
        # Standard input, output and error, and one more: not enough for the
        # event loop of even one shard.
        p = subprocess.run([BINARY, "-p", "routes.json", "-a", f"127.0.0.1:{free_port()}"],
                           cwd=self.tmp, capture_output=True, timeout=10,
                           preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (4, 4)))
        self.assertEqual(p.returncode, 1, p.stderr)
        self.assertEqual(strip_log_prefix(p.stderr), [b"start error:Too many open files"])


if __name__ == "__main__":
    unittest.main()
