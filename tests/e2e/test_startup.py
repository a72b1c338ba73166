"""Start-up: the command line, the route file, listening; exit statuses and log lines."""

import ctypes
import os
import re
import signal
import socket
import unittest

from ostrel_e2e import (BINARY, Server, TestCase, bind_loopback, exchange, free_port, mask_date, run,
                        server, strip_log_prefix)

USAGE = (
    "Usage of {prog}:\n"
    "  -a string\n    \tlisten addr (default \"localhost:8742\")\n"
    "  -c string\n    \tssl proxy cert\n"
    "  -d string\n    \tdebug address\n"
    "  -k string\n    \tssl proxy key\n"
    "  -n string\n    \tlisten network (default \"tcp\")\n"
    "  -p string\n    \tproxy configration (default \"proxy.conf.json\")\n"
    "  -v\tshow version and exit\n")

SYS_PIDFD_GETFD = 438  # the same number on every architecture

NOT_FOUND = (b"HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
             b"X-Content-Type-Options: nosniff\r\nDate: <date>\r\nContent-Length: 19\r\n\r\n"
             b"404 page not found\n")


def shut_listening_socket(pid, port):
    """Shuts down the TCP socket that process `pid` listens on at `port`;
    false when the system does not let this process copy its descriptors."""
    libc = ctypes.CDLL(None, use_errno=True)
    pidfd = os.pidfd_open(pid)
    try:
        for name in os.listdir(f"/proc/{pid}/fd"):
            if not os.readlink(f"/proc/{pid}/fd/{name}").startswith("socket:"):
                continue
            fd = libc.syscall(SYS_PIDFD_GETFD, pidfd, int(name), 0)
            if fd < 0:
                return False
            with socket.socket(fileno=fd) as copy:
                if (copy.family in (socket.AF_INET, socket.AF_INET6) and
                        copy.getsockopt(socket.SOL_SOCKET, socket.SO_ACCEPTCONN) and
                        copy.getsockname()[1] == port):
                    copy.shutdown(socket.SHUT_RDWR)
                    return True
        raise AssertionError("no listening socket on port %d" % port)
    finally:
        os.close(pidfd)


