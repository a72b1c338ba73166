"""Proxy routes over real sockets: what the backend receives byte for byte,
what the client gets back, and every way a backend can fail."""

import asyncio
import gzip
import http.server
import os
import socket
import threading
import time
import unittest

import h2.events

import h2_client
from ostrel_e2e import (ClassTestCase, ScriptedBackend, Server, TestCase, bind_loopback, cpu_seconds,
                        exchange, make_cert, mask_date, open_fds, strip_log_prefix)
from transports import ALL, HTTP1, HTTP2, HTTPS1, server_log

OK_HELLO = b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"


class ProxyTest(TestCase):
    """One front server with a Unix-socket route /app/ and a TCP route /tcp/
    to the same scripted backend logic."""

    def respond(self, request):
        return backend_answer(request)

    def setUp(self):
        super().setUp()
        self.backend = ScriptedBackend(lambda r: self.respond(r), unix_path=os.path.join(self.tmp, "b.sock"))
        self.tcp_backend = ScriptedBackend(lambda r: self.respond(r))
        routes = ('[{"Pattern": "/app/", "Unix": "b.sock"}, {"Pattern": "/tcp/", "Tcp": "%s"},'
                  ' {"Pattern": "/down/", "Unix": "nothing.sock"}]' % self.tcp_backend.address)
        self.server = Server(routes, cwd=self.tmp)

    def tearDown(self):
        self.server.stop()
        self.backend.stop()
        self.tcp_backend.stop()
        super().tearDown()

    def send(self, raw, head_request=False):
        with self.server.connect() as c:
            return exchange(c, raw, head_request=head_request)

    def log_lines(self):
        return strip_log_prefix(self.server.log())


def backend_answer(request):
    """What the scripted backends answer, by the request's path: bytes, None
    to close without answering, or a function that writes to the connection
    (and returns False to close it)."""
    path = request.split(b" ")[1]
    if path == b"/app/cut":
        return lambda conn: conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789") or False
    if path == b"/app/reset":
        return None
    if path == b"/app/midhead":
        return lambda conn: conn.sendall(b"HTTP/1.1 200 OK\r\nX: ") or False
    gzipped = gzip.compress(b"decoded text " * 100)
    answers = {
        b"/app/hop": (b"HTTP/1.1 200 OK\r\nConnection: X-Hop\r\nX-Hop: 1\r\nKeep-Alive: timeout=5\r\n"
                      b"Proxy-Authenticate: x\r\nX-Kept: 2\r\nContent-Length: 2\r\n\r\nok"),
        b"/app/gzip": (b"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Type: text/plain\r\n"
                       b"Content-Length: %d\r\n\r\n" % len(gzipped)) + gzipped,
        b"/app/trailers": (b"HTTP/1.1 200 OK\r\nTrailer: X-T\r\nTransfer-Encoding: chunked\r\n\r\n"
                           b"4\r\nbody\r\n0\r\nX-T: v\r\nX-Surprise: s\r\n\r\n"),
        b"/app/hints": (b"HTTP/1.1 103 Early Hints\r\nLink: </s.css>; rel=preload\r\n\r\n"
                        b"HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx"),
        b"/app/599": b"HTTP/1.1 599 Whatever\r\nContent-Length: 0\r\n\r\n",
        b"/app/badstatus": b"HTTP/1.1 2x0 OK\r\n\r\n",
        b"/app/badversion": b"HTTQ/1.1 200 OK\r\n\r\n",
        b"/app/badheader": b"HTTP/1.1 200 OK\r\nBad Header: x\r\n\r\n",
        b"/app/badlength": b"HTTP/1.1 200 OK\r\nContent-Length: 1x\r\n\r\n",
        b"/app/status099": b"HTTP/1.1 099 Low\r\n\r\n",
        b"/app/hints6": b"HTTP/1.1 103 Early Hints\r\n\r\n" * 6 + OK_HELLO,
        b"/app/huge": b"HTTP/1.1 200 OK\r\n" + b"X-Big: " + b"a" * (11 << 20) + b"\r\n\r\n",
        b"/app/otherproto": b"HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: foo\r\n\r\n",
    }
    return answers.get(path, OK_HELLO)


