#!/usr/bin/env python3
"""An example backend for ostrel: an HTTP server on a Unix socket that
answers every request with the request it saw (request line, header fields
and body), so you can see what ostrel forwarded.

    python3 examples/backend.py /tmp/ostrel-example-backend.sock
"""

import http.server
import os
import signal
import socket
import socketserver
import stat
import sys


class EchoHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"  # keeps ostrel's pooled connections open

    def read_body(self):
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            body = b""
            while size := int(self.rfile.readline().split(b";")[0], 16):
                body += self.rfile.read(size)
                self.rfile.readline()
            while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                pass  # trailer fields
            return body
        return self.rfile.read(int(self.headers.get("Content-Length") or 0))

    def answer(self):
        body = self.read_body()
        text = f"{self.requestline}\n{self.headers}".encode("latin-1") + body
        self.send_response(200)
        self.send_header("Content-Type", "text/plain; charset=utf-8")
        self.send_header("Content-Length", str(len(text)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(text)

    do_GET = do_HEAD = do_POST = do_PUT = do_PATCH = do_DELETE = do_OPTIONS = answer

    def log_message(self, format, *args):
        pass  # a Unix-socket peer has no address to log


class Server(socketserver.ThreadingMixIn, socketserver.UnixStreamServer):
    daemon_threads = True


def remove_stale_socket(path):
    """Removes a socket file left by an earlier run; refuses one still served."""
    try:
        if not stat.S_ISSOCK(os.lstat(path).st_mode):
            sys.exit(f"backend: {path} exists and is not a socket")
    except FileNotFoundError:
        return
    with socket.socket(socket.AF_UNIX) as probe:
        if probe.connect_ex(path) == 0:
            sys.exit(f"backend: something already listens on {path}")
    os.unlink(path)


def main():
    path = sys.argv[1] if len(sys.argv) > 1 else "/tmp/ostrel-example-backend.sock"
    remove_stale_socket(path)
    server = Server(path, EchoHandler)
    # Ctrl-C or a stop ends the server quietly and removes its socket.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()
        os.unlink(path)


if __name__ == "__main__":
    main()
