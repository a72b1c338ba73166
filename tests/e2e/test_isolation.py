"""Every client receives only its own bytes: several clients fetch their own
files from one route at once, pipelining, half of them reading slowly so that
the server's writes to them wait while other connections of the same shard
write their answers."""

import os
import socket
import threading
import time

from ostrel_e2e import Server, TestCase

FILE_SIZE = 16000


def file_body(i):
    # Each client's file is one repeated byte that no other file holds.
    return bytes([ord("A") + i]) * FILE_SIZE


class Client(threading.Thread):
    def __init__(self, server, index, requests, slow):
        super().__init__(daemon=True)
        self.server = server
        self.index = index
        self.requests = requests
        self.slow = slow
        self.foreign = 0  # body bytes that are not this client's
        self.bodies = 0
        self.error = None

    def run(self):
        try:
            self.fetch()
        except Exception as e:  # reported by the test
            self.error = repr(e)

    def fetch(self):
        s = socket.socket()
        if self.slow:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 2048)
        s.settimeout(20)
        s.connect(("127.0.0.1", self.server.port))
        request = b"GET /f%d.bin HTTP/1.1\r\nHost: h\r\n\r\n" % self.index
        threading.Thread(target=s.sendall, args=(request * self.requests,), daemon=True).start()
        own = file_body(self.index)[:1]
        buf = b""
        while self.bodies < self.requests:
            head_end = buf.find(b"\r\n\r\n")
            if head_end >= 0:
                head = buf[:head_end]
                assert head.startswith(b"HTTP/1.1 200 OK"), head[:100]
                total = head_end + 4 + FILE_SIZE
                if len(buf) >= total:
                    body = buf[head_end + 4:total]
                    self.foreign += FILE_SIZE - body.count(own)
                    self.bodies += 1
                    buf = buf[total:]
                    continue
            chunk = s.recv(2048 if self.slow else 65536)
            if not chunk:
                raise AssertionError("connection closed after %d answers" % self.bodies)
            buf += chunk
            if self.slow:
                time.sleep(0.0005)
        s.close()


class ClientIsolation(TestCase):
    def test_each_client_receives_only_its_own_file(self):
        site = os.path.join(self.tmp, "site")
        os.makedirs(site)
        clients = 8
        for i in range(clients):
            with open(os.path.join(site, "f%d.bin" % i), "wb") as f:
                f.write(file_body(i))
        server = Server('[{"Pattern": "/", "Static": "site"}]', cwd=self.tmp)
        try:
            workers = [Client(server, i, 150, slow=i % 2 == 1) for i in range(clients)]
            for w in workers:
                w.start()
            for w in workers:
                w.join(60)
            for w in workers:
                self.assertIsNone(w.error, "client %d" % w.index)
                self.assertEqual(w.bodies, 150, "client %d" % w.index)
                self.assertEqual(w.foreign, 0, "client %d got foreign bytes" % w.index)
        finally:
            server.stop()


if __name__ == "__main__":
    import unittest
    unittest.main()
