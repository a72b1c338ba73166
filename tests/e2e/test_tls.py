"""TLS: certificate loading; the handshake's choices as real clients (openssl
s_client, curl) and hand-made ClientHellos see them; refusals and their log
lines; resumption by tickets; plain HTTP sent to the TLS socket."""

import os
import re
import select
import shutil
import socket
import ssl
import struct
import subprocess
import tempfile
import threading
import time
import unittest

from ostrel_e2e import (BINARY, Server, TestCase, cpu_idle, free_port, make_cert, open_fds,
                        strip_log_prefix)


# A system-wide OpenSSL configuration can change what a program offers and
# accepts (its system_default section applies to every TLS context). The
# client runs without one, so that it offers what the cases ask for.
EMPTY_OPENSSL_CONF = os.path.join(tempfile.gettempdir(), "ostrel-e2e-empty-openssl.cnf")
with open(EMPTY_OPENSSL_CONF, "w"):
    pass

# One that would change every choice of the server, if it read it.
HOSTILE_OPENSSL_CONF = """openssl_conf = init
[init]
ssl_conf = ssl
[ssl]
system_default = policy
[policy]
MinProtocol = TLSv1.3
CipherString = AES256-SHA
Ciphersuites = TLS_AES_256_GCM_SHA384
Groups = P-521:P-384
SignatureAlgorithms = RSA-PSS+SHA512:ECDSA+SHA512
Options = -SessionTicket,-ExtendedMasterSecret,-ServerPreference
"""


def s_client(port, *args, request=None):
    """Runs openssl s_client; with `request` it sends that and reads until the
    server closes. Returns everything it printed."""
    extra = ["-ign_eof"] if request else []
    p = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{port}", *extra, *args],
                       input=request or b"", capture_output=True, timeout=10,
                       env={**os.environ, "OPENSSL_CONF": EMPTY_OPENSSL_CONF})
    return p.stdout.decode(errors="replace") + p.stderr.decode(errors="replace")


def client_context():
    """A client context that takes the test's self-signed certificate."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


def hardware_aes_gcm():
    with open("/proc/cpuinfo") as f:
        flags = next((line.split() for line in f if line.startswith("flags")), [])
    return "aes" in flags and "pclmulqdq" in flags


def u16(n):
    return struct.pack("!H", n)


def vec8(b):
    return bytes([len(b)]) + b


def vec16(b):
    return u16(len(b)) + b


X25519, P256, P384 = 0x001d, 0x0017, 0x0018
# The base point of P-256: a valid public key, enough to see the server's choice.
P256_POINT = bytes.fromhex(
    "04" "6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296"
    "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5")
HELLO_RETRY_RANDOM = bytes.fromhex(
    "cf21ad74e59a6111be1d8c021e65b891c2a211167abb8c5e079e09e2c8a8339c")


def client_hello(legacy=0x0303, versions=None, suites=(0x1301, 0xc02f), groups=(X25519, P256),
                 shares=(), sigalgs=(0x0804, 0x0403)):
    """A ClientHello record; `versions` fills supported_versions, `shares`
    the key shares as (group, public key) pairs, `sigalgs` (if any)
    signature_algorithms."""
    def ext(kind, body):
        return u16(kind) + vec16(body)
    exts = b""
    if versions is not None:
        exts += ext(43, vec8(b"".join(u16(v) for v in versions)))
    exts += ext(10, vec16(b"".join(u16(g) for g in groups)))
    if sigalgs:
        exts += ext(13, vec16(b"".join(u16(a) for a in sigalgs)))
    exts += ext(51, vec16(b"".join(u16(g) + vec16(key) for g, key in shares)))
    exts += ext(45, vec8(b"\x01"))
    body = (u16(legacy) + os.urandom(32) + vec8(os.urandom(32)) +
            vec16(b"".join(u16(s) for s in suites)) + b"\x01\x00" + vec16(exts))
    handshake = b"\x01" + len(body).to_bytes(3, "big") + body
    return b"\x16\x03\x01" + vec16(handshake)


def first_record(port, data):
    """Sends `data`, returns the server's first record: (type, body)."""
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(data)
        buf = b""
        while len(buf) < 5 or len(buf) < 5 + struct.unpack("!H", buf[3:5])[0]:
            chunk = s.recv(4096)
            if not chunk:
                break
            buf += chunk
    return buf[0], buf[5:5 + struct.unpack("!H", buf[3:5])[0]]


