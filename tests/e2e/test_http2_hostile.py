"""HTTP/2 as an attacker uses it: header references that would multiply
memory, floods of streams the server resets, answer heads too large for one
frame, requests whose pseudo-fields and values could not be written as
HTTP/1.1, and frames that break the stream and window rules. After each,
the server's descriptors, memory and CPU are back at rest."""

import struct
import time
import unittest

import h2.events

from h2_client import Client, RawClient, frame
from ostrel_e2e import cpu_idle, open_fds, rss_kib, sanitized
from test_http2 import Http2Test

PROTOCOL_ERROR, FLOW_CONTROL_ERROR, CANCEL, COMPRESSION_ERROR, ENHANCE_YOUR_CALM = 1, 3, 8, 9, 11
BIG_VALUE = "a" * 200000  # about 125 KB once Huffman-coded: more than one 64 KiB block


class HostileClients(Http2Test):
    def respond(self, request):
        path = request.split(b" ")[1]
        if path == b"/app/big-head":
            return (b"HTTP/1.1 200 OK\r\nX-Big: " + BIG_VALUE.encode() +
                    b"\r\nContent-Length: 2\r\n\r\nok")
        if path == b"/app/big-trailer":
            return (b"HTTP/1.1 200 OK\r\nTrailer: X-Big\r\nTransfer-Encoding: chunked\r\n\r\n"
                    b"2\r\nok\r\n0\r\nX-Big: " + BIG_VALUE.encode() + b"\r\n\r\n")
        return super().respond(request)

    def setUp(self):
        super().setUp()
        self.pid = self.server.proc.pid
        # Finished exchanges first (a file, and one proxied answer, whose
        # backend connection stays in the pool), so that the shard's pools
        # and buffers count as the resting state.
        c = Client(self.server.port)
        c.response(c.request("/a.txt"))
        c.response(c.request("/app/x"))
        c.close()
        self.backend.requests.clear()
        time.sleep(0.2)
        self.rest_fds = open_fds(self.pid)
        self.rest_rss = rss_kib(self.pid)

    def assert_at_rest(self):
        """Descriptors and memory back to where they were, and no CPU spent."""
        deadline = time.monotonic() + 5
        while open_fds(self.pid) > self.rest_fds and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertLessEqual(open_fds(self.pid), self.rest_fds)
        self.assertTrue(cpu_idle(self.pid), "the server keeps working")
        if not sanitized():
            grown = rss_kib(self.pid) - self.rest_rss
            self.assertLess(grown, 8 * 1024, f"RSS stays {grown} KiB above its resting size")

    def assert_calm_goaway(self, c, logged_before=0):
        """The connection ended with GOAWAY ENHANCE_YOUR_CALM and one line
        after the first `logged_before` of the log."""
        c.read(lambda frames: c.goaway() is not None, timeout=10)
        self.assertEqual(c.goaway()[1], ENHANCE_YOUR_CALM)
        port = c.sock.getsockname()[1]
        deadline = time.monotonic() + 5
        while len(self.log_lines()) == logged_before and time.monotonic() < deadline:
            time.sleep(0.05)
        time.sleep(0.1)
        self.assertEqual(self.log_lines()[logged_before:],
                         [f"http2: server connection error from 127.0.0.1:{port}: "
                          "connection error: ENHANCE_YOUR_CALM"])


class FieldMemory(HostileClients):
    def test_referenced_fields_are_held_once_and_within_a_budget(self):
        """A 4,000-byte field in the HPACK table, referred to 255 times per
        request (a header list of about 1 MB from 255 bytes), on streams
        whose answers never get a window: the references cost no copies,
        and past the connection's budget (32 lists) the connection ends."""
        c = RawClient(self.server.port, settings=[(4, 0)])  # INITIAL_WINDOW_SIZE 0
        fields = [("x-a", "v" * 4000)] * 255
        base = rss_kib(self.pid)
        stream = 1
        for _ in range(30):
            c.send(c.request_frame(stream, "/big.bin", fields=fields))
            stream += 2
        c.sync()
        time.sleep(0.3)
        grown = rss_kib(self.pid) - base
        if not sanitized():
            # 30 MB of fields if every reference were a copy.
            self.assertLess(grown, 12 * 1024, f"RSS grew by {grown} KiB")
        self.assertIsNone(c.goaway())
        try:
            for _ in range(10):
                c.send(c.request_frame(stream, "/big.bin", fields=fields))
                stream += 2
        except OSError:
            pass  # the server closed while we were sending
        self.assert_calm_goaway(c)
        self.assertLess(c.goaway()[0], stream - 2)
        c.close()
        self.assert_at_rest()


