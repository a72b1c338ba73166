"""TLS: certificate loading, handshakes with real clients (curl, openssl
s_client), plain HTTP sent to the TLS socket, and failures."""

import os
import socket
import subprocess
import time
import unittest

from ostrel_e2e import (BINARY, Server, TestCase, cpu_idle, free_port, make_cert, open_fds,
                        strip_log_prefix)


def s_client(port, *args):
    p = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{port}", *args],
                       input=b"", capture_output=True, timeout=10)
    return p.stdout.decode(errors="replace") + p.stderr.decode(errors="replace")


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
        out = subprocess.run(["curl", "-sSk", f"https://127.0.0.1:{self.server.port}/a.txt"],
                             capture_output=True, timeout=10)
        self.assertEqual(out.stdout, b"secret page", out.stderr)

    def test_versions_suites_and_protocols(self):
        port = self.server.port
        out = s_client(port, "-tls1", "-cipher", "DEFAULT@SECLEVEL=0")
        self.assertIn("Cipher is ECDHE-RSA-AES128-SHA", out)
        self.assertIn("Cipher is TLS_AES_128_GCM_SHA256", s_client(port, "-tls1_3"))
        self.assertIn("ALPN protocol: h2", s_client(port, "-alpn", "h2,http/1.1"))
        self.assertIn("ALPN protocol: http/1.1", s_client(port, "-alpn", "http/1.1"))
        self.assertIn("No ALPN negotiated", s_client(port))
        self.assertIn("no application protocol", s_client(port, "-alpn", "spdy/3"))
        time.sleep(0.2)
        self.assertIn(b"tls: client requested unsupported application protocols",
                      b"\n".join(strip_log_prefix(self.server.log())))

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
        deadline = time.time() + 3
        while time.time() < deadline and open_fds(pid) > baseline:
            time.sleep(0.05)
        self.assertEqual(open_fds(pid), baseline)
        lines = [line.decode() for line in strip_log_prefix(self.server.log())]
        self.assertEqual(len([l for l in lines if l.startswith("http: TLS handshake error from")]),
                         5, lines)  # the four and the start-up probe


class TlsLoading(TestCase):
    def run_with(self, cert, key):
        """Starts the binary with the files; returns (exit status, stderr)."""
        with open(os.path.join(self.tmp, "r.json"), "w") as f:
            f.write("[]")
        p = subprocess.run([BINARY, "-p", "r.json", "-a", f"127.0.0.1:{free_port()}", "-c", cert,
                            "-k", key], cwd=self.tmp, capture_output=True, timeout=10)
        return p.returncode, p.stderr

    def test_unusable_files_end_serving_silently(self):
        cert, key = make_cert(self.tmp, "a")
        other_cert, other_key = make_cert(self.tmp, "b")
        encrypted = os.path.join(self.tmp, "enc.key")
        subprocess.run(["openssl", "pkey", "-in", key, "-out", encrypted, "-aes256", "-passout",
                        "pass:x"], check=True, capture_output=True)
        cases = [(cert, other_key), (key, key), (cert, encrypted), ("missing.crt", key),
                 (cert, "missing.key")]
        for c, k in cases:
            with self.subTest(cert=os.path.basename(c), key=os.path.basename(k)):
                self.assertEqual(self.run_with(c, k), (0, b""))

    def test_combined_file_and_ecdsa_keys_load(self):
        cert = os.path.join(self.tmp, "ec.crt")
        key = os.path.join(self.tmp, "ec.key")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:P-256", "-nodes", "-keyout", key, "-out", cert,
                        "-days", "2", "-subj", "/CN=x"], check=True, capture_output=True)
        both = os.path.join(self.tmp, "both.pem")
        with open(both, "w") as f:
            f.write(open(cert).read() + open(key).read())
        with open(os.path.join(self.tmp, "routes.json"), "w") as f:
            f.write("[]")
        s = Server("[]", cwd=self.tmp, extra_args=["-c", both, "-k", both])
        try:
            out = s_client(s.port, "-tls1_2")
            self.assertIn("Cipher is ECDHE-ECDSA-AES128-GCM-SHA256", out)
        finally:
            s.stop()


if __name__ == "__main__":
    unittest.main()
