"""The front door's three transports for process-level tests: HTTP/1.1 in
plain text, HTTP/1.1 over TLS and HTTP/2 over TLS. A request goes out the
same way over each, and its answer comes back in one form, so that a case
whose behaviour does not depend on the protocol runs over all three. What
differs between the protocols is written here and nowhere else:

- HTTP/2 has no status text, no Connection, Keep-Alive or Transfer-Encoding
  fields, and refuses requests that carry connection-specific fields;
- what the HTTP/1 head reader does to a request (blanks around values
  trimmed, Pragma: no-cache standing for Cache-Control: no-cache) has no
  part in HTTP/2;
- an answer cut off midway closes an HTTP/1 connection, and resets an
  HTTP/2 stream;
- only HTTP/1 hands a connection over (protocol switches, WebSocket)."""

import os
import re
import socket
import ssl
import subprocess

import h2.events

import h2_client
from ostrel_e2e import Conn, Server, make_cert, read_response, strip_log_prefix

# Fields that frame an HTTP/1 message or hold its connection: HTTP/2 has
# none, so answers leave them out (HTTP/1's are kept in `framing`).
FRAMING_FIELDS = ("connection", "keep-alive", "transfer-encoding")


class Response:
    def __init__(self, status, fields, body, trailers=(), interim=(), cut_off=False,
                 framing=(), raw=None):
        self.status = status  # 0 when no head came
        self.fields = list(fields)  # (lower-case name, value), in order
        self.body = body
        self.trailers = dict(trailers)
        self.interim = list(interim)  # (status, fields) of each 1xx answer before it
        self.cut_off = cut_off  # the answer ended before it was whole
        self.framing = list(framing)  # HTTP/1's framing fields
        self.raw = raw  # the bytes as they came over HTTP/1; None over HTTP/2

    def field(self, name):
        """The value of field `name` (several joined with ", "), or None."""
        values = [v for n, v in self.fields if n == name.lower()]
        return ", ".join(values) if values else None

    def field_dict(self):
        return {n: self.field(n) for n, _ in self.fields}


def parse_http1(raw, head_request=False):
    """An HTTP/1 answer as read_response returned it."""
    head, sep, rest = raw.partition(b"\r\n\r\n")
    if not sep:
        return Response(0, [], b"", cut_off=True, raw=raw)
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0][9:12])
    fields, framing = [], []
    for line in lines[1:]:
        name, _, value = line.partition(":")
        pair = (name.lower(), value.strip())
        (framing if pair[0] in FRAMING_FIELDS else fields).append(pair)
    trailers = []
    cut_off = False
    if head_request or 100 <= status < 200 or status in (204, 304):
        body = b""
    elif ("transfer-encoding", "chunked") in framing:
        body = b""
        while True:
            line, sep, rest = rest.partition(b"\r\n")
            if not sep:
                cut_off = True
                break
            size = int(line.split(b";")[0], 16)
            if size == 0:
                trailer_block = rest.split(b"\r\n\r\n", 1)
                if len(trailer_block) < 2:
                    cut_off = True
                for t in filter(None, trailer_block[0].split(b"\r\n")):
                    name, _, value = t.decode("latin-1").partition(":")
                    trailers.append((name.lower(), value.strip()))
                break
            if len(rest) < size + 2:
                cut_off = True
                body += rest[:size]
                break
            body += rest[:size]
            rest = rest[size + 2:]
    else:
        body = rest
        length = next((v for n, v in fields if n == "content-length"), None)
        cut_off = length is not None and len(body) < int(length)
    return Response(status, fields, body, trailers, cut_off=cut_off, framing=framing, raw=raw)


def server_log(server):
    """The server's log lines without their time, leaving out the one its
    start-up probe causes on a TLS socket (it connects and leaves)."""
    return [line for line in strip_log_prefix(server.log())
            if not re.fullmatch(rb"http: TLS handshake error from 127\.0\.0\.1:\d+: EOF", line)]