def server_flight(port, data):
    """Sends `data`, returns the server's TLS 1.2 handshake messages up to
    ServerHelloDone: {type: body}."""
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(data)
        buf = b""
        messages = {}
        while 14 not in messages:
            chunk = s.recv(65536)
            if not chunk:
                break
            buf += chunk
            stream = b""
            pos = 0
            while pos + 5 <= len(buf) and buf[pos] == 0x16:
                stream += buf[pos + 5:pos + 5 + struct.unpack("!H", buf[pos + 3:pos + 5])[0]]
                pos += 5 + struct.unpack("!H", buf[pos + 3:pos + 5])[0]
            messages = {}
            while len(stream) >= 4:
                n = int.from_bytes(stream[1:4], "big")
                messages[stream[0]] = stream[4:4 + n]
                stream = stream[4 + n:]
    return messages


def key_share_choice(body):
    """From a ServerHello: ("retry" or "hello", the group of its key_share)."""
    assert body[0] == 2, body[:4]
    random = body[6:38]
    pos = 38
    pos += 1 + body[pos]  # session id
    pos += 3  # suite, compression
    end = pos + 2 + struct.unpack("!H", body[pos:pos + 2])[0]
    pos += 2
    while pos < end:
        kind, n = struct.unpack("!HH", body[pos:pos + 4])
        if kind == 51:
            group = struct.unpack("!H", body[pos + 4:pos + 6])[0]
            return ("retry" if random == HELLO_RETRY_RANDOM else "hello"), group
        pos += 4 + n
    return None


