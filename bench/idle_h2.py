#!/usr/bin/python3
"""Measures a server's memory per idle HTTP/2 connection over TLS.

Opens N TLS connections to HOST:PORT that agree on "h2" by ALPN, makes one
GET on each, reads the whole answer, and leaves every connection open and
idle. The server's resident memory (its processes and their descendants) is
sampled before the first connection and once all N are idle; the difference
divided by N is printed as KiB per connection.

Needs python3-h2. Prints one line, as idle_conns.py does:
  kib_per_conn=F opened=N alive=M base_kib=B idle_kib=I seconds=S
"""

import argparse
import os
import socket
import ssl
import sys
import time

import h2.config
import h2.connection
import h2.events

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from idle_conns import allow_files, report, rss_kib  # noqa: E402


def open_idle(host, port, path, context, timeout):
    """One connection that has made one request and read its answer."""
    raw = socket.create_connection((host, port), timeout=timeout)
    sock = context.wrap_socket(raw, server_hostname="localhost")
    if sock.selected_alpn_protocol() != "h2":
        sock.close()
        raise ConnectionError("the server did not agree on h2")
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
    conn.initiate_connection()
    conn.send_headers(1, [(":method", "GET"), (":scheme", "https"),
                          (":authority", f"{host}:{port}"), (":path", path)],
                      end_stream=True)
    sock.sendall(conn.data_to_send())
    done = False
    while not done:
        data = sock.recv(65536)
        if not data:
            raise ConnectionError("closed by the server")
        for event in conn.receive_data(data):
            if isinstance(event, h2.events.DataReceived):
                conn.acknowledge_received_data(event.flow_controlled_length, 1)
            elif isinstance(event, (h2.events.StreamEnded, h2.events.StreamReset)):
                done = True
        out = conn.data_to_send()
        if out:
            sock.sendall(out)
    return sock


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--path", default="/")
    ap.add_argument("--count", type=int, default=2000)
    ap.add_argument("--timeout", type=float, default=120.0)
    ap.add_argument("--settle", type=float, default=1.0,
                    help="seconds to wait before the second sample")
    ap.add_argument("pids", type=int, nargs="+", help="server processes")
    args = ap.parse_args()

    allow_files(args.count)

    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    context.set_alpn_protocols(["h2"])

    time.sleep(args.settle)
    base = rss_kib(args.pids)
    start = time.monotonic()
    deadline = start + args.timeout
    idle, failed = [], 0
    half_kib, half_opened = None, 0
    while len(idle) + failed < args.count and time.monotonic() < deadline:
        if half_kib is None and len(idle) >= args.count // 2:
            # Halfway (connections open one at a time: none in flight).
            half_kib = rss_kib(args.pids)
            half_opened = len(idle)
        try:
            idle.append(open_idle(args.host, args.port, args.path, context, 10))
        except (OSError, ConnectionError) as e:
            failed += 1
            if failed <= 3:
                print(f"idle_h2: connection failed: {e}", file=sys.stderr)
    setup_seconds = time.monotonic() - start

    time.sleep(args.settle)
    after = rss_kib(args.pids)
    marginal = None
    if half_kib is not None and len(idle) > half_opened:
        marginal = (after - half_kib) / (len(idle) - half_opened)
    return report(idle, base, after, setup_seconds, marginal)


if __name__ == "__main__":
    sys.exit(main())
