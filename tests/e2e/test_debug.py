"""The profiling endpoints on the -d address: texts, statuses and headers of
every endpoint, and profiles and traces that standard decoders read (protoc
with profile.proto beside this file; Python's json for traces)."""

import gzip
import http.client
import json
import os
import re
import shutil
import socket
import subprocess
import threading
import time
import unittest

from ostrel_e2e import (BINARY, TestCase, bind_loopback, exchange, free_port, listens_on, mask_date,
                        server)

HERE = os.path.dirname(os.path.abspath(__file__))
PROTOC = shutil.which("protoc")
WRK = shutil.which("wrk")
ROUTES = '[{"Pattern": "/", "Static": "."}]'
TEXT = "text/plain; charset=utf-8"
MARKER = "X-Profile-Error"


def decode_profile(gz_bytes):
    """The profile as protoc's text format, parsed into the parts the tests
    look at: strings, samples (values), mappings and functions."""
    raw = gzip.decompress(gz_bytes)
    text = subprocess.run([PROTOC, "--decode=perftools.profiles.Profile", "-I", HERE,
                           os.path.join(HERE, "profile.proto")],
                          input=raw, capture_output=True, check=True).stdout.decode()
    strings = [json.loads(s) for s in re.findall(r'^string_table: (".*")$', text, re.M)]
    top = {k: int(v) for k, v in re.findall(r"^(\w+): (-?\d+)$", text, re.M)}

    def blocks(name):
        return re.findall(r"^%s \{\n(.*?)^\}" % name, text, re.M | re.S)

    samples = [[int(v) for v in re.findall(r"value: (-?\d+)", b)] for b in blocks("sample")]
    mappings = []
    for b in blocks("mapping"):
        fields = dict(re.findall(r"^  (\w+): (\S+)$", b, re.M))
        mappings.append({k: int(v) if re.fullmatch(r"\d+", v) else v for k, v in fields.items()})
    functions = [strings[int(n)] for n in re.findall(r"^function \{\n(?:.*\n)*?  name: (\d+)",
                                                     text, re.M)]
    sample_types = re.findall(r"^sample_type \{\n  type: (\d+)\n  unit: (\d+)", text, re.M)
    return {
        "strings": strings,
        "samples": samples,
        "mappings": mappings,
        "functions": functions,
        "sample_types": [(strings[int(t)], strings[int(u)]) for t, u in sample_types],
        "top": top,
    }