class ProxyCases:
    """What the backend receives and what the client gets back, whatever the
    client's protocol: the classes after this one run the cases once per
    transport, each with one front server (routes as in ProxyTest) and its
    backends for the whole class."""

    transport = None

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.backend = ScriptedBackend(backend_answer, unix_path=os.path.join(cls.tmp, "b.sock"))
        cls.addClassCleanup(cls.backend.stop)
        cls.tcp_backend = ScriptedBackend(backend_answer)
        cls.addClassCleanup(cls.tcp_backend.stop)
        routes = ('[{"Pattern": "/app/", "Unix": "b.sock"}, {"Pattern": "/tcp/", "Tcp": "%s"},'
                  ' {"Pattern": "/down/", "Unix": "nothing.sock"}]' % cls.tcp_backend.address)
        cls.server = cls.transport.start(routes, cls.tmp)
        cls.addClassCleanup(cls.server.stop)

    def get(self, path, fields=(), method="GET", body=None, host="h"):
        return self.transport.request(self.server, method, path, fields, body, host)

    def logged_after(self, before, count=1):
        """The log lines after the first `before`, once there are `count`."""
        deadline = time.monotonic() + 2
        while len(server_log(self.server)) < before + count and time.monotonic() < deadline:
            time.sleep(0.02)
        time.sleep(0.05)  # and no more
        return server_log(self.server)[before:]

    def test_request_reaches_the_backend_cleaned(self):
        fields = [("X-Forwarded-For", "1.2.3.4"), ("Forwarded", "for=x"),
                  ("Proxy-Authorization", "Basic eA=="), ("Te", "trailers"), ("Accept", "*/*"),
                  ("zeta", "1"), ("Alpha", "2")]
        for prefix, backend in (("/app", self.backend), ("/tcp", self.tcp_backend)):
            with self.subTest(route=prefix):
                r = self.get(f"{prefix}/x?y=1", fields, host="h.example:8080")
                self.assertEqual(r.body, b"hello")
                self.assertEqual(backend.requests[-1],
                                 f"GET {prefix}/x?y=1 HTTP/1.1\r\nHost: h.example:8080\r\n"
                                 "Accept: */*\r\nAlpha: 2\r\nTe: trailers\r\nZeta: 1\r\n"
                                 "Accept-Encoding: gzip\r\n\r\n".encode())

    def test_bodies_and_query(self):
        self.get("/app/p?b=1&a=%41&c=%4", [("Accept-Encoding", "br"), ("Content-Length", "3")],
                 method="POST", body=b"abc")
        self.assertEqual(self.backend.requests[-1],
                         b"POST /app/p?a=A&b=1 HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n"
                         b"Accept-Encoding: br\r\n\r\nabc")
        self.get("/app/d", [("Content-Length", "0")], method="DELETE")
        self.assertEqual(self.backend.requests[-1],
                         b"DELETE /app/d HTTP/1.1\r\nHost: h\r\nAccept-Encoding: gzip\r\n\r\n")

    def test_backend_connections_are_reused(self):
        before = self.backend.connections
        for _ in range(5):
            self.assertEqual(self.get("/app/").body, b"hello")
        self.assertLessEqual(self.backend.connections - before, 1)

    def test_hop_by_hop_fields_are_dropped(self):
        r = self.get("/app/hop")
        self.assertEqual((r.status, r.body), (200, b"ok"))
        self.assertEqual({**r.field_dict(), "date": "<date>"},
                         {"content-length": "2", "x-kept": "2", "date": "<date>",
                          "content-type": "text/plain; charset=utf-8"})

    def test_gzip_is_decoded_only_when_the_proxy_asked_for_it(self):
        r = self.get("/app/gzip")
        self.assertIsNone(r.field("content-encoding"))
        self.assertEqual(r.body, b"decoded text " * 100)
        r = self.get("/app/gzip", [("Accept-Encoding", "gzip")])
        self.assertEqual(r.field("content-encoding"), "gzip")
        self.assertEqual(gzip.decompress(r.body), b"decoded text " * 100)

    def test_trailers_and_informational_answers(self):
        r = self.get("/app/trailers")
        self.assertEqual((r.status, r.body, r.trailers), (200, b"body", {"x-t": "v", "x-surprise": "s"}))
        # A body of open-ended length goes out as it comes: the head leaves
        # before any byte of it, so nothing is sniffed.
        self.assertIsNone(r.field("content-type"))
        r = self.get("/app/hints")
        self.assertEqual(r.interim, [(103, [("link", "</s.css>; rel=preload")])])
        self.assertEqual((r.status, r.body), (200, b"x"))
        self.assertEqual(self.get("/app/599").status, 599)

    def test_backend_closing_mid_body_cuts_the_answer(self):
        before = len(server_log(self.server))
        r = self.get("/app/cut")
        # The head of a body of declared length waits in the response buffer,
        # so the client gets no head: the answer is cut off before it.
        self.assertEqual((r.cut_off, r.status, r.body), (True, 0, b""))
        self.assertEqual(self.logged_after(before), [b"http: proxy read error during body copy: unexpected EOF"])

    def test_each_failure_gives_502_and_one_line(self):
        cases = [
            ("/app/badstatus", 'malformed HTTP status code "2x0"'),
            ("/app/badversion", 'malformed HTTP version "HTTQ/1.1"'),
            ("/app/badheader", "malformed MIME header"),
            ("/app/badlength", 'bad Content-Length "1x"'),
            ("/app/status099", "invalid backend status code 099"),
            ("/app/huge", "http: backend response headers exceeded 10485760 bytes"),
            ("/app/reset", "EOF"),
            ("/app/midhead", "unexpected EOF"),
            ("/down/x", "dial unix nothing.sock: connect: No such file or directory"),
        ]
        if not self.transport.http2:  # a protocol switch is asked for over HTTP/1 only
            cases.append(("/app/otherproto",
                          'backend tried to switch protocol "foo" when "websocket" was requested'))
        for path, text in cases:
            with self.subTest(path=path):
                before = len(server_log(self.server))
                fields = [("Connection", "Upgrade"), ("Upgrade", "websocket")] if path == "/app/otherproto" else []
                r = self.get(path, fields)
                self.assertEqual((r.status, r.body), (502, b""))
                self.assertEqual(sorted(n for n, _ in r.fields), ["content-length", "date"])
                self.assertEqual(r.field("content-length"), "0")
                lines = self.logged_after(before)
                self.assertEqual(len(lines), 1, lines)
                self.assertTrue(lines[0].decode().startswith("http: proxy error: " + text), lines[0])

    def test_sixth_informational_answer_fails_the_request(self):
        before = len(server_log(self.server))
        r = self.get("/app/hints6")
        self.assertEqual((r.interim, r.status, r.body), ([(103, [])] * 5, 502, b""))
        self.assertEqual(self.logged_after(before),
                         [b"http: proxy error: http: too many informational responses from backend"])