class ResetFlood(HostileClients):
    def test_resets_of_both_sides_share_one_budget(self):
        """Streams that the server resets (a POST whose DATA exceeds its
        content-length), alone or between streams that the client resets;
        each stream's frames in one TLS record. Past about a thousand the
        connection ends, no request has reached the backend, and one line
        is logged."""
        for client_resets_too in (False, True):
            with self.subTest(client_resets_too=client_resets_too):
                logged = len(self.log_lines())
                c = RawClient(self.server.port)
                sent = 0
                try:
                    for i in range(3000):
                        stream = 2 * i + 1
                        if client_resets_too and i % 2 == 1:
                            c.send(c.request_frame(stream, "/app/x"),
                                   frame(c.RST_STREAM, 0, stream, struct.pack(">I", CANCEL)))
                        else:
                            c.send(c.request_frame(stream, "/app/x", method="POST",
                                                   fields=[("content-length", "1")], end_stream=False),
                                   frame(c.DATA, c.END_STREAM, stream, b"ab"))
                        sent += 1
                        if i % 100 == 99:
                            c.read(timeout=0.01)
                            if c.goaway() is not None or c.closed():
                                break
                except OSError:
                    pass  # the server closed while we were sending
                self.assert_calm_goaway(c, logged)
                self.assertGreater(sent, 900)
                self.assertLess(sent, 2000)
                self.assertEqual(set(c.resets().values()), {PROTOCOL_ERROR})
                c.close()
                self.assertEqual(self.backend.requests, [])
                self.assert_at_rest()


class HeldBackAnswers(HostileClients):
    def test_clients_that_leave_with_answers_held_back_give_their_memory_back(self):
        """Two clients open 250 streams each for a file with no window to
        send in, and leave while the server holds the first part of every
        answer: tens of megabytes that must go back to the system."""
        if sanitized():
            self.skipTest("a sanitizer's allocator keeps freed memory")
        clients = []
        for _ in range(2):
            c = RawClient(self.server.port, settings=[(0x4, 0)])  # INITIAL_WINDOW_SIZE
            c.send(*[c.request_frame(2 * i + 1, "/big.bin") for i in range(250)])
            clients.append(c)
        deadline = time.monotonic() + 5
        while rss_kib(self.pid) - self.rest_rss < 16 * 1024 and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertGreater(rss_kib(self.pid) - self.rest_rss, 16 * 1024)
        for c in clients:
            c.close()
        self.assert_at_rest()


class LargeAnswerHeads(HostileClients):
    def test_heads_and_trailers_past_64_kib_arrive(self):
        c = Client(self.server.port)
        c.conn.decoder.max_header_list_size = 1 << 24
        try:
            headers, body, _ = c.response(c.request("/app/big-head"), timeout=10)
            self.assertEqual((headers.get(":status"), headers.get("x-big"), body),
                             ("200", BIG_VALUE, b"ok"))
            headers, body, trailers = c.response(c.request("/app/big-trailer"), timeout=10)
            self.assertEqual((headers.get(":status"), body, trailers.get("x-big")),
                             ("200", b"ok", BIG_VALUE))
        finally:
            c.close()
        self.assertEqual(self.log_lines(), [])
        self.assert_at_rest()


