"""Static directory routes over real sockets, with raw requests and curl."""

import os
import re
import time
import unittest
import urllib.parse
from html.parser import HTMLParser

from ostrel_e2e import ClassTestCase, TestCase, exchange, server
from transports import HTTP1, HTTP2, HTTPS1

HTTP_DATE = re.compile(rb"[A-Z][a-z]{2}, \d{2} [A-Z][a-z]{2} \d{4} \d{2}:\d{2}:\d{2} GMT")


def head_fields(response):
    head = response.split(b"\r\n\r\n", 1)[0].split(b"\r\n")
    fields = {}
    for line in head[1:]:
        name, _, value = line.partition(b": ")
        fields[name.decode()] = value.decode()
    return head[0].decode(), fields


def body_of(response):
    return response.split(b"\r\n\r\n", 1)[1]


class ListingLinks(HTMLParser):
    """The href values of a page, with character references resolved."""

    @staticmethod
    def of(page):
        parser = ListingLinks()
        parser.feed(page)
        return parser.links

    def __init__(self):
        super().__init__()
        self.links = []

    def handle_starttag(self, tag, attrs):
        self.links += [value for name, value in attrs if tag == "a" and name == "href"]


class StaticSite:
    """A site of a few files, served by one ostrel for the class; the cases
    here run once per transport (the classes after this one)."""

    transport = None

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        root = os.path.join(cls.tmp, "site")
        os.makedirs(os.path.join(root, "static", "sub"))
        os.makedirs(os.path.join(root, "static", "withindex"))
        # Where tests that change files keep theirs, out of the listed folder.
        os.makedirs(os.path.join(root, "scratch"))
        cls.files = {
            "static/a.txt": b"0123456789",
            "static/notes": b"%PDF-1.7 not really",
            "static/page.HTML": b"<p>hi</p>",
            "static/withindex/index.html": b"<!doctype html><title>i</title>",
            "static/sub/b": b"",
            "static/a&b\"c": b"x",
            "static/x&copy.txt": b"c",
            "static/x:y": b"y",
        }
        for name, data in cls.files.items():
            with open(os.path.join(root, name), "wb") as f:
                f.write(data)
        os.symlink("sub", os.path.join(root, "static", "link"))
        os.utime(os.path.join(root, "static", "a.txt"), (784111777, 784111777))
        cls.server = cls.transport.start('[{"Pattern": "/static/", "Static": "site"},'
                                         ' {"Pattern": "/scratch/", "Static": "site"}]', cls.tmp)
        cls.addClassCleanup(cls.server.stop)

    def get(self, target, *fields, method="GET"):
        """The answer to `target`; `fields` are "Name: value" texts."""
        pairs = [tuple(f.split(": ", 1)) for f in fields]
        return self.transport.request(self.server, method, target, pairs)

    def test_file_answer(self):
        r = self.get("/static/a.txt")
        self.assertEqual(r.status, 200)
        f = r.field_dict()
        self.assertEqual(f["content-type"], "text/plain; charset=utf-8")
        self.assertEqual(f["last-modified"], "Sun, 06 Nov 1994 08:49:37 GMT")
        self.assertEqual(f["accept-ranges"], "bytes")
        self.assertEqual(f["content-length"], "10")
        self.assertTrue(HTTP_DATE.fullmatch(f["date"].encode()))
        self.assertEqual(r.body, b"0123456789")
        head = self.get("/static/a.txt", method="HEAD")
        self.assertEqual((head.status, head.field_dict()), (200, {**f, "date": head.field("date")}))
        self.assertEqual(head.body, b"")

    def test_media_types(self):
        for target, want in [("/static/notes", "application/pdf"),
                             ("/static/page.HTML", "text/html; charset=utf-8"),
                             ("/static/sub/b", "text/plain; charset=utf-8")]:
            with self.subTest(target=target):
                self.assertEqual(self.get(target).field("content-type"), want)

    def test_redirects(self):
        cases = [("/static/sub", "sub/"), ("/static/sub?x=1", "sub/?x=1"),
                 ("/static/a.txt/", "../a.txt"), ("/static/sub/index.html", "./"),
                 ("/static/nothing/index.html", "./")]
        for target, location in cases:
            with self.subTest(target=target):
                r = self.get(target)
                self.assertEqual(r.status, 301)
                self.assertEqual(r.field("location"), location)
                self.assertEqual(r.body, b"")

    def test_listing_and_index(self):
        r = self.get("/static/")
        self.assertEqual(r.status, 200)
        self.assertEqual(r.field("content-type"), "text/html; charset=utf-8")
        self.assertTrue(HTTP_DATE.fullmatch(r.field("last-modified").encode()))
        self.assertEqual(r.body.decode(),
                         "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n"
                         "<a href=\"a&amp;b%22c\">a&amp;b&#34;c</a>\n"
                         "<a href=\"a.txt\">a.txt</a>\n"
                         "<a href=\"link\">link</a>\n"
                         "<a href=\"notes\">notes</a>\n"
                         "<a href=\"page.HTML\">page.HTML</a>\n"
                         "<a href=\"sub/\">sub/</a>\n"
                         "<a href=\"withindex/\">withindex/</a>\n"
                         "<a href=\"x&amp;copy.txt\">x&amp;copy.txt</a>\n"
                         "<a href=\"./x:y\">x:y</a>\n"
                         "</pre>\n")
        # Every file link, read as a browser reads it, reaches its file.
        for link in ListingLinks.of(r.body.decode()):
            target = urllib.parse.urljoin("/static/", link)
            name = urllib.parse.unquote(target).removeprefix("/")
            if name in self.files:
                with self.subTest(link=link):
                    self.assertEqual(self.get(target).body, self.files[name])
        index = self.get("/static/withindex/")
        self.assertEqual(index.body, self.files["static/withindex/index.html"])
        self.assertEqual(index.field("content-type"), "text/html; charset=utf-8")

    def test_errors_and_traversal(self):
        for target, status, text in [("/static/missing.txt", 404, "404 page not found"),
                                     ("/static/a%00b", 500, "500 Internal Server Error"),
                                     ("/static/a.txt/x", 404, "404 page not found")]:
            with self.subTest(target=target):
                r = self.get(target)
                self.assertEqual(r.status, status)
                self.assertEqual([(n, v) for n, v in r.fields if n != "date"],
                                 [("content-type", "text/plain; charset=utf-8"),
                                  ("x-content-type-options", "nosniff"),
                                  ("content-length", str(len(text) + 1))])
                self.assertEqual(r.body, text.encode() + b"\n")
        # Everything that tries to climb out is cleaned or redirected first and
        # never reaches a file outside the directory.
        for target in ["/static/../../etc/passwd", "/static/%2e%2e/%2e%2e/etc/passwd",
                       "/static/..%2f..%2fetc%2fpasswd", "/static/..\\..\\etc\\passwd",
                       "/static/%2e%2e%5c%2e%2e%5cetc%5cpasswd", "//static/../../etc/passwd"]:
            with self.subTest(target=target):
                r = self.get(target)
                self.assertNotIn(b"root:", r.body)
                self.assertIn(r.status, (301, 404))

    def test_conditional_requests(self):
        lm = "Sun, 06 Nov 1994 08:49:37 GMT"
        cases = [
            (["If-Modified-Since: " + lm], "GET", 304),
            (["If-Modified-Since: Sunday, 06-Nov-94 08:49:37 GMT"], "GET", 304),
            (["If-Modified-Since: Sun Nov  6 08:49:37 1994"], "GET", 304),
            (["If-Modified-Since: Sun, 06 Nov 1994 08:49:36 GMT"], "GET", 200),
            (["If-Modified-Since: " + lm], "POST", 200),
            (["If-Modified-Since: not a date"], "GET", 200),
            (["If-None-Match: *"], "GET", 304),
            (["If-None-Match: *"], "PUT", 412),
            (['If-None-Match: "x"', "If-Modified-Since: Tue, 01 Jan 2999 00:00:00 GMT"], "GET", 200),
            (['If-Match: "x"'], "GET", 412),
            (["If-Match: *"], "GET", 200),
            (["If-Unmodified-Since: Sun, 06 Nov 1994 08:49:36 GMT"], "GET", 412),
        ]
        for fields, method, status in cases:
            with self.subTest(fields=fields, method=method):
                r = self.get("/static/a.txt", *fields, method=method)
                self.assertEqual(r.status, status)
                if status in (304, 412):
                    self.assertEqual(r.field("last-modified"), lm)
                    self.assertIsNone(r.field("content-type"))
                    self.assertEqual(r.body, b"")

    def test_ranges(self):
        cases = [
            ("bytes=0-4", 206, "bytes 0-4/10", b"01234"),
            ("bytes=5-", 206, "bytes 5-9/10", b"56789"),
            ("bytes=-3", 206, "bytes 7-9/10", b"789"),
            ("bytes=-20", 206, "bytes 0-9/10", b"0123456789"),
            ("bytes=0-5,3-9", 200, None, b"0123456789"),
            ("bytes=", 200, None, b"0123456789"),
        ]
        for value, status, content_range, body in cases:
            with self.subTest(range=value):
                r = self.get("/static/a.txt", "Range: " + value)
                self.assertEqual(r.status, status)
                self.assertEqual(r.field("content-range"), content_range)
                self.assertEqual(r.body, body)
        for value, text, content_range in [("bytes=20-30", "invalid range: failed to overlap", "bytes */10"),
                                           ("bytes=5-2", "invalid range", None),
                                           ("items=0-1", "invalid range", None),
                                           ("bytes=0-1,x", "invalid range", None)]:
            with self.subTest(range=value):
                r = self.get("/static/a.txt", "Range: " + value)
                self.assertEqual(r.status, 416)
                self.assertEqual(r.field("content-range"), content_range)
                self.assertEqual(r.field("last-modified"), "Sun, 06 Nov 1994 08:49:37 GMT")
                self.assertEqual(r.body, text.encode() + b"\n")
        # The Range is honoured only when If-Range still names the file.
        self.assertEqual(self.get("/static/a.txt", "Range: bytes=0-1", 'If-Range: "tag"').body, b"0123456789")
        self.assertEqual(self.get("/static/a.txt", "Range: bytes=0-1",
                                  "If-Range: Sun, 06 Nov 1994 08:49:37 GMT").body, b"01")

    def test_multipart_ranges(self):
        r = self.get("/static/a.txt", "Range: bytes=0-0,-1")
        self.assertEqual(r.status, 206)
        m = re.fullmatch(r"multipart/byteranges; boundary=([0-9a-f]{60})", r.field("content-type"))
        self.assertIsNotNone(m)
        b = m.group(1)
        want = (f"--{b}\r\nContent-Range: bytes 0-0/10\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n0"
                f"\r\n--{b}\r\nContent-Range: bytes 9-9/10\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n9"
                f"\r\n--{b}--\r\n").encode()
        self.assertEqual(r.body, want)
        self.assertEqual(int(r.field("content-length")), len(want))

    def test_absurd_ranges(self):
        many = ",".join(f"{i}-{i}" for i in range(5000))
        for value in ["bytes=" + many, "bytes=99999999999999999999-", "bytes=0-99999999999999999999",
                      "bytes=-9223372036854775808", "bytes=9223372036854775807-9223372036854775807"]:
            with self.subTest(range=value[:40]):
                self.assertIn(self.get("/static/a.txt", "Range: " + value).status, (200, 206, 416))

    def test_curl_fetches_a_page_and_a_range(self):
        out = self.transport.curl(self.server, "/static/a.txt", "-w", "|%{http_version}")
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertEqual(out.stdout, b"0123456789|" + (b"2" if self.transport.http2 else b"1.1"))
        out = self.transport.curl(self.server, "/static/a.txt", "-r", "2-4")
        self.assertEqual(out.stdout, b"234")
        out = self.transport.curl(self.server, "/static/a.txt", "-o", "/dev/null", "-w", "%{http_code}",
                                  "-z", "Sun, 06 Nov 1994 08:49:37 GMT")
        self.assertEqual(out.stdout, b"304")