class TlsChoices(unittest.TestCase):
    """One server with an RSA key and one with an ECDSA P-256 key, shared by
    the cases. Both run under a system OpenSSL configuration that asks for
    other choices than the server's own."""

    @classmethod
    def setUpClass(cls):
        if not BINARY or not os.path.exists(BINARY):
            raise unittest.SkipTest("OSTREL_BIN not set")
        cls.tmp = tempfile.mkdtemp(prefix="ostrel-e2e-")
        hostile = os.path.join(cls.tmp, "openssl.cnf")
        with open(hostile, "w") as f:
            f.write(HOSTILE_OPENSSL_CONF)
        cls.servers = {}
        for name, key_type in (("rsa", "rsa:2048"), ("ec", "ec")):
            d = os.path.join(cls.tmp, name)
            os.makedirs(d)
            cert, key = make_cert(d, key_type=key_type) if name == "rsa" else make_ec_cert(d)
            cls.servers[name] = Server("[]", cwd=d, extra_args=["-c", cert, "-k", key],
                                       env={**os.environ, "OPENSSL_CONF": hostile})

    @classmethod
    def tearDownClass(cls):
        for s in cls.servers.values():
            s.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def port(self, name="rsa"):
        return self.servers[name].port

    def test_what_the_server_chooses(self):
        gcm = "ECDHE-RSA-AES128-GCM-SHA256" if hardware_aes_gcm() else "ECDHE-RSA-CHACHA20-POLY1305"
        gcm13 = "TLS_AES_128_GCM_SHA256" if hardware_aes_gcm() else "TLS_CHACHA20_POLY1305_SHA256"
        sha1 = "DEFAULT@SECLEVEL=0"  # the client offers SHA-1 signatures only at level 0
        cases = [
            # Application protocols.
            ("rsa", ["-alpn", "h2,http/1.1"], ["ALPN protocol: h2"]),
            ("rsa", ["-alpn", "foo,http/1.1"], ["ALPN protocol: http/1.1"]),
            ("rsa", [], ["No ALPN negotiated"]),
            # Signature schemes: the first of the client's list the key can make.
            ("rsa", ["-tls1_3", "-sigalgs", "rsa_pss_rsae_sha384:rsa_pss_rsae_sha256"],
             ["Peer signing digest: SHA384", "Peer signature type: RSA-PSS"]),
            ("rsa", ["-tls1_3", "-sigalgs", "rsa_pkcs1_sha256:rsa_pss_rsae_sha512"],
             ["Peer signing digest: SHA512", "Peer signature type: RSA-PSS"]),
            ("rsa", ["-tls1_2", "-sigalgs", "rsa_pkcs1_sha384:rsa_pss_rsae_sha256"],
             ["Peer signing digest: SHA384", "Peer signature type: RSA\n"]),
            ("rsa", ["-tls1_2", "-cipher", sha1, "-sigalgs", "RSA+SHA1:rsa_pss_rsae_sha256"],
             ["Peer signing digest: SHA1", "Peer signature type: RSA\n"]),
            ("ec", ["-tls1_2", "-sigalgs", "ecdsa_secp384r1_sha384:ecdsa_secp256r1_sha256"],
             ["Peer signing digest: SHA384", "Cipher is ECDHE-ECDSA-AES128-GCM-SHA256"]),
            ("ec", ["-tls1_3", "-sigalgs", "ecdsa_secp384r1_sha384:ecdsa_secp256r1_sha256"],
             ["Peer signing digest: SHA256", "Peer signature type: ECDSA"]),
            # Suites: ChaCha20-Poly1305 first unless the client leads with AES-GCM
            # (and the processor has it in hardware).
            ("rsa", ["-tls1_2", "-cipher", "ECDHE-RSA-CHACHA20-POLY1305:ECDHE-RSA-AES128-GCM-SHA256"],
             ["Cipher is ECDHE-RSA-CHACHA20-POLY1305"]),
            ("rsa", ["-tls1_2", "-cipher", "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-CHACHA20-POLY1305:"
                     "ECDHE-RSA-AES128-GCM-SHA256"], ["Cipher is " + gcm]),
            ("rsa", ["-tls1_2", "-cipher", "CAMELLIA128-SHA:ECDHE-RSA-AES128-GCM-SHA256:"
                     "ECDHE-RSA-CHACHA20-POLY1305"], ["Cipher is " + gcm]),  # unknown: skipped
            ("rsa", ["-tls1_2", "-cipher", "AES128-SHA:ECDHE-RSA-AES128-GCM-SHA256:"
                     "ECDHE-RSA-CHACHA20-POLY1305"], ["Cipher is ECDHE-RSA-CHACHA20-POLY1305"]),
            ("rsa", ["-tls1_2", "-cipher", "ECDHE-RSA-AES128-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                     "ECDHE-RSA-CHACHA20-POLY1305"], ["Cipher is ECDHE-RSA-CHACHA20-POLY1305"]),
            ("rsa", ["-tls1_3", "-ciphersuites", "TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256"],
             ["Cipher is TLS_CHACHA20_POLY1305_SHA256"]),
            ("rsa", ["-tls1_3", "-ciphersuites", "TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256:"
                     "TLS_AES_128_GCM_SHA256"], ["Cipher is " + gcm13]),
            # TLS 1.0 with CBC suites: ECDHE when a group is shared, else RSA key exchange.
            ("rsa", ["-tls1", "-cipher", "DEFAULT@SECLEVEL=0"], ["Cipher is ECDHE-RSA-AES128-SHA"]),
            ("rsa", ["-tls1", "-cipher", "AES128-SHA:ECDHE-RSA-AES128-SHA@SECLEVEL=0", "-groups",
                     "X448"], ["Cipher is AES128-SHA"]),
            # Groups: the server's order; P-256 when the client has no X25519.
            ("rsa", ["-tls1_2", "-groups", "P-384:P-256"], ["Server Temp Key: ECDH, prime256v1"]),
            ("rsa", ["-tls1_2"], ["Extended master secret: yes"]),
        ]
        for server, args, wants in cases:
            with self.subTest(server=server, args=" ".join(args)):
                out = s_client(self.port(server), *args)
                for want in wants:
                    self.assertIn(want, out)

    def test_tls12_client_without_signature_algorithms_gets_sha1(self):
        flight = server_flight(self.port(), client_hello(suites=(0xc02f,), sigalgs=()))
        key_exchange = flight[12]  # curve type, curve, point, then the scheme
        scheme = key_exchange[4 + key_exchange[3]:][:2]
        self.assertEqual(scheme, u16(0x0201))  # rsa_pkcs1_sha1

    def test_key_shares_follow_the_servers_order(self):
        x25519_key = os.urandom(32)
        cases = [
            ((P256, X25519), [(P256, P256_POINT), (X25519, x25519_key)], ("hello", X25519)),
            ((X25519, P256), [(P256, P256_POINT)], ("hello", P256)),
            ((P384, P256), [], ("retry", P256)),  # P-256 comes first for the server
            ((0x001e, P256), [], ("retry", P256)),  # X448 is not the server's
        ]
        for groups, shares, want in cases:
            with self.subTest(groups=groups, shares=[g for g, _ in shares]):
                kind, body = first_record(self.port(), client_hello(
                    versions=[0x0304], groups=groups, shares=shares))
                self.assertEqual(kind, 0x16)
                self.assertEqual(key_share_choice(body), want)

    def test_refusals_and_their_log_lines(self):
        server = self.servers["rsa"]
        # (client: s_client arguments or a raw ClientHello, what the client
        # sees: a text in s_client's output or an alert number, the reason
        # in the log)
        cases = [
            (["-alpn", "spdy/3,foo"], "no application protocol",
             "tls: client requested unsupported application protocols ([spdy/3 foo])"),
            (["-alpn", "a\nb"], "no application protocol",
             "tls: client requested unsupported application protocols ([a\\x0ab])"),
            (["-tls1_2", "-cipher", "CAMELLIA128-SHA"], "handshake failure",
             "tls: no cipher suite supported by both client and server"),
            (["-tls1_3", "-ciphersuites", "TLS_AES_128_CCM_SHA256"], "handshake failure",
             "tls: no cipher suite supported by both client and server"),
            (["-tls1_2", "-groups", "X448", "-cipher",
              "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES128-GCM-SHA256"], "handshake failure",
             "tls: no ECDHE curve supported by both client and server"),
            (["-tls1_3", "-groups", "X448"], "handshake failure",
             "tls: no ECDHE curve supported by both client and server"),
            (["-tls1_2", "-fallback_scsv"], "inappropriate fallback", "tls: inappropriate fallback"),
            # SSL 3.0 has no protocol_version alert: handshake_failure.
            (client_hello(legacy=0x0300, suites=(0x002f,)), 40,
             "tls: client offered only unsupported versions: [300]"),
            (client_hello(versions=[0x7f17, 0x0300]), 70,
             "tls: client offered only unsupported versions: [7f17 300]"),
        ]
        for client, seen, reason in cases:
            with self.subTest(reason=reason):
                before = len(server.log().split(b"\n"))
                if isinstance(client, list):
                    self.assertIn(seen, s_client(server.port, *client))
                else:
                    self.assertEqual(first_record(server.port, client), (0x15, bytes([2, seen])))
                deadline = time.monotonic() + 5
                while len(server.log().split(b"\n")) == before and time.monotonic() < deadline:
                    time.sleep(0.02)
                last = strip_log_prefix(server.log())[-1].decode()
                self.assertRegex(last, r"^http: TLS handshake error from 127\.0\.0\.1:\d+: " +
                                 re.escape(reason) + "$")

    def test_resumption_with_tickets(self):
        request = b"GET / HTTP/1.0\r\n\r\n"
        for version in ("-tls1_2", "-tls1_3"):
            with self.subTest(version=version):
                sess = os.path.join(self.tmp, "session" + version)
                first = s_client(self.port(), version, "-sess_out", sess, request=request)
                self.assertIn("\nNew, TLSv1.", first)
                self.assertIn("TLS session ticket lifetime hint: 604800 (seconds)", first)
                if version == "-tls1_3":
                    self.assertEqual(first.count("Post-Handshake New Session Ticket arrived"), 1)
                again = s_client(self.port(), version, "-sess_in", sess, request=request)
                self.assertIn("\nReused, TLSv1.", again)


def make_ec_cert(directory):
    cert = os.path.join(directory, "ec.crt")
    key = os.path.join(directory, "ec.key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-nodes", "-keyout", key, "-out", cert,
                    "-days", "2", "-subj", "/CN=x"], check=True, capture_output=True)
    return cert, key


class TlsServing(TestCase):
    def setUp(self):
        super().setUp()
        os.makedirs(os.path.join(self.tmp, "site"))
        with open(os.path.join(self.tmp, "site", "a.txt"), "w") as f:
            f.write("secret page")
        cert, key = make_cert(self.tmp)
        self.server = Server('[{"Pattern": "/", "Static": "site"}]', cwd=self.tmp,
                             extra_args=["-c", cert, "-k", key])

    def tearDown(self):
        self.server.stop()
        super().tearDown()

    def test_curl_over_tls(self):
        out = subprocess.run(["curl", "-sSk", "--http1.1",
                              f"https://127.0.0.1:{self.server.port}/a.txt"],
                             capture_output=True, timeout=10)
        self.assertEqual(out.stdout, b"secret page", out.stderr)

    def test_plain_http_and_silent_clients(self):
        with socket.create_connection(("127.0.0.1", self.server.port), timeout=5) as s:
            s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
            got = b""
            while True:
                chunk = s.recv(4096)
                if not chunk:
                    break
                got += chunk
        self.assertEqual(got, b"HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n")
        socket.create_connection(("127.0.0.1", self.server.port), timeout=5).close()
        time.sleep(0.3)
        lines = [line.decode() for line in strip_log_prefix(self.server.log())]
        plain = [l for l in lines if l.endswith("client sent an HTTP request to an HTTPS server")]
        self.assertEqual(len(plain), 1, lines)
        self.assertRegex(plain[0], r"^http: TLS handshake error from 127\.0\.0\.1:\d+: ")
        # Two silent clients: the start-up probe and the one above.
        eof = [l for l in lines if l.endswith(": EOF")]
        self.assertEqual(len(eof), 2, lines)

    def test_clients_that_send_a_few_bytes_and_leave(self):
        pid = self.server.proc.pid
        time.sleep(0.2)
        baseline = open_fds(pid)
        for first in (b"G", b"GE", b"\x16", b"xyz"):
            with socket.create_connection(("127.0.0.1", self.server.port), timeout=5) as s:
                s.sendall(first)
        time.sleep(0.3)
        self.assertTrue(cpu_idle(pid), "a shard keeps spinning")
        deadline = time.monotonic() + 3
        while time.monotonic() < deadline and open_fds(pid) > baseline:
            time.sleep(0.05)
        self.assertEqual(open_fds(pid), baseline)
        lines = [line.decode() for line in strip_log_prefix(self.server.log())]
        self.assertEqual(len([l for l in lines if l.startswith("http: TLS handshake error from")]),
                         5, lines)  # the four and the start-up probe


def read_answers(sock, count):
    """Reads `count` HTTP/1.1 answers with Content-Length; their bodies."""
    buf, bodies = b"", []
    while len(bodies) < count:
        end = buf.find(b"\r\n\r\n")
        if end >= 0:
            length = int(re.search(rb"(?i)\r\ncontent-length: (\d+)", buf[:end]).group(1))
            if len(buf) >= end + 4 + length:
                bodies.append(buf[end + 4:end + 4 + length])
                buf = buf[end + 4 + length:]
                continue
        chunk = sock.recv(65536)
        if not chunk:
            break
        buf += chunk
    return bodies


class TlsTraffic(TestCase):
    """Records that the socket cannot take at once, many records in one read,
    and several connections of a shard at work together: every client gets
    exactly its own bytes."""

    def setUp(self):
        super().setUp()
        site = os.path.join(self.tmp, "site")
        os.makedirs(site)
        self.files = {}
        for name, size in (("big1", 3 << 20), ("big2", 3 << 20), ("small", 300), ("mid", 8000)):
            data = bytes((i * 7 + len(name) + size) % 251 for i in range(size))
            with open(os.path.join(site, name), "wb") as f:
                f.write(data)
            self.files[name] = data
        cert, key = make_cert(self.tmp)
        self.server = Server('[{"Pattern": "/", "Static": "site"}]', cwd=self.tmp,
                             extra_args=["-c", cert, "-k", key])

    def tearDown(self):
        self.server.stop()
        super().tearDown()

    def connect(self, rcvbuf=None):
        raw = socket.socket()
        if rcvbuf:
            raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        raw.settimeout(30)
        raw.connect(("127.0.0.1", self.server.port))
        ctx = client_context()
        return ctx.wrap_socket(raw)

    def test_slow_readers_and_pipelined_requests(self):
        results = {}

        def slow(name):
            with self.connect(rcvbuf=4096) as s:
                s.sendall(f"GET /{name} HTTP/1.1\r\nHost: x\r\n\r\n".encode() * 2)
                time.sleep(0.5)  # the server's writes wait for the socket
                results[name] = read_answers(s, 2)

        def pipelined():
            with self.connect() as s:
                s.sendall(b"GET /small HTTP/1.1\r\nHost: x\r\n\r\n" * 200)
                results["small"] = read_answers(s, 200)

        threads = [threading.Thread(target=slow, args=(n,)) for n in ("big1", "big2")]
        threads.append(threading.Thread(target=pipelined))
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(len(results["small"]), 200)
        self.assertTrue(all(b == self.files["small"] for b in results["small"]))
        for name in ("big1", "big2"):
            self.assertEqual(len(results[name]), 2, name)
            for body in results[name]:
                self.assertTrue(body == self.files[name], name)

    def test_key_updates_the_client_asks_for(self):
        """A TLS 1.3 client that updates its keys and asks the server to
        update its own, between two requests of one connection, is answered
        with the new keys both ways."""
        p = subprocess.Popen(["openssl", "s_client", "-connect", f"127.0.0.1:{self.server.port}",
                              "-tls1_3", "-crlf"],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             env={**os.environ, "OPENSSL_CONF": EMPTY_OPENSSL_CONF})
        try:
            request = b"GET /small HTTP/1.1\nHost: x\n\n"
            for line in (request, b"K\n", request):
                p.stdin.write(line)
                p.stdin.flush()
                time.sleep(0.3)
            out = b""
            deadline = time.monotonic() + 5
            while out.count(self.files["small"]) < 2 and time.monotonic() < deadline:
                if not select.select([p.stdout], [], [], 0.2)[0]:
                    continue
                chunk = os.read(p.stdout.fileno(), 65536)
                if not chunk:
                    break
                out += chunk
        finally:
            p.kill()
            err = p.communicate(timeout=5)[1]
        self.assertIn(b"KEYUPDATE", err)
        self.assertEqual(out.count(b"HTTP/1.1 200 OK"), 2, out[:300])
        self.assertEqual(out.count(self.files["small"]), 2)

    def test_records_grow_to_full_size(self):
        """The first records of a connection are small; after the first
        128 KiB an answer of 8 KB leaves in one record."""
        ctx = client_context()
        incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        tls = ctx.wrap_bio(incoming, outgoing)
        raw = socket.create_connection(("127.0.0.1", self.server.port), timeout=30)
        pending = b""  # raw bytes whose record header is still to be seen

        def pump():
            """Moves bytes both ways; returns the types of the whole records read."""
            nonlocal pending
            raw.sendall(outgoing.read())
            data = raw.recv(1 << 16)
            self.assertTrue(data)
            incoming.write(data)
            pending += data
            types = []
            while len(pending) >= 5 and len(pending) >= 5 + struct.unpack("!H", pending[3:5])[0]:
                types.append(pending[0])
                pending = pending[5 + struct.unpack("!H", pending[3:5])[0]:]
            return types

        def get(name):
            tls.write(f"GET /{name} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
            answer, types = b"", []
            while b"\r\n\r\n" not in answer or len(answer.split(b"\r\n\r\n", 1)[1]) < len(
                    self.files[name]):
                types += pump()
                try:
                    while True:
                        answer += tls.read(1 << 20)
                except ssl.SSLWantReadError:
                    pass
            return answer.split(b"\r\n\r\n", 1)[1], types

        with raw:
            while True:
                try:
                    tls.do_handshake()
                    break
                except ssl.SSLWantReadError:
                    pump()
            self.assertEqual(get("big1")[0], self.files["big1"])
            body, types = get("mid")
            self.assertEqual(body, self.files["mid"])
            self.assertEqual(types.count(23), 1, types)


class TlsLoading(TestCase):
    def run_with(self, cert, key, address=None):
        """Starts the binary with the files; returns (exit status, log lines)."""
        with open(os.path.join(self.tmp, "r.json"), "w") as f:
            f.write("[]")
        address = address or ["-a", f"127.0.0.1:{free_port()}"]
        p = subprocess.run([BINARY, "-p", "r.json", *address, "-c", cert, "-k", key],
                           cwd=self.tmp, capture_output=True, timeout=10)
        return p.returncode, strip_log_prefix(p.stderr)

    def test_unusable_files_fail_start_up_naming_the_file(self):
        cert, key = make_cert(self.tmp, "a")
        other_cert, other_key = make_cert(self.tmp, "b")
        names = {}
        for name, args in (("enc.key", ["-aes256"]), ("old-enc.key", ["-aes128", "-traditional"])):
            names[name] = os.path.join(self.tmp, name)
            subprocess.run(["openssl", "rsa", "-in", key, "-out", names[name], *args, "-passout",
                            "pass:x"], check=True, capture_output=True)
        names["ed448.key"] = os.path.join(self.tmp, "ed448.key")
        subprocess.run(["openssl", "genpkey", "-algorithm", "ed448", "-out", names["ed448.key"]],
                       check=True, capture_output=True)
        for name, text in (("garbage.crt", "CERTIFICATE-----\nAAAA\n-----END CERTIFICATE"),
                           ("damaged.crt", "CERTIFICATE-----\n!!!!\n-----END CERTIFICATE")):
            names[name] = os.path.join(self.tmp, name)
            with open(names[name], "w") as f:
                f.write(f"-----BEGIN {text}-----\n")
        d = self.tmp + "/"
        cases = [
            (cert, other_key, f"{other_key}: the private key does not match the certificate of "
                              f"{cert}: key values mismatch"),
            (key, key, f'{key}: no PEM block of type "CERTIFICATE"'),
            (cert, cert, f'{cert}: no PEM block whose type ends in "PRIVATE KEY"'),
            (cert, names["enc.key"], f"{d}enc.key: encrypted private keys are not supported"),
            (cert, names["old-enc.key"], f"{d}old-enc.key: encrypted private keys are not supported"),
            (cert, names["ed448.key"], f"{d}ed448.key: cannot parse the private key: "
                                       "unsupported key type ED448"),
            (names["garbage.crt"], key, f"{d}garbage.crt: cannot parse the certificate: wrong tag"),
            (names["damaged.crt"], key, f'{d}damaged.crt: no PEM block of type "CERTIFICATE" '
                                        "before a damaged block: bad base64 decode"),
            ("missing.crt", key, "open missing.crt: No such file or directory"),
            (cert, "missing.key", "open missing.key: No such file or directory"),
            (self.tmp, key, f"read {self.tmp}: Is a directory"),
        ]
        for c, k, line in cases:
            with self.subTest(cert=os.path.basename(c), key=os.path.basename(k)):
                self.assertEqual(self.run_with(c, k), (1, [b"tls error:" + line.encode()]))
        # A Unix front socket is closed and its file removed, so that a
        # restart can listen there again.
        path = os.path.join(self.tmp, "front.sock")
        self.assertEqual(self.run_with(cert, other_key, ["-n", "unix", "-a", path])[0], 1)
        self.assertFalse(os.path.exists(path))
        # The files are read after the socket is open: a socket that cannot
        # be opened is reported first.
        status, lines = self.run_with("missing.crt", key, ["-n", "unix", "-a", self.tmp])
        self.assertEqual(status, 1)
        self.assertTrue(lines[0].startswith(b"listen error:"), lines)

    def test_combined_file_and_ecdsa_keys_load(self):
        cert, key = make_ec_cert(self.tmp)
        both = os.path.join(self.tmp, "both.pem")
        with open(both, "w") as f:
            f.write(open(cert).read() + open(key).read())
        s = Server("[]", cwd=self.tmp, extra_args=["-c", both, "-k", both])
        try:
            out = s_client(s.port, "-tls1_2")
            self.assertIn("Cipher is ECDHE-ECDSA-AES128-GCM-SHA256", out)
        finally:
            s.stop()


if __name__ == "__main__":
    unittest.main()