class CommandLine(TestCase):
    def test_help_writes_usage_and_exits_0(self):
        for args in (["-h"], ["--help"], ["-help=1"], ["--h=x"]):
            with self.subTest(args=args):
                status, out, err = run(args, cwd=self.tmp)
                self.assertEqual(status, 0)
                self.assertEqual(out, b"")
                self.assertEqual(err.decode(), USAGE.format(prog=BINARY))

    def test_parse_failures_write_message_and_usage_and_exit_2(self):
        cases = [
            (["-p"], "flag needs an argument: -p"),
            (["---p=x"], "bad flag syntax: ---p=x"),
            (["-x"], "flag provided but not defined: -x"),
            (["-x=1"], "flag provided but not defined: -x"),
            (["-v=yes"], "invalid boolean value \"yes\" for -v: parse error"),
            (["-v="], "invalid boolean value \"\" for -v: parse error"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                status, out, err = run(args, cwd=self.tmp)
                self.assertEqual(status, 2)
                self.assertEqual(err.decode(), message + "\n" + USAGE.format(prog=BINARY))

    def test_version(self):
        for args in (["-v"], ["-v", "false"], ["--v=true", "-p", "missing.json"]):
            with self.subTest(args=args):
                status, out, err = run(args, cwd=self.tmp)
                self.assertEqual(status, 0)
                self.assertRegex(out.decode(), r"^[^\s]+\.[0-9a-f]{7}\n$")
                self.assertEqual(err, b"")

    def test_left_over_arguments_are_ignored(self):
        # "stop" ends the flags, so -v is not seen and start-up reads the
        # (missing) default route file.
        status, out, err = run(["stop", "-v"], cwd=self.tmp)
        self.assertEqual(status, 1)
        self.assertEqual(strip_log_prefix(err),
                         [b"read config error:open proxy.conf.json: No such file or directory"])
        status, _, err = run(["-v=false"], cwd=self.tmp)
        self.assertEqual(status, 1)


class RouteFile(TestCase):
    def write(self, text):
        with open(os.path.join(self.tmp, "r.json"), "w") as f:
            f.write(text)

    def test_decode_failures_exit_1_with_one_line(self):
        cases = [
            ("", "unexpected end of JSON input"),
            ("{}", None),
            ("\ufeff[]", "invalid character '\u00ef' looking for beginning of value"),
            ('[{"Pattern": "/", "Static": "."},]', "invalid character ']' looking for beginning of value"),
            ('[{"Tcp": 8080}]', None),
        ]
        for text, message in cases:
            with self.subTest(text=text):
                self.write(text)
                status, _, err = run(["-p", "r.json"], cwd=self.tmp)
                self.assertEqual(status, 1)
                lines = strip_log_prefix(err)
                self.assertEqual(len(lines), 1)
                self.assertTrue(lines[0].startswith(b"decode config error:"), lines[0])
                if message:
                    self.assertEqual(lines[0].decode(), "decode config error:" + message)

    def test_refused_registrations_stop_start_up(self):
        cases = [
            ('[{"Pattern": "/a", "Static": "."}, {"Pattern": "/a", "Tcp": "x:1"}]',
             b"route error:http: multiple registrations for /a"),
            ('[{"Pattern": "", "Unix": "/x.sock"}]', b"route error:http: invalid pattern"),
        ]
        for text, line in cases:
            with self.subTest(text=text):
                self.write(text)
                status, _, err = run(["-p", "r.json", "-a", f"127.0.0.1:{free_port()}"], cwd=self.tmp)
                self.assertEqual(status, 1)
                self.assertEqual(strip_log_prefix(err), [line])

    def test_empty_and_skipped_routes_serve_404(self):
        for text in ("[]", "null", '[{"Pattern": ""}, {"Pattern": "/x"}, {"Pattern": "/x"}, null]'):
            with self.subTest(text=text), server(text) as s:
                with s.connect() as c:
                    got = exchange(c, b"GET /x HTTP/1.1\r\nHost: a\r\n\r\n")
                self.assertEqual(mask_date(got), NOT_FOUND)
                self.assertEqual(s.log(), b"")


class Listening(TestCase):
    def test_listen_failures(self):
        in_use = socket.socket()
        port = bind_loopback(in_use)
        in_use.listen()
        with open(os.path.join(self.tmp, "proxy.conf.json"), "w") as f:
            f.write("[]")
        existing = os.path.join(self.tmp, "taken.sock")
        open(existing, "w").close()
        cases = [
            (["-n", "foo"], "listen error:listen foo: unknown network foo"),
            (["-n", "ip4"], "listen error:listen ip4: unknown network ip4"),
            (["-a", "localhost"], "listen error:listen tcp: address localhost: missing port in address"),
            (["-a", f"127.0.0.1:{port}"], f"listen error:listen tcp 127.0.0.1:{port}: bind: Address already in use"),
            (["-n", "udp", "-a", f"127.0.0.1:{port}"],
             f"listen error:listen udp 127.0.0.1:{port}: address 127.0.0.1:{port}: unexpected address type"),
            (["-n", "unix", "-a", existing], f"listen error:listen unix {existing}: bind: Address already in use"),
        ]
        try:
            for args, line in cases:
                with self.subTest(args=args):
                    status, _, err = run(args, cwd=self.tmp)
                    self.assertEqual(status, 1)
                    self.assertEqual(strip_log_prefix(err), [line.encode()])
        finally:
            in_use.close()

    def test_unix_socket_and_service_port(self):
        path = os.path.join(self.tmp, "front.sock")
        with server("[]", unix_path=path) as s:
            with s.connect() as c:
                self.assertEqual(mask_date(exchange(c, b"GET / HTTP/1.1\r\nHost: a\r\n\r\n")), NOT_FOUND)

    def test_stop_signals_remove_the_socket_file(self):
        path = os.path.join(self.tmp, "front.sock")
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            with self.subTest(signal=sig.name):
                s = Server("[]", cwd=self.tmp, unix_path=path)
                try:
                    s.proc.send_signal(sig)
                    # Ends by the same signal, as a supervisor expects.
                    self.assertEqual(s.proc.wait(timeout=5), -sig)
                    self.assertFalse(os.path.exists(path))
                finally:
                    s.stop()
        # A socket file this process did not make stays.
        s = Server("[]", cwd=self.tmp, unix_path=path)
        try:
            os.rename(path, path + ".moved")
            open(path, "w").close()
            s.proc.send_signal(signal.SIGTERM)
            self.assertEqual(s.proc.wait(timeout=5), -signal.SIGTERM)
            self.assertTrue(os.path.exists(path))
        finally:
            s.stop()

    def test_a_front_socket_that_fails_for_good_ends_with_status_1(self):
        s = Server("[]", cwd=self.tmp)
        try:
            # Shutting the listening socket down (through a copy of the
            # descriptor taken from the process) makes every accept fail.
            if not shut_listening_socket(s.proc.pid, s.port):
                self.skipTest("pidfd_getfd is not permitted here")
            self.assertEqual(s.proc.wait(timeout=5), 1)
            self.assertEqual(strip_log_prefix(s.log()), [b"serve error:accept4: Invalid argument"])
        finally:
            s.stop()

    def test_debug_address_in_use_and_lone_tls_file_change_nothing(self):
        taken = socket.socket()
        taken_port = bind_loopback(taken)
        taken.listen()
        try:
            args = ["-d", "127.0.0.1:%d" % taken_port, "-c", "missing-cert.pem"]
            with server("[]", extra_args=args) as s:
                with s.connect() as c:
                    self.assertEqual(mask_date(exchange(c, b"GET / HTTP/1.1\r\nHost: a\r\n\r\n")), NOT_FOUND)
                self.assertEqual(s.log(), b"")
        finally:
            taken.close()


if __name__ == "__main__":
    unittest.main()
