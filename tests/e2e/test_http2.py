"""HTTP/2 over TLS: real clients (curl, nghttp, h2load) and a raw frame
client for the settings, limits and refusals."""

import collections
import os
import socket
import ssl
import struct
import subprocess
import threading
import time
import unittest

import h2.events
import h2.settings

import h2_client
from h2_client import PREFACE, Client, read_frames, settings_frame, tls_socket
from ostrel_e2e import (ScriptedBackend, Server, TestCase, make_cert, message_body, sanitized,
                        strip_log_prefix)

HEADERS, DATA, RST_STREAM, SETTINGS, GOAWAY, WINDOW_UPDATE = 1, 0, 3, 4, 7, 8


def goaway_of(frames):
    for t, _, _, payload in frames:
        if t == GOAWAY:
            last, code = struct.unpack(">II", payload[:8])
            return last, code, payload[8:]
    return None


class Http2Test(TestCase):
    def respond(self, request):
        path = request.split(b" ")[1]
        if path == b"/app/hints":
            return (b"HTTP/1.1 103 Early Hints\r\nLink: </s.css>; rel=preload\r\n\r\n"
                    b"HTTP/1.1 200 OK\r\nTrailer: X-T\r\nTransfer-Encoding: chunked\r\n\r\n"
                    b"4\r\nbody\r\n0\r\nX-T: v\r\n\r\n")
        if path == b"/app/cut":
            return lambda conn: conn.sendall(
                b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789") or False
        return b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"

    def setUp(self):
        super().setUp()
        site = os.path.join(self.tmp, "site")
        os.makedirs(site)
        with open(os.path.join(site, "a.txt"), "w") as f:
            f.write("hello over h2")
        self.big = os.urandom(300000)
        with open(os.path.join(site, "big.bin"), "wb") as f:
            f.write(self.big)
        self.backend = ScriptedBackend(self.respond, unix_path=os.path.join(self.tmp, "b.sock"))
        # A backend that takes connections and never answers.
        self.holder = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.holder.bind(os.path.join(self.tmp, "hold.sock"))
        self.holder.listen(1024)
        self.held = []
        threading.Thread(target=self.hold, daemon=True).start()
        cert, key = make_cert(self.tmp)
        self.server = Server('[{"Pattern": "/", "Static": "site"}, {"Pattern": "/app/", "Unix": "b.sock"},'
                             ' {"Pattern": "/hold/", "Unix": "hold.sock"}]',
                             cwd=self.tmp, extra_args=["-c", cert, "-k", key])
        self.base = f"https://127.0.0.1:{self.server.port}"

    def hold(self):
        while True:
            try:
                self.held.append(self.holder.accept()[0])
            except OSError:
                return

    def tearDown(self):
        self.server.stop()
        self.backend.stop()
        self.holder.close()
        for conn in self.held:
            conn.close()
        super().tearDown()

    def log_lines(self):
        # Without the start-up probe's line (it connects and leaves).
        lines = [l.decode() for l in strip_log_prefix(self.server.log())]
        return [l for l in lines if not l.startswith("http: TLS handshake error")]


class RealClients(Http2Test):
    def test_curl_nghttp_and_h2load(self):
        def curl(*args):
            return subprocess.run(["curl", "-sSk", "--http2", *args], capture_output=True, timeout=20)

        out = curl("-w", "%{http_version}", self.base + "/a.txt")
        self.assertEqual(out.stdout, b"hello over h22", out.stderr)
        out = curl("-o", "-", self.base + "/big.bin")
        self.assertEqual(out.stdout, self.big)
        out = curl("-I", self.base + "/big.bin")
        self.assertIn(b"content-length: 300000", out.stdout)
        out = curl(self.base + "/missing")
        self.assertEqual(out.stdout, b"404 page not found\n")
        out = curl(self.base + "/app/x")
        self.assertEqual(out.stdout, b"hello")
        out = subprocess.run(["nghttp", "-n", "-s", self.base + "/a.txt", self.base + "/big.bin",
                              self.base + "/app/x"], capture_output=True, timeout=20)
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        out = subprocess.run(["h2load", "-n", "2000", "-c", "4", "-m", "20", self.base + "/a.txt"],
                             capture_output=True, timeout=60)
        self.assertIn(b"2000 succeeded, 0 failed", out.stdout, out.stdout)

    def test_request_model_and_bodies(self):
        """A POST body reaches the backend, cookies are joined, the answer's
        trailers and interim answers come back as HTTP/2 frames."""
        c = Client(self.server.port)
        try:
            upload = os.urandom(70000)
            s = c.request("/app/post", method="POST", body=upload,
                          fields=[("cookie", "a=1"), ("cookie", "b=2")])
            headers, body, _ = c.response(s)
            self.assertEqual((headers.get(":status"), body), ("200", b"hello"))
            sent = self.backend.requests[-1]
            self.assertIn(b"\r\nCookie: a=1; b=2\r\n", sent)
            self.assertEqual(message_body(sent), upload)
            s = c.request("/app/hints")
            headers, body, trailers = c.response(s)
            informational = [e for e in c.events if isinstance(e, h2.events.InformationalResponseReceived)]
            self.assertEqual(dict(informational[0].headers)[b":status"], b"103")
            self.assertEqual((headers[":status"], body, trailers), ("200", b"body", {"x-t": "v"}))
        finally:
            c.close()


class Multiplexing(Http2Test):
    def test_concurrent_streams_carry_their_own_bytes(self):
        """Streams asked for all at once on one connection, with bodies of
        their own bytes on both sides of the 4 KiB buffer, the 16 KiB frame
        and the 64 KiB window, files and proxied answers with trailers: every
        byte of every body arrives, on its own stream."""
        site = os.path.join(self.tmp, "site")
        want = {}
        for size in (0, 1, 4095, 4096, 4097, 16383, 16384, 16385, 65535, 65536, 100000, 1 << 20):
            path = f"/m{size}.bin"
            want[path] = (os.urandom(size), {})
            with open(os.path.join(site, path[1:]), "wb") as f:
                f.write(want[path][0])
        want["/app/x"] = (b"hello", {})
        want["/app/hints"] = (b"body", {"x-t": "v"})
        c = Client(self.server.port)
        try:
            streams = {c.request(path): path for _ in range(3) for path in want}
            ended = lambda events: {e.stream_id for e in events if isinstance(e, h2.events.StreamEnded)}
            c.pump(lambda events: ended(events) >= streams.keys(), timeout=30)
            for stream, path in streams.items():
                with self.subTest(stream=stream, path=path):
                    headers, body, trailers = c.response(stream, timeout=0)
                    self.assertEqual(headers.get(":status"), "200")
                    self.assertEqual(len(body), len(want[path][0]))
                    self.assertTrue(body == want[path][0], "the body differs from the file")
                    self.assertEqual(trailers, want[path][1])
        finally:
            c.close()


    def test_streams_sent_together_see_the_file_as_it_was_when_they_came(self):
        """Streams of one write may share one look at a file; a file changed,
        replaced or deleted before the next write is seen by every stream of
        that write."""
        path = os.path.join(self.tmp, "site", "changing.txt")
        c = Client(self.server.port)
        try:
            for data, how in [(b"first", "new"), (b"replaced by a longer file", "rename"),
                              (b"in place", "write"), (None, "delete"), (b"back", "new")]:
                if how == "rename":
                    with open(path + ".new", "wb") as f:
                        f.write(data)
                    os.rename(path + ".new", path)
                elif how == "delete":
                    os.unlink(path)
                else:
                    with open(path, "r+b" if how == "write" else "wb") as f:
                        f.truncate(0)
                        f.write(data)
                streams = c.requests_together(["/changing.txt", "/a.txt"] * 6)
                for stream in streams[::2]:
                    with self.subTest(how=how, stream=stream):
                        headers, body, _ = c.response(stream)
                        if data is None:
                            self.assertEqual((headers[":status"], body), ("404", b"404 page not found\n"))
                        else:
                            self.assertEqual((headers[":status"], body), ("200", data))
                            self.assertEqual(headers["content-length"], str(len(data)))
                for stream in streams[1::2]:
                    self.assertEqual(c.response(stream)[1], b"hello over h2")
        finally:
            c.close()


class Frames(Http2Test):
    def test_settings_and_connection_window(self):
        sock = tls_socket(self.server.port)
        sock.sendall(PREFACE + settings_frame())
        frames = read_frames(sock, lambda f: len(f) >= 2)
        sock.close()
        self.assertEqual(frames[0][0], SETTINGS)
        entries = [struct.unpack(">HI", frames[0][3][i:i + 6]) for i in range(0, len(frames[0][3]), 6)]
        self.assertEqual(entries, [(5, 1048576), (3, 250), (6, 1048896), (1, 4096), (4, 1048576)])
        self.assertEqual(frames[1][0], WINDOW_UPDATE)
        self.assertEqual((frames[1][2], struct.unpack(">I", frames[1][3])[0]), (0, 983041))

    def test_refused_fields_and_header_size(self):
        cases = [
            ([("connection", "close")], 400, 'request header "Connection" is not valid in HTTP/2\n'),
            ([("upgrade", "websocket"), ("keep-alive", "5")], 400,
             'request header "Keep-Alive" is not valid in HTTP/2\n'),
            ([("proxy-connection", "x")], 400, 'request header "Proxy-Connection" is not valid in HTTP/2\n'),
            ([("transfer-encoding", "chunked")], 400,
             'request header "Transfer-Encoding" is not valid in HTTP/2\n'),
            ([("te", "gzip")], 400, 'request header "TE" may only be "trailers" in HTTP/2\n'),
            ([("te", "trailers"), ("te", "trailers")], 400,
             'request header "TE" may only be "trailers" in HTTP/2\n'),
            ([("te", "trailers")], 200, "hello over h2"),
            ([("x-big%d" % i, "v" * 4000) for i in range(270)], 431,
             "<h1>HTTP Error 431</h1><p>Request Header Field(s) Too Large</p>"),
        ]
        c = Client(self.server.port)
        try:
            for fields, status, text in cases:
                with self.subTest(fields=fields[:2]):
                    s = c.request("/a.txt", fields=fields)
                    headers, body, _ = c.response(s)
                    self.assertEqual((headers.get(":status"), body.decode()), (str(status), text))
                    if status == 400:
                        self.assertEqual(headers["content-type"], "text/plain; charset=utf-8")
                        self.assertEqual(headers["x-content-type-options"], "nosniff")
        finally:
            c.close()
        self.assertEqual(self.backend.requests, [])

    def test_aborted_answer_resets_the_stream(self):
        c = Client(self.server.port)
        try:
            s = c.request("/app/cut")
            c.pump(lambda ev: any(isinstance(e, h2.events.StreamReset) for e in ev))
            resets = [e for e in c.events if isinstance(e, h2.events.StreamReset)]
            self.assertEqual([(e.stream_id, e.error_code) for e in resets], [(s, 2)])  # INTERNAL_ERROR
            # The connection goes on serving.
            headers, body, _ = c.response(c.request("/a.txt"))
            self.assertEqual(body, b"hello over h2")
        finally:
            c.close()

    def test_file_that_shrinks_while_sent_resets_its_stream(self):
        # With no window the server reads the start of the file and waits;
        # the rest is gone when it reads on. An end of stream would pass the
        # short body off as whole.
        window = h2.settings.SettingCodes.INITIAL_WINDOW_SIZE
        r = h2_client.RawClient(self.server.port, settings=[(window, 0)])
        try:
            r.send(r.request_frame(1, "/big.bin"))
            r.read(lambda frames: any(f[0] == HEADERS and f[2] == 1 for f in frames))
            r.sync()
            os.truncate(os.path.join(self.tmp, "site", "big.bin"), 10)
            r.send(settings_frame([(window, 1 << 20)]),
                   h2_client.frame(WINDOW_UPDATE, 0, 0, struct.pack(">I", 1 << 20)))
            frames = r.read(lambda frames: 1 in r.resets() or any(
                f is not None and f[0] == DATA and f[2] == 1 and f[1] & 1 for f in frames))
            self.assertEqual(r.resets(), {1: 2})  # INTERNAL_ERROR
            self.assertFalse([f for f in frames if f is not None and f[0] == DATA and f[1] & 1])
        finally:
            r.close()

    def test_stream_limit(self):
        """251 streams at once: the last is refused, with REFUSED_STREAM
        while the server's SETTINGS are unacknowledged, PROTOCOL_ERROR after;
        the other 250 go on."""
        for acked, code in ((False, 7), (True, 1)):
            with self.subTest(acked=acked):
                # Unacknowledged: the requests go out before the client reads
                # (and so acknowledges) the server's SETTINGS.
                c = Client(self.server.port, wait_settings=acked)
                try:
                    if acked:
                        c.pump(lambda ev: any(isinstance(e, h2.events.SettingsAcknowledged) for e in ev))
                        # The client library keeps to the limit itself; it is
                        # told a larger one so that the 251st request goes out.
                        c.conn.remote_settings._settings[h2.settings.SettingCodes.MAX_CONCURRENT_STREAMS] = \
                            collections.deque([1000])
                    streams = [c.request("/hold/x") for _ in range(251)]
                    c.pump(lambda ev: any(isinstance(e, h2.events.StreamReset) for e in ev), timeout=10)
                    resets = [(e.stream_id, e.error_code) for e in c.events
                              if isinstance(e, (h2.events.StreamReset, h2.events.ConnectionTerminated))]
                    self.assertEqual(resets, [(streams[-1], code)])
                finally:
                    c.close()


class Flooding(Http2Test):
    def test_queued_answers_past_the_limit_close_the_connection(self):
        """A client that sends PINGs and reads nothing: once more than 10000
        answers wait to be written, the connection closes without a GOAWAY."""
        sock = tls_socket(self.server.port)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
        sock.sendall(PREFACE + settings_frame())
        ping = b"\x00\x00\x08\x06\x00\x00\x00\x00\x00" + b"12345678"
        sock.settimeout(10)
        closed = False
        try:
            for _ in range(1000):
                sock.sendall(ping * 1000)
        except TimeoutError:
            self.fail("the server stopped reading for 10 s")
        except (ssl.SSLError, OSError):
            closed = True
        sock.close()
        self.assertTrue(closed)
        # On a loaded machine the line may come a moment after the close.
        deadline = time.monotonic() + 10
        while not self.log_lines() and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(self.log_lines(),
                         ["http2: server closing client connection: too many frames queued for "
                          "the client"])


class ConnectionStart(Http2Test):
    def test_preface_and_first_settings(self):
        # A wrong preface: closed, with a log line.
        sock = tls_socket(self.server.port)
        sock.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
        read_frames(sock, lambda f: False, timeout=2)
        sock.close()
        # A silent client, and one that leaves: nothing is logged.
        tls_socket(self.server.port).close()
        # The preface, then no SETTINGS for 3 seconds: closed after 2.
        sock = tls_socket(self.server.port)
        port = sock.getsockname()[1]
        sock.sendall(PREFACE)
        start = time.monotonic()
        read_frames(sock, lambda f: False, timeout=5)
        waited = time.monotonic() - start
        sock.close()
        self.assertGreater(waited, 1.5)
        self.assertLess(waited, 4)
        time.sleep(0.2)
        lines = self.log_lines()
        self.assertEqual(len(lines), 2, lines)
        self.assertRegex(lines[0], r"^http2: server: error reading preface from client 127\.0\.0\.1:\d+: ")
        self.assertEqual(lines[1], f"timeout waiting for SETTINGS frames from 127.0.0.1:{port}")

    def test_security_refusals(self):
        cases = [
            (dict(min_version=ssl.TLSVersion.TLSv1_1, max_version=ssl.TLSVersion.TLSv1_1,
                  ciphers="DEFAULT@SECLEVEL=0"), b"TLS version too low"),
            (dict(max_version=ssl.TLSVersion.TLSv1_2, ciphers="AES128-GCM-SHA256"),
             b"Prohibited TLS 1.2 Cipher Suite: 9c"),
            (dict(max_version=ssl.TLSVersion.TLSv1_2, ciphers="ECDHE-RSA-AES128-SHA"),
             b"Prohibited TLS 1.2 Cipher Suite: c013"),
        ]
        for tls, debug in cases:
            with self.subTest(debug=debug):
                sock = tls_socket(self.server.port, **tls)
                self.assertEqual(sock.selected_alpn_protocol(), "h2")
                sock.sendall(PREFACE + settings_frame())
                frames = read_frames(sock, lambda f: goaway_of(f) is not None)
                sock.close()
                self.assertEqual(goaway_of(frames), (0, 12, debug))  # INADEQUATE_SECURITY
                self.assertFalse([f for f in frames if f[0] == SETTINGS])
        self.assertEqual(self.log_lines(), [])


class LargeUpload(TestCase):
    """A large upload and download through the proxy over HTTP/2 keep memory flat."""

    def test_upload_and_download_with_flat_memory(self):
        import test_proxy
        size = (256 << 20) if sanitized() else (1 << 30)
        big = test_proxy.LargeBodies()
        big.SIZE = size
        sock_path = os.path.join(self.tmp, "big.sock")
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        listener.bind(sock_path)
        listener.listen(4)
        threading.Thread(target=big.backend, args=(listener,), daemon=True).start()
        cert, key = make_cert(self.tmp)
        upload = os.path.join(self.tmp, "upload.bin")
        with open(upload, "wb") as f:
            f.truncate(size)  # sparse: zeros without disk
        s = Server('[{"Pattern": "/", "Unix": "big.sock"}]', cwd=self.tmp, extra_args=["-c", cert, "-k", key])
        peak = [0]
        stop = threading.Event()

        def rss():
            with open(f"/proc/{s.proc.pid}/status") as f:
                return int([l for l in f if l.startswith("VmRSS:")][0].split()[1])

        def sample():
            while not stop.is_set():
                peak[0] = max(peak[0], rss())
                time.sleep(0.05)
        try:
            base = rss()
            sampler = threading.Thread(target=sample, daemon=True)
            sampler.start()
            url = f"https://127.0.0.1:{s.port}"
            out = subprocess.run(["curl", "-sSk", "--http2", "-X", "POST", "-T", upload, url + "/up"],
                                 capture_output=True, timeout=600)
            self.assertEqual(out.stdout, str(size).encode(), out.stderr)
            out = subprocess.run(["curl", "-sSk", "--http2", "-o", "/dev/null", "-w", "%{size_download}",
                                  "-H", "Accept-Encoding: identity", url + "/down"],
                                 capture_output=True, timeout=600)
            self.assertEqual(out.stdout, str(size).encode(), out.stderr)
            stop.set()
            sampler.join()
            # A sanitizer's allocator keeps freed memory in quarantine: the
            # normal build checks flatness, this one the bytes.
            if not sanitized():
                self.assertLess(peak[0] - base, 64 * 1024, f"RSS grew from {base} KiB to {peak[0]} KiB")
        finally:
            stop.set()
            s.stop()
            listener.close()


if __name__ == "__main__":
    unittest.main()