class Transport:
    name = ""
    tls = False
    http2 = False

    def start(self, routes, cwd):
        """An ostrel serving `routes` in `cwd` over this transport."""
        args = []
        if self.tls:
            cert, key = os.path.join(cwd, "server.crt"), os.path.join(cwd, "server.key")
            if not os.path.exists(cert):
                make_cert(cwd)
            args = ["-c", cert, "-k", key]
        return Server(routes, cwd=cwd, extra_args=args)

    def url(self, server, path):
        return f"{'https' if self.tls else 'http'}://127.0.0.1:{server.port}{path}"

    def curl(self, server, path, *args):
        """curl speaking this transport's protocol to `path`."""
        flags = ["--http2" if self.http2 else "--http1.1"] + (["-k"] if self.tls else [])
        return subprocess.run(["curl", "-sS", *flags, *args, self.url(server, path)],
                              capture_output=True, timeout=20)

    def __repr__(self):
        return self.name


class Http1(Transport):
    def __init__(self, tls):
        self.tls = tls
        self.name = "https/1.1" if tls else "http/1.1"

    def connect(self, server, timeout=5):
        if not self.tls:
            return server.connect(timeout)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        ctx.set_alpn_protocols(["http/1.1"])
        raw = socket.create_connection(("127.0.0.1", server.port), timeout=timeout)
        return Conn(ctx.wrap_socket(raw, server_hostname="localhost"))

    def request(self, server, method, target, fields=(), body=None, host="h"):
        """One request on a connection of its own; `fields` are (name, value)."""
        head = f"{method} {target} HTTP/1.1\r\nHost: {host}\r\n"
        head += "".join(f"{n}: {v}\r\n" for n, v in fields)
        if body is not None and not any(n.lower() == "content-length" for n, _ in fields):
            head += f"Content-Length: {len(body)}\r\n"
        with self.connect(server) as c:
            c.sendall(head.encode("latin-1") + b"\r\n" + (body or b""))
            interim = []
            while True:
                r = parse_http1(read_response(c, head_request=method == "HEAD"),
                                head_request=method == "HEAD")
                if 100 <= r.status < 200 and r.status != 101:
                    interim.append((r.status, r.fields))
                    continue
                r.interim = interim
                return r


class Http2(Transport):
    name = "h2"
    tls = True
    http2 = True

    def request(self, server, method, target, fields=(), body=None, host="h"):
        """One request on a connection of its own; `fields` are (name, value)."""
        c = h2_client.Client(server.port)
        # The request's frames go out at once, not after the settings' ACK.
        c.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        try:
            stream = c.conn.get_next_available_stream_id()
            headers = [(":method", method), (":scheme", "https"), (":authority", host),
                       (":path", target), *((n.lower(), v) for n, v in fields)]
            c.conn.send_headers(stream, headers, end_stream=body is None)
            if body is not None:
                c.conn.send_data(stream, body, end_stream=True)
            c.flush()

            def ended(events):
                return "closed" in events or any(
                    isinstance(e, (h2.events.StreamEnded, h2.events.StreamReset)) and
                    e.stream_id == stream for e in events)
            c.pump(ended)
            status, got, body_in, trailers, interim, cut_off = 0, [], b"", [], [], True
            for e in c.events:
                if getattr(e, "stream_id", None) != stream:
                    continue
                if isinstance(e, h2.events.InformationalResponseReceived):
                    interim.append((int(dict(e.headers)[b":status"]), decode(e.headers)))
                elif isinstance(e, h2.events.ResponseReceived):
                    status = int(dict(e.headers)[b":status"])
                    got = decode(e.headers)
                elif isinstance(e, h2.events.DataReceived):
                    body_in += e.data
                elif isinstance(e, h2.events.TrailersReceived):
                    trailers = decode(e.headers)
                elif isinstance(e, h2.events.StreamEnded):
                    cut_off = False
            return Response(status, got, body_in, trailers, interim, cut_off)
        finally:
            c.close()


def decode(headers):
    return [(n.decode(), v.decode()) for n, v in headers if not n.startswith(b":")]


HTTP1 = Http1(tls=False)
HTTPS1 = Http1(tls=True)
HTTP2 = Http2()
ALL = (HTTP1, HTTPS1, HTTP2)