class ProxyOverHttp1(ProxyCases, ClassTestCase):
    transport = HTTP1


class ProxyOverHttps1(ProxyCases, ClassTestCase):
    transport = HTTPS1


class ProxyOverHttp2(ProxyCases, ClassTestCase):
    transport = HTTP2


class Http1Requests(ProxyTest):
    """What only HTTP/1 requests carry: fields named in Connection, chunked
    request bodies, blanks around values, version 1.0."""

    def test_fields_the_connection_names_do_not_reach_the_backend(self):
        # And Pragma: no-cache stands for Cache-Control: no-cache, as HTTP/1.0 meant it.
        self.send(b"GET /app/x HTTP/1.1\r\nHost: h\r\nConnection: keep-alive, X-Secret\r\n"
                  b"X-Secret: s\r\nKeep-Alive: 5\r\nTe: trailers, deflate\r\nAccept: */*\r\n"
                  b"Pragma: no-cache\r\n\r\n")
        self.assertEqual(self.backend.requests[-1],
                         b"GET /app/x HTTP/1.1\r\nHost: h\r\nAccept: */*\r\nCache-Control: no-cache\r\n"
                         b"Pragma: no-cache\r\nTe: trailers\r\nAccept-Encoding: gzip\r\n\r\n")

    def test_chunked_bodies_and_blanks_around_values(self):
        self.send(b"GET /app/p HTTP/1.1\r\nHost: h\r\nUser-Agent:  curl/8 \r\n\r\n")
        self.assertEqual(self.backend.requests[-1],
                         b"GET /app/p HTTP/1.1\r\nHost: h\r\nUser-Agent: curl/8\r\n"
                         b"Accept-Encoding: gzip\r\n\r\n")
        self.send(b"POST /app/p?x=1;y=2&z=3 HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n"
                  b"Trailer: X-Sum\r\nRange: bytes=0-1\r\n\r\n3\r\nabc\r\n0\r\nX-Sum: 9\r\n\r\n")
        self.assertEqual(self.backend.requests[-1],
                         b"POST /app/p?z=3 HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n"
                         b"Trailer: X-Sum\r\nRange: bytes=0-1\r\n\r\n3\r\nabc\r\n0\r\n\r\n")

    def test_a_connection_field_naming_many_fields_costs_linear_work(self):
        # About 1 MB of head: 90,000 names in Connection and 45,000 fields,
        # every other name naming one of the fields.
        names = ",".join("n%x" % i for i in range(90000))
        fields = "".join("N%x: v\r\n" % (2 * i) for i in range(45000))
        request = f"GET /app/x HTTP/1.1\r\nHost: h\r\nConnection: {names}\r\n{fields}\r\n".encode()
        self.assertLess(len(request), 1 << 20)
        pid = self.server.proc.pid
        before = cpu_seconds(pid)
        r = self.send(request)
        self.assertTrue(r.startswith(b"HTTP/1.1 200 OK"), r[:100])
        self.assertNotIn(b"\r\nN", self.backend.requests[-1])
        self.assertLess(cpu_seconds(pid) - before, 2.0)

    def test_http10_clients_get_no_informational_answers(self):
        with self.server.connect() as c:
            self.assertTrue(exchange(c, b"GET /app/hints HTTP/1.0\r\nHost: h\r\n\r\n")
                            .startswith(b"HTTP/1.0 200 OK\r\n"))