class StaticOverHttp1(StaticSite, ClassTestCase):
    """The cases above in plain HTTP/1.1, and what a process shows of the
    files it serves: descriptors of deleted files, reads of cached ones."""

    transport = HTTP1

    def test_files_changed_between_requests_are_served_as_they_are_now(self):
        path = os.path.join(self.tmp, "site", "scratch", "changing.txt")
        with open(path, "wb") as f:
            f.write(b"first")
        pid = self.server.proc.pid

        def deleted_files_held():
            held = 0
            for fd in os.listdir(f"/proc/{pid}/fd"):
                try:
                    held += os.readlink(f"/proc/{pid}/fd/{fd}").endswith(" (deleted)")
                except FileNotFoundError:
                    pass
            return held

        def write(data, replace):
            target = path + ".new" if replace else path
            with open(target, "r+b" if not replace and os.path.exists(target) else "wb") as f:
                f.truncate(0)
                f.write(data)
            if replace:
                os.rename(target, path)

        self.assertEqual(self.get("/scratch/changing.txt").body, b"first")
        for data, replace in [(b"replaced by rename", True), (b"written in place, longer", False),
                              (b"short", False), (b"renamed again", True)]:
            write(data, replace)
            r = self.get("/scratch/changing.txt")
            self.assertEqual(r.body, data)
            self.assertEqual(r.field("content-length"), str(len(data)))
            self.assertEqual(self.get("/scratch/changing.txt", "Range: bytes=1-3").body, data[1:4])
        os.unlink(path)
        self.assertEqual(self.get("/scratch/changing.txt").status, 404)
        # A deleted file requested no more is not kept on disk for long.
        with open(path + ".gone", "wb") as f:
            f.write(b"soon deleted")
        self.assertEqual(self.get("/scratch/changing.txt.gone").body, b"soon deleted")
        os.unlink(path + ".gone")
        deadline = time.monotonic() + 5
        while deleted_files_held() and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual(deleted_files_held(), 0)

    def test_small_files_unchanged_for_a_while_are_served_from_memory_until_they_change(self):
        path = os.path.join(self.tmp, "site", "scratch", "settled")  # no extension: sniffed
        text = b"".join(b"line %05d of a settled text file\n" % i for i in range(480))[:16384]
        with open(path, "wb") as f:
            f.write(text)
        # Only a file whose last change lies a second or more back is kept in
        # memory.
        time.sleep(max(0.0, 2.2 - (time.time() - os.stat(path).st_ctime)))

        def bytes_read():
            with open(f"/proc/{self.server.proc.pid}/io") as f:
                return int(next(line for line in f if line.startswith("rchar:")).split()[1])

        # One connection, so that every request is served by the same shard.
        with self.server.connect() as c:
            def get(*fields):
                request = b"GET /scratch/settled HTTP/1.1\r\nHost: h\r\n"
                request += b"".join(f.encode() + b"\r\n" for f in fields)
                return exchange(c, request + b"\r\n")

            # Read into memory when asked for the second time.
            for _ in range(2):
                self.assertEqual(body_of(get()), text)
            before = bytes_read()
            for _ in range(4):
                r = get()
                self.assertEqual(body_of(r), text)
                self.assertEqual(head_fields(r)[1]["Content-Type"], "text/plain; charset=utf-8")
            self.assertEqual(body_of(get("Range: bytes=100-119,-5")).count(text[100:120]), 1)
            self.assertLess(bytes_read() - before, len(text))  # requests, no file reads

            changed = text.replace(b"line", b"LINE")  # same size, same second
            with open(path, "r+b") as f:
                f.write(changed)
            self.assertEqual(body_of(get()), changed)
            self.assertEqual(body_of(get("Range: bytes=0-3")), b"LINE")

    def test_client_going_away_mid_body_leaves_server_healthy(self):
        big = os.path.join(self.tmp, "site", "scratch", "big.bin")
        with open(big, "wb") as f:
            f.write(os.urandom(8 << 20))
        pid = self.server.proc.pid

        def fds():
            return len(os.listdir(f"/proc/{pid}/fd"))

        def settled(limit):
            deadline = time.monotonic() + 5
            while fds() > limit and time.monotonic() < deadline:
                time.sleep(0.05)
            return fds()

        self.get("/static/a.txt")
        baseline = settled(1 << 30)
        for _ in range(20):
            with self.server.connect() as c:
                c.sendall(b"GET /scratch/big.bin HTTP/1.1\r\nHost: h\r\n\r\n")
                c.recv(1000)
        self.assertEqual(self.get("/static/a.txt").body, b"0123456789")
        self.assertLessEqual(settled(baseline), baseline)  # no file or socket left open



class StaticOverHttps1(StaticSite, ClassTestCase):
    transport = HTTPS1


class StaticOverHttp2(StaticSite, ClassTestCase):
    transport = HTTP2


class StaticRootFile(TestCase):
    def test_root_route_over_a_regular_file(self):
        with open(os.path.join(self.tmp, "file"), "w") as f:
            f.write("x")
        with server('[{"Pattern": "/", "Static": "file"}]', cwd=self.tmp) as s, s.connect() as c:
            r = exchange(c, b"GET / HTTP/1.1\r\nHost: h\r\n\r\n")
        self.assertEqual(body_of(r), b"http: attempting to traverse a non-directory\n")
        self.assertTrue(r.startswith(b"HTTP/1.1 500 Internal Server Error\r\n"))


if __name__ == "__main__":
    unittest.main()
