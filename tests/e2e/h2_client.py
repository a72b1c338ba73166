"""A raw HTTP/2 client for process-level tests: TLS with ALPN "h2", frames
through the h2 library without its checks on what we send, and helpers to
collect what the server answers."""

import socket
import ssl
import struct
import time

import h2.config
import h2.connection
import h2.events

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"


def tls_socket(port, alpn=("h2",), min_version=None, max_version=None, ciphers=None):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    if min_version:
        ctx.minimum_version = min_version
    if max_version:
        ctx.maximum_version = max_version
    if ciphers:
        ctx.set_ciphers(ciphers)
    ctx.set_alpn_protocols(list(alpn))
    raw = socket.create_connection(("127.0.0.1", port), timeout=10)
    return ctx.wrap_socket(raw, server_hostname="localhost")


def read_frames(sock, want, timeout=5):
    """Reads raw frames until `want(frames)` is true, the peer closes or the
    time runs out. Frames are (type, flags, stream, payload)."""
    frames = []
    buf = b""
    deadline = time.monotonic() + timeout
    while not want(frames):
        sock.settimeout(max(0.01, deadline - time.monotonic()))
        try:
            chunk = sock.recv(65536)
        except (socket.timeout, ssl.SSLError, ConnectionResetError):
            break
        if not chunk:
            break
        buf += chunk
        while len(buf) >= 9:
            length = int.from_bytes(buf[:3], "big")
            if len(buf) < 9 + length:
                break
            frames.append((buf[3], buf[4], int.from_bytes(buf[5:9], "big") & 0x7FFFFFFF,
                           buf[9:9 + length]))
            buf = buf[9 + length:]
        if time.monotonic() > deadline:
            break
    return frames


def settings_frame(entries=(), ack=False):
    payload = b"".join(struct.pack(">HI", k, v) for k, v in entries)
    return struct.pack(">I", len(payload))[1:] + bytes([4, 1 if ack else 0]) + b"\0\0\0\0" + payload


class Client:
    """An h2 client connection; `send_headers` may carry any field."""

    def __init__(self, port, wait_settings=True, **tls):
        self.sock = tls_socket(port, **tls)
        config = h2.config.H2Configuration(client_side=True, validate_outbound_headers=False,
                                           normalize_outbound_headers=False,
                                           validate_inbound_headers=False)
        self.conn = h2.connection.H2Connection(config=config)
        self.conn.initiate_connection()
        self.flush()
        self.events = []
        # The server's SETTINGS first: its windows decide what may be sent.
        if wait_settings:
            self.pump(lambda ev: any(isinstance(e, h2.events.RemoteSettingsChanged) for e in ev))

    def flush(self):
        data = self.conn.data_to_send()
        if data:
            self.sock.sendall(data)

    def request(self, path, method="GET", fields=(), body=None, end=True, flush=True):
        stream = self.conn.get_next_available_stream_id()
        headers = [(":method", method), (":scheme", "https"), (":authority", "localhost"),
                   (":path", path), *fields]
        self.conn.send_headers(stream, headers, end_stream=end and body is None)
        if body is not None:
            self.conn.send_data(stream, body, end_stream=end)
        if flush:
            self.flush()
        return stream

    def requests_together(self, paths):
        """GETs of `paths`, sent in one write; their stream ids."""
        streams = [self.request(path, flush=False) for path in paths]
        self.flush()
        return streams

    def pump(self, until, timeout=5):
        """Reads and answers frames until `until(events)` is true."""
        deadline = time.monotonic() + timeout
        while not until(self.events) and time.monotonic() < deadline:
            self.sock.settimeout(max(0.01, deadline - time.monotonic()))
            try:
                data = self.sock.recv(65536)
            except (socket.timeout, ssl.SSLError, ConnectionResetError):
                break
            if not data:
                self.events.append("closed")
                break
            for e in self.conn.receive_data(data):
                self.events.append(e)
                if isinstance(e, h2.events.DataReceived):
                    self.conn.acknowledge_received_data(e.flow_controlled_length, e.stream_id)
            self.flush()
        return self.events

    def response(self, stream, timeout=5):
        """(headers dict, body bytes, trailers dict) of a finished stream."""
        def done(events):
            return any(isinstance(e, (h2.events.StreamEnded, h2.events.StreamReset)) and
                       e.stream_id == stream for e in events) or "closed" in events
        self.pump(done, timeout)
        headers, body, trailers = {}, b"", {}
        for e in self.events:
            if getattr(e, "stream_id", None) != stream:
                continue
            if isinstance(e, h2.events.ResponseReceived):
                headers = {k.decode(): v.decode() for k, v in e.headers}
            elif isinstance(e, h2.events.DataReceived):
                body += e.data
            elif isinstance(e, h2.events.TrailersReceived):
                trailers = {k.decode(): v.decode() for k, v in e.headers}
        return headers, body, trailers

    def close(self):
        self.sock.close()