class EventStream(ProxyTest):
    def setUp(self):
        self.go_on = threading.Event()
        super().setUp()

    def respond(self, request):
        def stream(conn):
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: 24\r\n\r\n"
                         b"data: one\n\n")
            self.go_on.wait(5)
            conn.sendall(b"data: two\n\n\n\n")
        return stream

    def test_pieces_go_out_as_they_come(self):
        with self.server.connect() as c:
            c.sendall(b"GET /app/events HTTP/1.1\r\nHost: h\r\n\r\n")
            got = b""
            while b"data: one" not in got:
                got += c.recv(4096)
            self.assertIn(b"Content-Length: 24\r\n", got)
            self.go_on.set()
            while not got.endswith(b"data: two\n\n\n\n"):
                got += c.recv(4096)


class Failures(ProxyTest):
    def respond(self, request):
        path = request.split(b" ")[1]
        if path == b"/app/hang":
            return lambda conn: time.sleep(3) or False
        if path == b"/app/silent":
            return lambda conn: time.sleep(60) or False
        return backend_answer(request)

    def test_missing_host(self):
        r = mask_date(self.send(b"GET /app/x HTTP/1.0\r\n\r\n"))
        self.assertEqual(r, b"HTTP/1.0 502 Bad Gateway\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n")
        time.sleep(0.05)
        self.assertEqual(self.log_lines(), [b"http: proxy error: http: no Host in request URL"])

    def test_client_leaving_while_the_backend_thinks(self):
        with self.server.connect() as c:
            c.sendall(b"GET /app/hang HTTP/1.1\r\nHost: h\r\n\r\n")
            time.sleep(0.2)
        deadline = time.monotonic() + 3
        while time.monotonic() < deadline and not self.log_lines():
            time.sleep(0.05)
        self.assertEqual(self.log_lines(), [b"http: proxy error: context canceled"])

    def test_clients_that_pipeline_and_leave_are_noticed(self):
        pid = self.server.proc.pid
        self.send(b"GET /app/ok HTTP/1.1\r\nHost: h\r\n\r\n")
        time.sleep(0.2)
        baseline = open_fds(pid)
        for _ in range(20):
            with self.server.connect() as c:
                # The second request's bytes arrive while the first waits on
                # its backend, then the client goes.
                c.sendall(b"GET /app/silent HTTP/1.1\r\nHost: h\r\n\r\n")
                time.sleep(0.02)
                c.sendall(b"GET /app/ok HTTP/1.1\r\nHost: h\r\n\r\n")
                time.sleep(0.02)
        canceled = b"http: proxy error: context canceled"
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline and (open_fds(pid) > baseline + 2 or
                                          self.log_lines().count(canceled) < 20):
            time.sleep(0.1)
        self.assertLessEqual(open_fds(pid), baseline + 2)
        self.assertEqual(self.log_lines().count(canceled), 20)

    def test_no_descriptor_leaks_after_a_storm_of_failures(self):
        pid = self.server.proc.pid
        self.send(b"GET /app/ok HTTP/1.1\r\nHost: h\r\n\r\n")
        time.sleep(0.2)
        baseline = open_fds(pid)
        for _ in range(3):
            for path in ("/app/badstatus", "/app/reset", "/app/midhead", "/down/x", "/app/ok"):
                self.send(f"GET {path} HTTP/1.1\r\nHost: h\r\n\r\n".encode())
        with self.server.connect() as c:
            c.sendall(b"GET /app/hang HTTP/1.1\r\nHost: h\r\n\r\n")
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline and open_fds(pid) > baseline + 2:  # at most 2 idle per key
            time.sleep(0.1)
        self.assertLessEqual(open_fds(pid), baseline + 2)


