"""Helpers for process-level tests: start the built binary, speak raw HTTP."""

import contextlib
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

BINARY = os.environ.get("OSTREL_BIN", "")
LOG_PREFIX = re.compile(rb"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ", re.M)


def _outgoing_port_range():
    """The range the system takes the local ports of outgoing connections from."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low, high = map(int, f.read().split())
        return low, high
    except (OSError, ValueError):
        return 32768, 60999


def bind_loopback(sock):
    """Binds `sock` to 127.0.0.1 at a free port outside the range of outgoing
    connections' local ports, and returns the port. Port 0 would pick from
    that range, which fails outright once loopback traffic on the machine
    has left its ports in TIME_WAIT, and a port there can be taken by any
    client's connection in the moment between a close and a bind."""
    low, high = _outgoing_port_range()
    first, last = (10000, low - 1) if low > 11000 else (high + 1, 65535)
    for _ in range(200):
        port = random.randint(first, last)
        try:
            sock.bind(("127.0.0.1", port))
        except OSError:
            continue
        return port
    raise RuntimeError("no free loopback port")


def free_port():
    """A loopback TCP port that nothing is bound to now, for a server that
    binds it a moment later (see bind_loopback)."""
    with socket.socket() as s:
        return bind_loopback(s)


def listens_on(pid, port):
    """Whether process `pid` holds a socket listening on 127.0.0.1:`port`,
    rather than some other program that took the port."""
    want = "0100007F:%04X" % port
    inodes = set()
    with open("/proc/net/tcp") as f:
        next(f)
        for line in f:
            fields = line.split()
            if fields[1] == want and fields[3] == "0A":  # 0A: LISTEN
                inodes.add(f"socket:[{fields[9]}]")
    if not inodes:
        return False
    fd_dir = f"/proc/{pid}/fd"
    try:
        for fd in os.listdir(fd_dir):
            try:
                if os.readlink(os.path.join(fd_dir, fd)) in inodes:
                    return True
            except OSError:
                continue
    except OSError:
        pass
    return False