def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


class RawClient:
    """Frames written by hand over TLS, for what a well-behaved client never
    sends: header blocks come from an HPACK encoder (which indexes what it
    may), everything else is built here. Frames read back are kept in
    order, with the bytes of a frame not yet complete."""

    DATA, HEADERS, RST_STREAM, SETTINGS, PING, GOAWAY, WINDOW_UPDATE = 0, 1, 3, 4, 6, 7, 8
    END_STREAM, END_HEADERS, ACK = 1, 4, 1

    def __init__(self, port, settings=()):
        import hpack
        self.sock = tls_socket(port)
        self.encoder = hpack.Encoder()
        self.frames = []
        self.buf = b""
        self.sock.sendall(PREFACE + settings_frame(settings))
        # The server's SETTINGS acknowledged: its frame size and windows hold.
        self.read(lambda frames: any(f[0] == self.SETTINGS for f in frames))
        self.send(settings_frame(ack=True))

    def headers_frame(self, stream, fields, end_stream=True, huffman=True):
        block = self.encoder.encode(fields, huffman=huffman)
        return frame(self.HEADERS, self.END_HEADERS | (self.END_STREAM if end_stream else 0), stream,
                     block)

    def request_frame(self, stream, path, method="GET", authority="localhost", fields=(),
                      end_stream=True, huffman=True):
        # The authority and path are not indexed: the HPACK table holds only
        # what `fields` puts there.
        from hpack import NeverIndexedHeaderTuple as literal
        return self.headers_frame(stream, [(":method", method), (":scheme", "https"),
                                           literal(":authority", authority), literal(":path", path),
                                           *fields], end_stream, huffman)

    def send(self, *frames):
        self.sock.sendall(b"".join(frames))

    def read(self, until=lambda frames: False, timeout=5):
        """Reads until `until(frames)` holds, the peer closes or the time is
        up; returns every frame read so far. Answers nothing."""
        deadline = time.monotonic() + timeout
        while not until(self.frames) and not self.closed():
            left = deadline - time.monotonic()
            if left <= 0:
                break
            self.sock.settimeout(max(0.01, left))
            try:
                chunk = self.sock.recv(65536)
            except (socket.timeout, ssl.SSLError, ConnectionResetError):
                break
            if not chunk:
                self.frames.append(None)  # the end of the connection
                break
            self.buf += chunk
            while len(self.buf) >= 9:
                length = int.from_bytes(self.buf[:3], "big")
                if len(self.buf) < 9 + length:
                    break
                b = self.buf
                self.frames.append((b[3], b[4], int.from_bytes(b[5:9], "big") & 0x7FFFFFFF,
                                    b[9:9 + length]))
                self.buf = b[9 + length:]
        return self.frames

    def closed(self):
        return bool(self.frames) and self.frames[-1] is None

    def sync(self, timeout=10):
        """Sends a PING and reads until its answer: the server has then
        taken in every frame sent before it."""
        opaque = struct.pack(">Q", time.monotonic_ns())
        self.send(frame(self.PING, 0, 0, opaque))
        return self.read(lambda frames: any(f is not None and f[0] == self.PING and f[3] == opaque
                                            for f in frames), timeout)

    def goaway(self):
        """(last stream, error code, debug data) of the first GOAWAY, or None."""
        for f in self.frames:
            if f is not None and f[0] == self.GOAWAY:
                last, code = struct.unpack(">II", f[3][:8])
                return last, code, f[3][8:]
        return None

    def resets(self):
        """{stream: error code} of every RST_STREAM read."""
        return {f[2]: struct.unpack(">I", f[3])[0] for f in self.frames
                if f is not None and f[0] == self.RST_STREAM}

    def close(self):
        self.sock.close()