class TranslationToHttp1(HostileClients):
    def test_what_http1_refuses_does_not_reach_a_backend(self):
        """The rules of the HTTP/1 reader for the target, Host and field
        values hold for HTTP/2 requests, with its 400 answers; values with
        blanks or tabs around them are malformed (the stream is reset)."""
        malformed, bad_host = "400 Bad Request", "400 Bad Request: malformed Host header"
        cases = [
            (dict(path="/app/echo?a=b HTTP/1.0"), 400, malformed),
            (dict(path="/app/echo?a=\x01"), 400, malformed),
            (dict(path="/app/e\x7fcho"), 400, malformed),
            (dict(authority="a b"), 400, bad_host),
            (dict(authority="evil.example/x?y"), 400, bad_host),
            (dict(fields=[("host", "a"), ("host", "b")], authority=None), 400, malformed),
            (dict(fields=[("x-v", "a\x01b")]), 400, malformed),
            (dict(fields=[("x-v", "\x1b[31m")]), 400, malformed),
            (dict(fields=[("x-v", "a\x7f")]), 400, malformed),
            (dict(fields=[("x-v", " lead")]), PROTOCOL_ERROR, None),
            (dict(fields=[("x-v", "trail\t")]), PROTOCOL_ERROR, None),
        ]
        c = Client(self.server.port)
        try:
            for case, want, text in cases:
                with self.subTest(case=case):
                    stream = c.conn.get_next_available_stream_id()
                    headers = [(":method", "GET"), (":scheme", "https")]
                    if case.get("authority", "") is not None:
                        headers.append((":authority", case.get("authority", "localhost")))
                    headers += [(":path", case.get("path", "/app/x")), *case.get("fields", [])]
                    c.conn.send_headers(stream, [(k.encode(), v.encode()) for k, v in headers],
                                        end_stream=True)
                    c.flush()
                    got, body, _ = c.response(stream)
                    if text is None:
                        resets = [e.error_code for e in c.events
                                  if isinstance(e, h2.events.StreamReset) and e.stream_id == stream]
                        self.assertEqual(resets, [want])
                    else:
                        self.assertEqual((got.get(":status"), body.decode()), (str(want), text))
                        self.assertEqual(got["content-type"], "text/plain; charset=utf-8")
        finally:
            c.close()
        self.assertEqual(self.backend.requests, [])
        self.assert_at_rest()


class StreamRules(HostileClients):
    def test_headers_on_a_used_or_skipped_stream_id_end_the_connection(self):
        for first, again in ((5, 3), (1, 1)):
            with self.subTest(first=first, again=again):
                c = RawClient(self.server.port)
                c.send(c.request_frame(first, "/a.txt"))
                c.read(lambda frames: any(f and f[0] == c.DATA and f[2] == first and f[1] & 1
                                          for f in frames))
                c.send(c.request_frame(again, "/a.txt"))
                c.read(lambda frames: c.goaway() is not None)
                self.assertEqual(c.goaway()[:2], (first, PROTOCOL_ERROR))
                c.close()
        self.assert_at_rest()

    def test_trailers_for_a_stream_the_server_reset_are_ignored(self):
        """The client may send its trailers before it sees the reset."""
        c = RawClient(self.server.port)
        c.send(c.request_frame(1, "/app/x", method="POST", fields=[("content-length", "1")],
                               end_stream=False),
               frame(c.DATA, 0, 1, b"ab"))
        c.read(lambda frames: 1 in c.resets())
        c.send(c.headers_frame(1, [("x-t", "1")]), c.request_frame(3, "/a.txt"))
        c.read(lambda frames: any(f and f[0] == c.DATA and f[2] == 3 for f in frames))
        self.assertEqual(c.resets(), {1: PROTOCOL_ERROR})
        self.assertIsNone(c.goaway())
        c.close()
        self.assert_at_rest()

    def test_initial_window_that_overflows_an_open_stream_ends_the_connection(self):
        c = RawClient(self.server.port)
        c.send(c.request_frame(1, "/hold/x"),
               frame(c.WINDOW_UPDATE, 0, 1, struct.pack(">I", (1 << 31) - 1 - 65535)))
        c.sync()
        c.send(frame(c.SETTINGS, 0, 0, struct.pack(">HI", 4, 65536)))
        c.read(lambda frames: c.goaway() is not None)
        self.assertEqual(c.goaway()[1], FLOW_CONTROL_ERROR)
        c.close()
        self.assert_at_rest()

    def test_one_name_or_value_over_64_kib_is_a_compression_error(self):
        """The HPACK decoder refuses a name or a value of more than 65,536
        bytes as sent (after Huffman coding), which ends the connection; a
        header list of many smaller fields gets 431."""
        for size, served in ((65536, True), (65537, False)):
            with self.subTest(size=size):
                c = RawClient(self.server.port)
                request = c.request_frame(1, "/a.txt", fields=[("x-big", "a" * size)], huffman=False)
                # The decoder refuses at the string's length: the rest of the
                # frame need not come (the server may close while it would).
                c.send(request if served else request[:1000])
                c.read(lambda frames: c.goaway() is not None or
                       any(f and f[0] == c.DATA and f[1] & c.END_STREAM for f in frames))
                self.assertEqual(c.goaway() and c.goaway()[1], None if served else COMPRESSION_ERROR)
                c.close()
        self.assert_at_rest()


if __name__ == "__main__":
    unittest.main()
