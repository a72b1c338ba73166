#!/usr/bin/python3
"""Measures a server's memory per idle keep-alive connection.

Opens N connections to HOST:PORT over loopback, sends one request on each and
reads its response (or, with --no-request, sends nothing), then leaves every
connection open and idle. The resident
memory of the server (VmRSS summed over the given processes and all their
descendants) is sampled before the first connection and once all N are idle;
the difference divided by N is printed as KiB per connection.

The growth over the second half of the connections alone (sampled halfway,
with nothing in flight) is printed too: it leaves out how much free heap
earlier work happened to leave behind for the first connections to fill.

Standard library only. Prints one line:
  kib_per_conn=F opened=N alive=M base_kib=B idle_kib=I seconds=S
  second_half=H (KiB per connection over the second half)
"""

import argparse
import os
import resource
import selectors
import socket
import sys
import time


def descendants(roots):
    """The given pids and every process below them."""
    children = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat", "rb") as f:
                stat = f.read()
        except OSError:
            continue
        fields = stat[stat.rfind(b")") + 2:].split()
        children.setdefault(int(fields[1]), []).append(int(name))
    out, todo = [], list(roots)
    while todo:
        pid = todo.pop()
        out.append(pid)
        todo.extend(children.get(pid, []))
    return out


def rss_kib(roots):
    total = 0
    for pid in descendants(roots):
        try:
            with open(f"/proc/{pid}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1])
                        break
        except OSError:
            pass
    return total


def allow_files(count):
    """Raises the open-file limit for `count` connections and some spare."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = count + 64
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(want, hard), hard))


def report(idle, base, after, setup_seconds, marginal):
    """Prints the result line; the exit status: 0 when every connection is
    still open (one the server has closed reads as ready: EOF)."""
    check = selectors.EpollSelector()
    for s in idle:
        check.register(s, selectors.EVENT_READ)
    alive = len(idle) - len(check.select(timeout=0))
    per_conn = (after - base) / len(idle) if idle else float("nan")
    second_half = f"{marginal:.3f}" if marginal is not None else "nan"
    print(f"kib_per_conn={per_conn:.3f} opened={len(idle)} alive={alive} "
          f"base_kib={base} idle_kib={after} seconds={setup_seconds:.1f} "
          f"second_half={second_half}")
    for s in idle:
        s.close()
    return 0 if idle and alive == len(idle) else 1


class Conn:
    __slots__ = ("sock", "out", "inbuf", "need")

    def __init__(self, sock, request):
        self.sock = sock
        self.out = request
        self.inbuf = b""
        self.need = None  # bytes of the whole response once the head is in

    def response_complete(self):
        if self.need is None:
            end = self.inbuf.find(b"\r\n\r\n")
            if end < 0:
                return False
            head = self.inbuf[:end].lower()
            length = 0
            for line in head.split(b"\r\n")[1:]:
                name, _, value = line.partition(b":")
                if name.strip() == b"content-length":
                    length = int(value.strip())
                elif name.strip() == b"transfer-encoding":
                    # A chunked answer ends with the empty last chunk.
                    self.need = -1
            if self.need != -1:
                self.need = end + 4 + length
        if self.need == -1:
            return self.inbuf.endswith(b"0\r\n\r\n")
        return len(self.inbuf) >= self.need


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--path", default="/")
    ap.add_argument("--count", type=int, default=10000)
    ap.add_argument("--no-request", action="store_true",
                    help="only connect; send no request")
    ap.add_argument("--window", type=int, default=64,
                    help="connections being set up at once")
    ap.add_argument("--timeout", type=float, default=60.0)
    ap.add_argument("--settle", type=float, default=1.0,
                    help="seconds to wait before the second sample")
    ap.add_argument("pids", type=int, nargs="+", help="server processes")
    args = ap.parse_args()

    allow_files(args.count)

    request = (f"GET {args.path} HTTP/1.1\r\nHost: {args.host}:{args.port}\r\n"
               "User-Agent: idle-conns\r\n\r\n").encode()

    time.sleep(args.settle)
    base = rss_kib(args.pids)
    start = time.monotonic()
    deadline = start + args.timeout

    sel = selectors.EpollSelector()
    idle = []
    started = 0
    pending = 0
    failed = 0
    half = args.count // 2
    half_kib = None
    while len(idle) + failed < args.count:
        if half_kib is None and started >= half and pending == 0:
            # Halfway, with nothing in flight: the second half's growth is
            # the cost of a connection once the heap's free space left by
            # earlier work is used up.
            time.sleep(args.settle)
            half_kib = rss_kib(args.pids)
            half_opened = len(idle)
        while pending < args.window and started < args.count and (
                half_kib is not None or started < half):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setblocking(False)
            s.connect_ex((args.host, args.port))
            started += 1
            if args.no_request:
                # Idle once the connection is established.
                sel.register(s, selectors.EVENT_WRITE, Conn(s, b""))
            else:
                sel.register(s, selectors.EVENT_WRITE, Conn(s, request))
            pending += 1
        if time.monotonic() > deadline:
            print(f"idle_conns: timed out with {len(idle)} of {args.count} "
                  "connections idle", file=sys.stderr)
            break
        for key, events in sel.select(timeout=1.0):
            c = key.data
            try:
                if events & selectors.EVENT_WRITE:
                    err = c.sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
                    if err:
                        raise OSError(err, os.strerror(err))
                    if not c.out:
                        sel.unregister(c.sock)
                        idle.append(c.sock)
                        pending -= 1
                        continue
                    n = c.sock.send(c.out)
                    c.out = c.out[n:]
                    if not c.out:
                        sel.modify(c.sock, selectors.EVENT_READ, c)
                    continue
                data = c.sock.recv(65536)
                if not data:
                    raise ConnectionError("closed by the server")
                c.inbuf += data
                if c.response_complete():
                    sel.unregister(c.sock)
                    c.inbuf = b""
                    idle.append(c.sock)
                    pending -= 1
            except OSError as e:
                sel.unregister(c.sock)
                c.sock.close()
                failed += 1
                pending -= 1
                if failed <= 3:
                    print(f"idle_conns: connection failed: {e}", file=sys.stderr)
    setup_seconds = time.monotonic() - start

    time.sleep(args.settle)
    after = rss_kib(args.pids)
    marginal = None
    if half_kib is not None and len(idle) > half_opened:
        marginal = (after - half_kib) / (len(idle) - half_opened)
    return report(idle, base, after, setup_seconds, marginal)


if __name__ == "__main__":
    sys.exit(main())