class IdleWatch(ProxyTest):
    def respond(self, request):
        def answer_then_babble(conn):
            conn.sendall(OK_HELLO)
            time.sleep(0.2)
            path = request.split(b" ")[1]
            conn.sendall(b"HTTP/1.1 408 Request Timeout\r\n\r\n" if path == b"/app/408" else b"surprise!")
            return False
        return answer_then_babble

    def test_unsolicited_bytes_are_logged_but_408_is_not(self):
        self.send(b"GET /app/408 HTTP/1.1\r\nHost: h\r\n\r\n")
        time.sleep(0.5)
        self.assertEqual(self.log_lines(), [])
        self.send(b"GET /app/x HTTP/1.1\r\nHost: h\r\n\r\n")
        time.sleep(0.5)
        self.assertEqual(self.log_lines(), [
            b'Unsolicited response received on idle HTTP channel starting with "surprise!"; err=<nil>'])


class WebSocket(TestCase):
    def test_real_websocket_echo_through_the_proxy(self):
        """Plain and over TLS: the upgraded connection is handed over either way."""
        import websockets

        sock_path = os.path.join(self.tmp, "ws.sock")
        ready = threading.Event()
        loop = asyncio.new_event_loop()
        stop = loop.create_future()

        async def echo(ws, path=None):
            async for message in ws:
                await ws.send("echo:" + message)

        async def backend():
            async with websockets.unix_serve(echo, sock_path):
                ready.set()
                await stop

        t = threading.Thread(target=lambda: loop.run_until_complete(backend()), daemon=True)
        t.start()
        self.assertTrue(ready.wait(5))
        cert, key = make_cert(self.tmp)
        try:
            for tls in (False, True):
                with self.subTest(tls=tls):
                    extra = ["-c", cert, "-k", key] if tls else []
                    s = Server('[{"Pattern": "/ws/", "Unix": "ws.sock"}]', cwd=self.tmp,
                               extra_args=extra)
                    try:
                        self.assertEqual(asyncio.run(self.echo_client(s.port, tls)),
                                         ["echo:hi", "echo:" + "x" * 100000])
                    finally:
                        s.stop()
        finally:
            loop.call_soon_threadsafe(stop.set_result, None)
            t.join(5)

    @staticmethod
    async def echo_client(port, tls):
        import ssl
        import websockets

        context = None
        if tls:
            context = ssl.create_default_context()
            context.check_hostname = False
            context.verify_mode = ssl.CERT_NONE
        scheme = "wss" if tls else "ws"
        async with websockets.connect(f"{scheme}://127.0.0.1:{port}/ws/chat", ssl=context) as ws:
            replies = []
            for text in ("hi", "x" * 100000):
                await ws.send(text)
                replies.append(await ws.recv())
            return replies