def open_fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def cpu_seconds(pid):
    """CPU time the process has used, user and system."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def cpu_idle(pid, within=1.0, window=0.5):
    """Whether the process's CPU use falls below 10% of one core for
    `window` seconds within `within` seconds (plus the window)."""
    deadline = time.monotonic() + within
    while True:
        before = cpu_seconds(pid)
        time.sleep(window)
        if cpu_seconds(pid) - before < 0.1 * window:
            return True
        if time.monotonic() > deadline:
            return False


def sanitized():
    """Whether the binary was built with a sanitizer (its allocator keeps
    freed memory in quarantine, so memory figures do not apply)."""
    return bool(os.environ.get("OSTREL_SANITIZE"))


def run(args, cwd=None, timeout=10):
    """Runs the binary to completion: (status, stdout, stderr)."""
    p = subprocess.run([BINARY, *args], cwd=cwd, capture_output=True, timeout=timeout)
    return p.returncode, p.stdout, p.stderr


def strip_log_prefix(text):
    """Log lines without their date and time; checks every line has one."""
    lines = text.split(b"\n")
    out = []
    for line in lines[:-1]:
        m = LOG_PREFIX.match(line)
        assert m, f"log line without date and time: {line!r}"
        out.append(line[m.end():])
    assert lines[-1] == b"", f"log text does not end with a line feed: {text!r}"
    return out


def make_cert(directory, name="server", key_type="rsa:2048"):
    """A self-signed certificate for localhost and its key; returns both paths."""
    cert = os.path.join(directory, name + ".crt")
    key = os.path.join(directory, name + ".key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", key_type, "-nodes", "-keyout", key,
                    "-out", cert, "-days", "2", "-subj", "/CN=localhost"],
                   check=True, capture_output=True)
    return cert, key


class Server:
    """A running ostrel on a fresh TCP port (or a Unix socket path)."""

    def __init__(self, routes_json, cwd=None, extra_args=(), unix_path=None, env=None):
        self.dir = cwd or tempfile.mkdtemp(prefix="ostrel-e2e-")
        self.own_dir = cwd is None
        with open(os.path.join(self.dir, "routes.json"), "w") as f:
            f.write(routes_json)
        self.unix_path = unix_path
        self.stderr_path = os.path.join(self.dir, "stderr.log")
        # Another program may bind the free port first: then the server
        # starts again on another.
        for attempt in range(5):
            if unix_path:
                address = ["-n", "unix", "-a", unix_path]
            else:
                self.port = free_port()
                address = ["-a", f"127.0.0.1:{self.port}"]
            self.stderr = open(self.stderr_path, "wb")
            self.proc = subprocess.Popen([BINARY, "-p", "routes.json", *address, *extra_args],
                                         cwd=self.dir, stdout=subprocess.DEVNULL,
                                         stderr=self.stderr, env=env)
            if self._wait_until_serving():
                return
            self.stderr.close()
            if unix_path or b"bind: Address already in use" not in self.log() or attempt == 4:
                raise RuntimeError("ostrel did not start: " + self.log().decode(errors="replace"))

    def _wait_until_serving(self):
        """Whether the server accepts connections on its own socket within
        10 s; false when it exits first."""
        deadline = time.monotonic() + 10
        while True:
            try:
                if self.unix_path or listens_on(self.proc.pid, self.port):
                    self.connect().close()
                    return True
            except OSError:
                pass
            if self.proc.poll() is not None:
                return False
            if time.monotonic() > deadline:
                self.proc.kill()
                self.proc.wait()
                return False
            time.sleep(0.02)

    def connect(self, timeout=5):
        if self.unix_path:
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.settimeout(timeout)
            s.connect(self.unix_path)
        else:
            s = socket.create_connection(("127.0.0.1", self.port), timeout=timeout)
        return Conn(s)

    def url(self, path="/"):
        return f"http://127.0.0.1:{self.port}{path}"

    def log(self):
        if not self.stderr.closed:
            self.stderr.flush()
        with open(self.stderr_path, "rb") as f:
            return f.read()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait(timeout=5)
        self.stderr.close()
        if self.own_dir:
            shutil.rmtree(self.dir, ignore_errors=True)


class Conn:
    """A client socket that keeps the bytes read beyond one response."""

    def __init__(self, sock):
        self.sock = sock
        self.pending = b""

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def sendall(self, data):
        self.sock.sendall(data)

    def recv(self, n):
        return self.sock.recv(n)

    def settimeout(self, t):
        self.sock.settimeout(t)

    def shutdown_write(self):
        self.sock.shutdown(socket.SHUT_WR)

    def close(self):
        self.sock.close()


@contextlib.contextmanager
def server(routes_json, **kw):
    s = Server(routes_json, **kw)
    try:
        yield s
    finally:
        s.stop()


def exchange(sock, data, head_request=False, timeout=5):
    """Sends `data`, reads one response (head + framed body)."""
    if data:
        sock.sendall(data)
    return read_response(sock, head_request, timeout)


def read_response(sock, head_request=False, timeout=5):
    sock.settimeout(timeout)
    buf = sock.pending
    while b"\r\n\r\n" not in buf:
        chunk = sock.recv(65536)
        if not chunk:
            sock.pending = b""
            return buf
        buf += chunk
    head_end = buf.index(b"\r\n\r\n") + 4
    head = buf[:head_end]
    status = int(head[9:12])
    lower = head.lower()
    total = head_end
    if not head_request and not (100 <= status < 200 or status in (204, 304)):
        m = re.search(rb"\r\ncontent-length: (\d+)", lower)
        if m:
            total += int(m.group(1))
        elif b"\r\ntransfer-encoding: chunked" in lower:
            while True:
                end = buf.find(b"\r\n0\r\n", head_end - 2)
                if end >= 0 and buf.find(b"\r\n\r\n", end + 3) >= 0:
                    total = buf.find(b"\r\n\r\n", end + 3) + 4
                    break
                chunk = sock.recv(65536)
                if not chunk:
                    total = len(buf)
                    break
                buf += chunk
    while len(buf) < total:
        chunk = sock.recv(65536)
        if not chunk:
            break
        buf += chunk
    sock.pending = buf[total:]
    return buf[:total]


def read_all(sock, timeout=5):
    sock.settimeout(timeout)
    buf = sock.pending
    sock.pending = b""
    try:
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                break
            buf += chunk
    except (socket.timeout, ConnectionResetError):
        pass
    return buf


def message_body(message):
    """The body of one raw HTTP/1 message, its framing (Content-Length or
    chunked coding) removed."""
    head, _, rest = message.partition(b"\r\n\r\n")
    if not re.search(rb"\r\ntransfer-encoding: chunked\r\n", head.lower() + b"\r\n"):
        m = re.search(rb"\r\ncontent-length: (\d+)", head.lower())
        return rest[:int(m.group(1))] if m else rest
    body = b""
    while True:
        line, _, rest = rest.partition(b"\r\n")
        size = int(line.split(b";")[0], 16)
        if size == 0:
            return body
        body += rest[:size]
        rest = rest[size + 2:]


def mask_date(response):
    return re.sub(rb"\r\nDate: [^\r]*", b"\r\nDate: <date>", response)


class TestCase(unittest.TestCase):
    def setUp(self):
        if not BINARY or not os.path.exists(BINARY):
            self.skipTest("OSTREL_BIN not set")
        self.tmp = tempfile.mkdtemp(prefix="ostrel-e2e-")

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)


class ClassTestCase(unittest.TestCase):
    """Tests that share what their class set up once: a temporary directory
    (cls.tmp) and the servers started in it. Cleanups added with
    cls.addClassCleanup run when the class is done."""

    @classmethod
    def setUpClass(cls):
        if not BINARY or not os.path.exists(BINARY):
            raise unittest.SkipTest("OSTREL_BIN not set")
        cls.tmp = tempfile.mkdtemp(prefix="ostrel-e2e-")
        cls.addClassCleanup(shutil.rmtree, cls.tmp, ignore_errors=True)


class ScriptedBackend:
    """A backend on a Unix socket (or TCP port) that records the raw bytes of
    every request and answers with what `respond(request_bytes)` returns
    (bytes, or None to close the connection without answering)."""

    def __init__(self, respond, unix_path=None):
        import threading
        self.respond = respond
        self.requests = []
        self.connections = 0
        if unix_path:
            self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            self.listener.bind(unix_path)
            self.address = unix_path
        else:
            self.listener = socket.socket()
            self.address = "127.0.0.1:%d" % bind_loopback(self.listener)
        self.listener.listen(64)
        self.stopping = False
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        import threading
        while not self.stopping:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            self.connections += 1
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        buf = b""
        conn.settimeout(10)
        try:
            while True:
                while b"\r\n\r\n" not in buf:
                    chunk = conn.recv(65536)
                    if not chunk:
                        return
                    buf += chunk
                end = buf.index(b"\r\n\r\n") + 4
                head = buf[:end].lower()
                m = re.search(rb"\r\ncontent-length: (\d+)", head)
                if m:
                    end += int(m.group(1))
                elif b"transfer-encoding: chunked" in head:
                    while not re.search(rb"\r\n0\r\n(.*\r\n)*\r\n", buf[end - 2:], re.S):
                        chunk = conn.recv(65536)
                        if not chunk:
                            return
                        buf += chunk
                    end = end - 2 + re.search(rb"\r\n0\r\n(.*?\r\n)*?\r\n", buf[end - 2:], re.S).end()
                while len(buf) < end:
                    chunk = conn.recv(65536)
                    if not chunk:
                        return
                    buf += chunk
                request, buf = buf[:end], buf[end:]
                self.requests.append(request)
                answer = self.respond(request)
                if answer is None:
                    return
                if callable(answer):
                    if answer(conn) is False:
                        return
                    continue
                conn.sendall(answer)
        except OSError:
            return
        finally:
            conn.close()

    def stop(self):
        self.stopping = True
        self.listener.close()