class DebugServer:
    """ostrel with -d on a fresh port, plus a static site for load."""

    def __init__(self, tmp, extra_args=()):
        with open(os.path.join(tmp, "page.txt"), "w") as f:
            f.write("x" * 1024)
        # The debug server says nothing when its port was taken in the
        # meantime: then both start again on other ports.
        for _ in range(3):
            self.dport = free_port()
            self.ctx = server(ROUTES, cwd=tmp, extra_args=["-d", f"127.0.0.1:{self.dport}",
                                                           *extra_args])
            self.front = self.ctx.__enter__()
            if self._debug_port_answers():
                return
            self.close()
        raise RuntimeError("the debug server did not start")

    def _debug_port_answers(self):
        deadline = time.monotonic() + 10
        while True:
            try:
                if listens_on(self.front.proc.pid, self.dport):
                    socket.create_connection(("127.0.0.1", self.dport), timeout=1).close()
                    return True
            except OSError:
                pass
            if time.monotonic() > deadline:
                return False
            time.sleep(0.02)

    def close(self):
        self.ctx.__exit__(None, None, None)

    def request(self, method, target, body=None, headers=None, timeout=60):
        conn = http.client.HTTPConnection("127.0.0.1", self.dport, timeout=timeout)
        conn.request(method, target, body=body, headers=headers or {})
        resp = conn.getresponse()
        data = resp.read()
        conn.close()
        return resp, data

    def raw(self, data):
        s = socket.create_connection(("127.0.0.1", self.dport), timeout=10)
        from ostrel_e2e import Conn
        with Conn(s) as c:
            return exchange(c, data)

    def load(self, seconds):
        """wrk against the front socket, in the background."""
        return subprocess.Popen([WRK, "-t1", "-c8", f"-d{seconds}s",
                                 f"http://127.0.0.1:{self.front.port}/page.txt"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


class DebugCase(TestCase):
    def setUp(self):
        super().setUp()
        self.d = DebugServer(self.tmp)

    def tearDown(self):
        self.d.close()
        super().tearDown()

    def one_second_profile(self):
        """A one-second CPU profile, once the profiler is free (a client that
        left a profile frees it within a tick)."""
        deadline = time.monotonic() + 5
        while True:
            resp, data = self.d.request("GET", "/debug/pprof/profile?seconds=1")
            if resp.status == 200 or time.monotonic() > deadline:
                break
            time.sleep(0.2)
        self.assertEqual(resp.status, 200)
        return data

    def assertProfileError(self, resp, data, status, message):
        self.assertEqual(resp.status, status)
        self.assertEqual(data, message.encode() + b"\n")
        self.assertEqual(resp.getheader("Content-Type"), TEXT)
        self.assertEqual(resp.getheader(MARKER), "1")
        self.assertEqual(resp.getheader("X-Content-Type-Options"), "nosniff")
        self.assertIsNone(resp.getheader("Content-Disposition"))


class Routing(DebugCase):
    def test_index_page_lists_nine_rows_sorted_with_links(self):
        resp, data = self.d.request("GET", "/debug/pprof/")
        self.assertEqual(resp.status, 200)
        self.assertEqual(resp.getheader("Content-Type"), "text/html; charset=utf-8")
        self.assertEqual(resp.getheader("X-Content-Type-Options"), "nosniff")
        page = data.decode()
        self.assertIn("<title>/debug/pprof/</title>", page)
        self.assertIn("debug=1", page)
        rows = re.findall(r'<tr><td class="count">(\d+)</td><td><a href="([^"]*)">([^<]*)</a>',
                          page)
        self.assertEqual([r[2] for r in rows],
                         ["allocs", "block", "cmdline", "heap", "mutex", "profile", "tasks",
                          "threadcreate", "trace"])
        self.assertTrue(all(href == name + "?debug=1" for _, href, name in rows))
        counts = {name: int(count) for count, _, name in rows}
        for zero in ("block", "mutex", "cmdline", "profile", "trace"):
            self.assertEqual(counts[zero], 0)
        self.assertGreaterEqual(counts["threadcreate"], 1)
        self.assertIn('<a href="tasks?debug=2">', page)
        descriptions = page[page.index("Profile Descriptions:"):]
        self.assertEqual(len(re.findall(r"<li>", descriptions)), 9)

    def test_redirect_and_not_found_of_the_route_table(self):
        resp, data = self.d.request("GET", "/debug/pprof")
        self.assertEqual(resp.status, 301)
        self.assertEqual(resp.getheader("Location"), "/debug/pprof/")
        resp, data = self.d.request("GET", "/")
        self.assertEqual((resp.status, data), (404, b"404 page not found\n"))

    def test_unknown_profile_names(self):
        for name in ("nothing", "heap/", "heap/x", "Heap", "%20heap"):
            with self.subTest(name=name):
                resp, data = self.d.request("GET", "/debug/pprof/" + name)
                self.assertProfileError(resp, data, 404, "Unknown profile")

    def test_exact_patterns_win_over_the_subtree(self):
        resp, data = self.d.request("GET", "/debug/pprof/cmdline")
        self.assertEqual(resp.getheader("Content-Type"), TEXT)
        self.assertEqual(data.split(b"\0")[0], BINARY.encode())

    def test_command_line_is_joined_by_zero_bytes(self):
        resp, data = self.d.request("POST", "/debug/pprof/cmdline")
        self.assertEqual(resp.status, 200)
        self.assertEqual(resp.getheader("X-Content-Type-Options"), "nosniff")
        self.assertEqual(data, b"\0".join([BINARY.encode(), b"-p", b"routes.json", b"-a",
                                            f"127.0.0.1:{self.d.front.port}".encode(), b"-d",
                                            f"127.0.0.1:{self.d.dport}".encode()]))


class NamedProfiles(DebugCase):
    def test_each_profile_as_pprof_file_and_as_text(self):
        types = {
            "allocs": [("alloc_objects", "count"), ("alloc_space", "bytes"),
                       ("inuse_objects", "count"), ("inuse_space", "bytes")],
            "heap": [("alloc_objects", "count"), ("alloc_space", "bytes"),
                     ("inuse_objects", "count"), ("inuse_space", "bytes")],
            "block": [("contentions", "count"), ("delay", "nanoseconds")],
            "mutex": [("contentions", "count"), ("delay", "nanoseconds")],
            "tasks": [("tasks", "count")],
            "threadcreate": [("threadcreate", "count")],
        }
        for name, sample_types in types.items():
            with self.subTest(name=name):
                resp, data = self.d.request("GET", f"/debug/pprof/{name}")
                self.assertEqual(resp.status, 200)
                self.assertEqual(resp.getheader("Content-Type"), "application/octet-stream")
                self.assertEqual(resp.getheader("Content-Disposition"),
                                 f'attachment; filename="{name}"')
                self.assertEqual(resp.getheader("X-Content-Type-Options"), "nosniff")
                profile = decode_profile(data)
                self.assertEqual(profile["sample_types"], sample_types)
                if name in ("block", "mutex"):
                    self.assertEqual(profile["samples"], [])
                resp, data = self.d.request("GET", f"/debug/pprof/{name}?debug=1")
                self.assertEqual(resp.status, 200)
                self.assertEqual(resp.getheader("Content-Type"), TEXT)
                self.assertIsNone(resp.getheader("Content-Disposition"))

    def test_threadcreate_names_the_shards_start(self):
        resp, data = self.d.request("GET", "/debug/pprof/threadcreate")
        profile = decode_profile(data)
        self.assertIn("ostrel::Shards::Start()", profile["functions"])
        self.assertIn("main", profile["functions"])
        self.assertNotIn("pthread_create", profile["functions"])
        main = profile["mappings"][0]
        self.assertEqual(profile["strings"][main["filename"]], os.path.realpath(BINARY))
        self.assertRegex(profile["strings"][main["build_id"]], r"^[0-9a-f]{16,}$")
        self.assertEqual(main.get("has_functions"), "true")

    def test_tasks_lists_connections_with_their_wait(self):
        idle = socket.create_connection(("127.0.0.1", self.d.front.port), timeout=5)
        try:
            idle.sendall(b"GET /page.txt HTTP/1.1\r\nHost: x\r\n\r\n")
            idle.recv(65536)
            resp, data = self.d.request("GET", "/debug/pprof/tasks?debug=2")
            text = data.decode()
            self.assertRegex(text, r"task \d+ \[connection, waiting: idle: waiting for the next "
                                   r"request\] on shard \d+:\n\t127\.0\.0\.1:\d+\n")
            # The request asking is an exchange that runs the handler.
            self.assertRegex(text, r"\[exchange, waiting: in handler\][^\n]*\n\tGET "
                                   r"/debug/pprof/tasks\?debug=2\n")
            resp, data = self.d.request("GET", "/debug/pprof/tasks?debug=1")
            self.assertRegex(data.decode(), r"^tasks profile: total \d+\n")
            profile = decode_profile(self.d.request("GET", "/debug/pprof/tasks")[1])
            self.assertIn("connection task", profile["functions"])
        finally:
            idle.close()

    def test_form_values_from_post_body_come_first_and_head_has_no_body(self):
        resp, data = self.d.request("POST", "/debug/pprof/heap?debug=0", body="debug=1",
                                    headers={"Content-Type": "application/x-www-form-urlencoded"})
        self.assertEqual(resp.getheader("Content-Type"), TEXT)
        self.assertTrue(data.startswith(b"heap profile: "), data[:100])
        resp, data = self.d.request("POST", "/debug/pprof/heap?gc=1", body="")
        self.assertEqual(resp.getheader("Content-Type"), "application/octet-stream")
        decode_profile(data)
        resp, data = self.d.request("HEAD", "/debug/pprof/heap")
        self.assertEqual((resp.status, data), (200, b""))
        self.assertEqual(resp.getheader("Content-Disposition"), 'attachment; filename="heap"')
        # An empty value counts as absent.
        resp, data = self.d.request("GET", "/debug/pprof/heap?debug=&seconds=")
        self.assertEqual(resp.getheader("Content-Type"), "application/octet-stream")

    def test_delta_profile_parameters(self):
        message = 'invalid value for "seconds" - must be a positive integer'
        for query in ("seconds=0", "seconds=-1", "seconds=abc", "seconds=1.5"):
            with self.subTest(query=query):
                resp, data = self.d.request("GET", "/debug/pprof/heap?" + query)
                self.assertProfileError(resp, data, 400, message)
        start = time.monotonic()
        resp, data = self.d.request("GET", "/debug/pprof/heap?seconds=5&debug=1")
        self.assertProfileError(resp, data, 400, "seconds and debug params are incompatible")
        self.assertLess(time.monotonic() - start, 2)

    def test_delta_profile(self):
        start = time.monotonic()
        resp, data = self.d.request("GET", "/debug/pprof/allocs?seconds=1")
        self.assertGreaterEqual(time.monotonic() - start, 0.9)
        self.assertEqual(resp.status, 200)
        self.assertEqual(resp.getheader("Content-Disposition"),
                         'attachment; filename="allocs-delta"')
        profile = decode_profile(data)
        self.assertGreaterEqual(profile["top"]["duration_nanos"], 900_000_000)

    def test_delta_ended_by_the_client_frees_the_connection(self):
        s = socket.create_connection(("127.0.0.1", self.d.dport), timeout=5)
        s.sendall(b"GET /debug/pprof/heap?seconds=30 HTTP/1.1\r\nHost: x\r\n\r\n")
        time.sleep(0.3)
        s.close()
        resp, _ = self.d.request("GET", "/debug/pprof/tasks?debug=2")
        self.assertEqual(resp.status, 200)


class FarDurations(DebugCase):
    def test_seconds_beyond_the_clock_wait_until_the_client_leaves(self):
        # From 9223372036 s on, the wait no longer fits the clock in
        # nanoseconds; it lasts until the client goes away.
        for target, answers_at_once in (("profile?seconds=9223372036", False),
                                        ("heap?seconds=9223372036", False),
                                        ("allocs?seconds=9223372036854775807", False),
                                        ("trace?seconds=1" + "0" * 300, True)):
            with self.subTest(target=target):
                c = socket.create_connection(("127.0.0.1", self.d.dport), timeout=5)
                c.sendall(b"GET /debug/pprof/%s HTTP/1.1\r\nHost: x\r\n\r\n" % target.encode())
                c.settimeout(0.5)
                got = b""
                try:
                    while True:
                        chunk = c.recv(65536)
                        if not chunk:
                            break
                        got += chunk
                except socket.timeout:
                    pass
                c.close()
                if answers_at_once:
                    self.assertTrue(got.startswith(b"HTTP/1.1 200 OK\r\n"), got)
                    self.assertNotIn(b"\r\n0\r\n\r\n", got)  # still tracing
                else:
                    self.assertEqual(got, b"")
        self.one_second_profile()


class SymbolLookup(DebugCase):
    def function_address(self):
        """The run-time address of a function, from a CPU-independent profile."""
        profile_text = self.d.request("GET", "/debug/pprof/threadcreate?debug=1")[1].decode()
        m = re.search(r"^#\t(0x[0-9a-f]+)\tostrel::Shards::Start\(\)", profile_text, re.M)
        self.assertIsNotNone(m, profile_text)
        return int(m.group(1), 16)

    def test_empty_inputs(self):
        for method, target in (("POST", "/debug/pprof/symbol"), ("GET", "/debug/pprof/symbol"),
                               ("GET", "/debug/pprof/symbol?0"),
                               ("GET", "/debug/pprof/symbol?abc+0x+0b102+%31+")):
            with self.subTest(target=target):
                resp, data = self.d.request(method, target, body=b"" if method == "POST" else None)
                self.assertEqual(resp.status, 200)
                self.assertEqual(resp.getheader("Content-Type"), TEXT)
                self.assertEqual(data, b"num_symbols: 1\n")

    def test_number_forms_name_the_function(self):
        addr = self.function_address()
        forms = [hex(addr), "0X%X" % addr, str(addr), "0%o" % addr, "0o%o" % addr,
                 "0b" + bin(addr)[2:]]
        resp, data = self.d.request("GET", "/debug/pprof/symbol?" + "+".join(forms))
        lines = data.decode().split("\n")
        self.assertEqual(lines[0], "num_symbols: 1")
        self.assertEqual(lines[1:-1], ["%#x ostrel::Shards::Start()" % addr] * len(forms))
        # POST reads the body, not the query.
        resp, data = self.d.request("POST", "/debug/pprof/symbol?1", body=hex(addr) + "+1")
        self.assertEqual(data, b"num_symbols: 1\n%#x ostrel::Shards::Start()\n" % addr)

    def test_word_limit(self):
        addr = self.function_address()
        ok = "0" * (4094 - len(hex(addr))) + hex(addr)[2:]
        resp, data = self.d.request("POST", "/debug/pprof/symbol",
                                    body=hex(addr) + "+0x" + ok + "+1")
        self.assertEqual(data.count(b"ostrel::Shards::Start()"), 2, data)
        resp, data = self.d.request("POST", "/debug/pprof/symbol",
                                    body=hex(addr) + "+" + "1" * 5000 + "+" + hex(addr))
        self.assertEqual(data, b"num_symbols: 1\n%#x ostrel::Shards::Start()\n"
                               b"reading request: word longer than 4096 bytes\n" % addr)


@unittest.skipUnless(PROTOC and WRK, "needs protoc and wrk")
class CpuProfile(DebugCase):
    def test_profile_under_load_names_the_request_path(self):
        load = self.d.load(4)
        try:
            time.sleep(0.3)
            resp, data = self.d.request("GET", "/debug/pprof/profile?seconds=2")
        finally:
            load.wait()
        self.assertEqual(resp.status, 200)
        self.assertEqual(resp.getheader("Content-Type"), "application/octet-stream")
        self.assertEqual(resp.getheader("Content-Disposition"), 'attachment; filename="profile"')
        self.assertEqual(resp.getheader("X-Content-Type-Options"), "nosniff")
        profile = decode_profile(data)
        self.assertEqual(profile["sample_types"], [("samples", "count"), ("cpu", "nanoseconds")])
        self.assertEqual(profile["top"]["period"], 10_000_000)
        self.assertGreater(sum(v[0] for v in profile["samples"]), 20)
        # Suspended callers of a coroutine are not on the thread's stack, so
        # the request path shows as the coroutines that ran.
        names = "\n".join(profile["functions"])
        for function in ("ostrel::StaticDirHandler::Serve", "Connection::OnParkRead",
                         "ostrel::Shards::Start"):
            self.assertIn(function, names)

    def test_one_profile_at_a_time_and_a_client_that_leaves_ends_it(self):
        # seconds=abc means 30 s: the first request holds the profiler.
        first = socket.create_connection(("127.0.0.1", self.d.dport), timeout=5)
        first.sendall(b"GET /debug/pprof/profile?seconds=abc HTTP/1.1\r\nHost: x\r\n\r\n")
        time.sleep(0.5)
        resp, data = self.d.request("GET", "/debug/pprof/profile?seconds=1")
        self.assertProfileError(resp, data,
                                500, "Could not enable CPU profiling: cpu profiling already in use")
        first.settimeout(0.5)
        with self.assertRaises(socket.timeout):
            first.recv(1)  # still sampling
        first.close()
        decode_profile(self.one_second_profile())


def check_trace_is_whole(test, events):
    """Every span that begins ends, in the order spans of one id nest; the
    slices of each thread follow one another without overlap, on whole
    microseconds, so that a viewer nests none of them in another."""
    open_spans = {}
    for e in events:
        if e["ph"] == "b":
            open_spans.setdefault(e["id"], []).append(e["name"])
        elif e["ph"] == "e":
            test.assertEqual(open_spans[e["id"]].pop(), e["name"], e)
    test.assertEqual({k: v for k, v in open_spans.items() if v}, {})
    slices = {}
    for e in events:
        if e["ph"] in "XbeiC":
            test.assertIsInstance(e["ts"], int, e)
        if e["ph"] == "X":
            test.assertIsInstance(e["dur"], int, e)
            test.assertGreater(e["dur"], 0, e)
            slices.setdefault(e["tid"], []).append(e)
    for tid, run in slices.items():
        run.sort(key=lambda e: e["ts"])
        for before, after in zip(run, run[1:]):
            test.assertLessEqual(before["ts"] + before["dur"], after["ts"], (before, after))
            if before["ts"] + before["dur"] == after["ts"]:
                # Touching slices of one name and place would read as nested.
                test.assertNotEqual((before["name"], before["args"]),
                                    (after["name"], after["args"]))


@unittest.skipUnless(WRK, "needs wrk")
class Trace(DebugCase):
    def test_trace_under_load_is_json_with_request_events(self):
        load = self.d.load(4)
        try:
            time.sleep(0.3)
            start = time.monotonic()
            resp, data = self.d.request("GET", "/debug/pprof/trace?seconds=2")
            elapsed = time.monotonic() - start
        finally:
            load.wait()
        self.assertEqual(resp.status, 200)
        self.assertEqual(resp.getheader("Content-Disposition"), 'attachment; filename="trace"')
        self.assertGreaterEqual(elapsed, 1.95)
        # Sampled under load: a few seconds stay a few tens of MB.
        self.assertLess(len(data), 40 << 20)
        trace = json.loads(data)
        events = trace["traceEvents"]
        check_trace_is_whole(self, events)
        left_out = trace["metadata"]["events-left-out"]
        (process,) = [e["args"]["name"] for e in events if e["name"] == "process_name"]
        self.assertEqual(process, f"ostrel ({left_out} trace events left out by sampling)"
                         if left_out else "ostrel")
        counters = [e["args"]["events"] for e in events if e["ph"] == "C"]
        self.assertEqual(counters[-1] if counters else 0, left_out)
        requests = [e for e in events if e["name"] == "request" and e["ph"] == "b"]
        self.assertGreater(len(requests), 10)
        self.assertEqual(requests[0]["args"]["detail"], "GET")
        self.assertEqual(requests[0]["args"]["more"], "/page.txt")
        handlers = [e for e in events if e["name"] == "handler" and e["ph"] == "b"]
        self.assertEqual(handlers[0]["args"]["detail"], "/")
        runs = [e for e in events if e["ph"] == "X" and e["name"] == "exchange"]
        self.assertTrue(runs)
        self.assertRegex(runs[0]["args"]["file"], r"/server/(\w+/)?\w+\.cpp:\d+$")
        self.assertRegex(runs[0]["args"]["function"], r"^ostrel::[\w:{}]+$")
        self.assertTrue(any(e["ph"] == "M" and e["name"] == "thread_name" for e in events))
        ends = {(e["id"], e["name"]) for e in events if e["ph"] == "e"}
        self.assertTrue(any((e["id"], "request") in ends for e in requests))

    def test_one_trace_at_a_time(self):
        first = socket.create_connection(("127.0.0.1", self.d.dport), timeout=5)
        first.sendall(b"GET /debug/pprof/trace?seconds=abc&seconds=5 HTTP/1.1\r\nHost: x\r\n\r\n")
        # seconds=abc means 1 s; the trace streams while it runs.
        time.sleep(0.3)
        resp, data = self.d.request("GET", "/debug/pprof/trace")
        self.assertProfileError(resp, data, 500,
                                "Could not enable tracing: tracing is already enabled")
        first.settimeout(5)
        body = b""
        while True:
            chunk = first.recv(65536)
            body += chunk
            if not chunk or body.endswith(b"\r\n0\r\n\r\n"):
                break
        first.close()
        self.assertIn(b'"traceEvents":[', body)
        resp, data = self.d.request("GET", "/debug/pprof/trace?seconds=0.1")
        self.assertEqual(resp.status, 200)
        json.loads(data)


class DebugAddress(TestCase):
    def test_address_in_use_is_silent_and_the_front_service_runs(self):
        busy = socket.socket()
        port = bind_loopback(busy)
        busy.listen(1)
        try:
            with server(ROUTES, cwd=self.tmp, extra_args=["-d", f"127.0.0.1:{port}"]) as s:
                with s.connect() as c:
                    response = exchange(c, b"GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n")
                self.assertTrue(response.startswith(b"HTTP/1.1 404"))
                self.assertEqual(s.log(), b"")
        finally:
            busy.close()

    def test_debug_address_is_tcp_whatever_the_network(self):
        dport = free_port()
        path = os.path.join(self.tmp, "front.sock")
        with server(ROUTES, cwd=self.tmp, unix_path=path,
                    extra_args=["-d", f"127.0.0.1:{dport}"]):
            deadline = time.monotonic() + 5
            while True:
                try:
                    conn = http.client.HTTPConnection("127.0.0.1", dport, timeout=5)
                    conn.request("GET", "/debug/pprof/cmdline")
                    self.assertEqual(conn.getresponse().status, 200)
                    break
                except ConnectionRefusedError:
                    if time.monotonic() > deadline:
                        raise
                    time.sleep(0.05)


if __name__ == "__main__":
    unittest.main()