def start_real_backend(answer):
    """Python's own HTTP/1.1 server on a loopback port, serving in threads of
    its own; GET and PUT get 200 with the body `answer(handler)` returns."""
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def reply(self):
            body = answer(self)
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        do_GET = do_PUT = reply

        def log_message(self, *args):
            pass

    backend = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler, bind_and_activate=False)
    bind_loopback(backend.socket)
    backend.server_address = backend.socket.getsockname()
    backend.server_activate()
    threading.Thread(target=backend.serve_forever, daemon=True).start()
    return backend


class ExpectContinue(TestCase):
    """A backend that honours Expect (Python's own HTTP server answers it
    with its 100 before reading the body) behind ostrel, which also sends
    its own 100 when the proxy starts reading the body: the client gets one
    100 and the final answer, over HTTP/1.1 and HTTP/2."""

    def setUp(self):
        super().setUp()
        self.backend = start_real_backend(
            lambda h: b"got " + h.rfile.read(int(h.headers["Content-Length"])))
        cert, key = make_cert(self.tmp)
        routes = '[{"Pattern": "/", "Tcp": "127.0.0.1:%d"}]' % self.backend.server_address[1]
        self.plain = Server(routes, cwd=self.tmp)
        self.tls = Server(routes, cwd=self.tmp, extra_args=["-c", cert, "-k", key])

    def tearDown(self):
        self.plain.stop()
        self.tls.stop()
        self.backend.shutdown()
        self.backend.server_close()
        super().tearDown()

    def test_one_continue_over_http1(self):
        with self.plain.connect() as c:
            for _ in range(3):  # and the connection carries on
                c.sendall(b"PUT /x HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\n"
                          b"Content-Length: 5\r\n\r\n")
                got = b""
                while b"\r\n\r\n" not in got:
                    got += c.recv(65536)
                self.assertEqual(got, b"HTTP/1.1 100 Continue\r\n\r\n")
                c.sendall(b"hello")
                answer = exchange(c, b"")
                self.assertTrue(answer.startswith(b"HTTP/1.1 200 OK\r\n"), answer)
                self.assertTrue(answer.endswith(b"\r\n\r\ngot hello"), answer)

    def test_one_continue_over_http2(self):
        c = h2_client.Client(self.tls.port)
        try:
            for _ in range(3):
                stream = c.request("/x", method="PUT", end=False,
                                   fields=[("expect", "100-continue"), ("content-length", "5")])
                c.pump(lambda events: any(isinstance(e, h2.events.InformationalResponseReceived)
                                          and e.stream_id == stream for e in events))
                c.conn.send_data(stream, b"hello", end_stream=True)
                c.flush()
                headers, body, _ = c.response(stream)
                self.assertEqual((headers.get(":status"), body), ("200", b"got hello"))
                interim = [dict(e.headers)[b":status"] for e in c.events
                           if isinstance(e, h2.events.InformationalResponseReceived)
                           and e.stream_id == stream]
                self.assertEqual(interim, [b"100"])
        finally:
            c.close()


class RealBackendWithCurl(TestCase):
    def test_curl_through_the_proxy_to_a_real_server(self):
        backend = start_real_backend(
            lambda h: ("you asked for %s with host %s" % (h.path, h.headers["Host"])).encode())
        try:
            routes = '[{"Pattern": "/", "Tcp": "127.0.0.1:%d"}]' % backend.server_address[1]
            for transport in ALL:
                with self.subTest(transport=transport):
                    s = transport.start(routes, self.tmp)
                    try:
                        out = transport.curl(s, "/some/path?q=1")
                        self.assertEqual(out.stdout, b"you asked for /some/path?q=1 with host 127.0.0.1:%d"
                                         % s.port, out.stderr)
                    finally:
                        s.stop()
        finally:
            backend.shutdown()
            backend.server_close()


if __name__ == "__main__":
    unittest.main()


class LargeBodies(TestCase):
    """A gibibyte through the proxy in each direction, with flat memory."""

    SIZE = 1 << 30
    CHUNK = 1 << 20

    def backend(self, listener):
        while True:
            try:
                conn, _ = listener.accept()
            except OSError:
                return
            with conn:
                head = b""
                while b"\r\n\r\n" not in head:
                    data = conn.recv(65536)
                    if not data:
                        break
                    head += data
                head, _, rest = head.partition(b"\r\n\r\n")
                if head.startswith(b"POST"):
                    received = len(rest)
                    while received < self.SIZE:
                        data = conn.recv(self.CHUNK)
                        if not data:
                            break
                        received += len(data)
                    body = str(received).encode()
                    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
                else:
                    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % self.SIZE)
                    zeros = bytes(self.CHUNK)
                    for _ in range(self.SIZE // self.CHUNK):
                        conn.sendall(zeros)

    def test_gibibyte_each_way_with_flat_memory(self):
        import threading
        sock_path = os.path.join(self.tmp, "big.sock")
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        listener.bind(sock_path)
        listener.listen(4)
        threading.Thread(target=self.backend, args=(listener,), daemon=True).start()
        s = Server('[{"Pattern": "/", "Unix": "big.sock"}]', cwd=self.tmp)
        peak = [0]
        stop = threading.Event()

        def sample():
            while not stop.is_set():
                with open(f"/proc/{s.proc.pid}/status") as f:
                    for line in f:
                        if line.startswith("VmRSS:"):
                            peak[0] = max(peak[0], int(line.split()[1]))
                time.sleep(0.05)
        try:
            base = 0
            with open(f"/proc/{s.proc.pid}/status") as f:
                base = int([l for l in f if l.startswith("VmRSS:")][0].split()[1])
            sampler = threading.Thread(target=sample, daemon=True)
            sampler.start()
            with s.connect(timeout=60) as c:
                c.sendall(b"POST /up HTTP/1.1\r\nHost: h\r\nContent-Length: %d\r\n\r\n" % self.SIZE)
                zeros = bytes(self.CHUNK)
                for _ in range(self.SIZE // self.CHUNK):
                    c.sendall(zeros)
                r = exchange(c, b"", timeout=60)
                self.assertTrue(r.endswith(b"\r\n\r\n%d" % self.SIZE), r[:200])
            with s.connect(timeout=60) as c:
                c.sendall(b"GET /down HTTP/1.1\r\nHost: h\r\nAccept-Encoding: identity\r\n\r\n")
                got = b""
                while b"\r\n\r\n" not in got:
                    got += c.recv(65536)
                received = len(got.partition(b"\r\n\r\n")[2])
                while received < self.SIZE:
                    data = c.recv(self.CHUNK)
                    if not data:
                        break
                    received += len(data)
                self.assertEqual(received, self.SIZE)
            stop.set()
            sampler.join()
            self.assertLess(peak[0] - base, 64 * 1024, f"RSS grew from {base} KiB to {peak[0]} KiB")
        finally:
            stop.set()
            s.stop()
            listener.close()
