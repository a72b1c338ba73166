"""The Debian package, made by cpack from this build into a temporary folder
and looked at from inside: files, control fields, dependencies, the
maintainer scripts, the systemd unit and the man page. Nothing is installed
on the machine."""

import glob
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

BUILD_DIR = os.environ["OSTREL_BUILD_DIR"]
SOURCE_DIR = os.environ["OSTREL_SOURCE_DIR"]
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "e2e"))
from ostrel_e2e import free_port  # noqa: E402
CPACK = os.environ.get("OSTREL_CPACK", "cpack")

UNIT = "usr/lib/systemd/system/ostrel.service"
FILES = {
    "usr/bin/ostrel": "-rwxr-xr-x",
    UNIT: "-rw-r--r--",
    "usr/share/doc/ostrel/examples/proxy.conf.json": "-rw-r--r--",
    "usr/share/doc/ostrel/copyright": "-rw-r--r--",
    "usr/share/man/man1/ostrel.1.gz": "-rw-r--r--",
}


def output(args, **kw):
    return subprocess.run(args, check=True, capture_output=True, text=True, **kw).stdout


def files_under(root):
    """Every file and symbolic link below root (directories left out)."""
    found = set()
    for parent, dirs, names in os.walk(root):
        found.update(os.path.relpath(os.path.join(parent, n), root) for n in names)
        found.update(os.path.relpath(os.path.join(parent, d), root) for d in dirs
                     if os.path.islink(os.path.join(parent, d)))
    return found


class Package(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="ostrel-package-")
        subprocess.run([CPACK, "-G", "DEB", "-B", cls.tmp], cwd=BUILD_DIR, check=True,
                       capture_output=True, timeout=240)
        (cls.deb,) = glob.glob(os.path.join(cls.tmp, "ostrel_*.deb"))
        cls.root = os.path.join(cls.tmp, "root")
        cls.control = os.path.join(cls.tmp, "control")
        subprocess.run(["dpkg-deb", "-x", cls.deb, cls.root], check=True)
        subprocess.run(["dpkg-deb", "-e", cls.deb, cls.control], check=True)
        cls.binary = os.path.join(cls.root, "usr/bin/ostrel")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def field(self, name):
        return output(["dpkg-deb", "-f", self.deb, name]).strip()

    def unit_line(self, key):
        with open(os.path.join(self.root, UNIT)) as f:
            (value,) = re.findall(rf"^{key}=(.*)$", f.read(), re.M)
        return value

    def test_holds_exactly_the_installed_files_owned_by_root(self):
        listed = {}
        for line in output(["dpkg-deb", "-c", self.deb]).splitlines():
            mode, owner, _size, _date, _time, path = line.split(None, 5)
            self.assertEqual(owner, "root/root", path)
            if not mode.startswith("d"):
                listed[path.removeprefix("./")] = mode
        debug_files = {p for p in listed if p.startswith("usr/lib/debug/")}
        self.assertEqual({p: listed[p] for p in listed if p not in debug_files}, FILES)
        self.assertEqual(len(debug_files), 1, listed)
        self.assertEqual(listed[debug_files.pop()], "-rw-r--r--")

    def test_binary_is_stripped_and_its_debug_file_named_by_its_build_id(self):
        notes = output(["readelf", "-n", "-S", "-W", self.binary])
        self.assertNotIn(".debug_info", notes, "the binary is not stripped")
        self.assertNotIn(".symtab", notes, "the binary keeps its symbol table")
        (build_id,) = re.findall(r"Build ID: ([0-9a-f]+)", notes)
        debug_file = os.path.join(self.root, "usr/lib/debug/.build-id", build_id[:2],
                                  build_id[2:] + ".debug")
        debug_notes = output(["readelf", "-n", "-S", "-W", debug_file])
        self.assertIn(f"Build ID: {build_id}", debug_notes)
        for section in (".debug_info", ".debug_line", ".symtab"):
            self.assertIn(section, debug_notes)

    def test_profiles_of_the_unpacked_binary_name_files_and_lines(self):
        # The binary looks for its debug file under <prefix>/lib/debug, here
        # the unpacked tree, as it would under /usr/lib/debug when installed.
        port, debug_port = free_port(), free_port()
        routes = os.path.join(self.tmp, "empty-routes.json")
        with open(routes, "w") as f:
            f.write("[]")
        proc = subprocess.Popen([self.binary, "-p", routes, "-a", f"127.0.0.1:{port}",
                                 "-d", f"127.0.0.1:{debug_port}"], stderr=subprocess.PIPE)
        try:
            url = f"http://127.0.0.1:{debug_port}/debug/pprof/threadcreate?debug=1"
            deadline = time.monotonic() + 10
            while True:
                try:
                    with urllib.request.urlopen(url, timeout=10) as r:
                        text = r.read().decode()
                    break
                except OSError:
                    if proc.poll() is not None or time.monotonic() > deadline:
                        raise
                    time.sleep(0.05)
        finally:
            proc.kill()
            proc.wait()
            proc.stderr.close()
        self.assertRegex(text, r"\tostrel::Shards::Start\(\)\t/\S+/server/\w+\.cpp:\d+\n")
        self.assertRegex(text, r"\tmain\t/\S+/cmd/ostrel/main\.cpp:\d+\n")

    def test_copyright_file_is_machine_readable(self):
        with open(os.path.join(self.root, "usr/share/doc/ostrel/copyright")) as f:
            paragraphs = [p for p in f.read().split("\n\n") if p.strip()]
        fields = [dict(re.findall(r"^([A-Z][\w-]*): ?(.*)$", p, re.M)) for p in paragraphs]
        self.assertEqual(fields[0]["Format"],
                         "https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/")
        self.assertEqual(fields[0]["Upstream-Name"], "ostrel")
        files = [p for p in fields[1:] if "Files" in p]
        self.assertEqual([p["Files"] for p in files][:1], ["*"])
        for p in files:
            self.assertTrue(p.get("Copyright") and p.get("License"), p)

    def test_control_fields(self):
        self.assertEqual(self.field("Package"), "ostrel")
        self.assertEqual(self.field("Architecture"),
                         output(["dpkg", "--print-architecture"]).strip())
        self.assertRegex(self.field("Version"), r"^0(\.\d+\+g[0-9a-f]{7})?$")
        self.assertRegex(self.field("Maintainer"), r"^.+ <[^ ]+@[^ ]+>$")

    def test_depends_on_exactly_the_libraries_the_binary_loads(self):
        depends = {d.split()[0] for d in self.field("Depends").split(", ")}
        needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.+?)\]",
                            output(["readelf", "-d", self.binary]))
        self.assertTrue(needed)
        providers = set()
        for soname in needed:
            with self.subTest(soname=soname):
                found = {line.split(":")[0] for line in
                         output(["dpkg-query", "-S", "*/" + soname]).splitlines()}
                self.assertTrue(found & depends, f"{soname} from {found}, not in {depends}")
                providers |= found
        self.assertEqual(depends - providers, set(), "depends on more than it loads")

    def test_enabling_and_removal_leave_nothing_behind(self):
        # The maintainer scripts, run against the unpacked tree as dpkg would
        # run them against a chroot. Where systemd is running they would also
        # reload and start it, so they are not run there.
        if os.path.isdir("/run/systemd/system"):
            self.skipTest("systemd runs on this machine")
        scripts = sorted(os.listdir(self.control))
        self.assertEqual(scripts, ["control", "md5sums", "postinst", "prerm"])
        root = os.path.join(self.tmp, "chroot")
        shutil.copytree(self.root, root, symlinks=True)
        before = files_under(root)

        def run(script, *args):
            path = os.path.join(self.control, script)
            self.assertEqual(os.stat(path).st_mode & 0o777, 0o755, path)
            env = dict(os.environ, DPKG_ROOT=root, DPKG_MAINTSCRIPT_PACKAGE="ostrel",
                       DPKG_MAINTSCRIPT_NAME=script)
            subprocess.run([path, *args], env=env, check=True, capture_output=True)

        run("postinst", "configure", "")
        link = os.path.join(root, "etc/systemd/system/multi-user.target.wants/ostrel.service")
        self.assertTrue(os.path.islink(link), "postinst did not enable the unit")
        # With no postrm, dpkg forgets the package once its files are gone.
        run("prerm", "remove")
        self.assertEqual(files_under(root), before)

    def test_unit_verifies_and_its_command_line_serves_a_site(self):
        route_file = self.unit_line("ConditionPathExists")
        command = shlex.split(self.unit_line("ExecStart"))
        self.assertEqual(command[0], "/usr/bin/ostrel")
        self.assertIn(route_file, command, "the unit waits for one route file, reads another")

        # systemd-analyze checks that the command exists, so it is pointed at
        # the unpacked binary; MANPATH lets it find the page the unit names.
        unit = os.path.join(self.tmp, "ostrel.service")
        with open(os.path.join(self.root, UNIT)) as f:
            text = f.read()
        with open(unit, "w") as f:
            f.write(text.replace("/usr/bin/ostrel", self.binary))
        env = dict(os.environ, MANPATH=os.path.join(self.root, "usr/share/man"))
        verify = subprocess.run(["systemd-analyze", "verify", unit], env=env,
                                capture_output=True, text=True, timeout=60)
        self.assertEqual((verify.returncode, verify.stdout + verify.stderr), (0, ""))

        # The same command by hand on the example site; the last -a wins, so
        # a free loopback port stands in for the unit's.
        routes = os.path.join(self.tmp, "routes.json")
        site = os.path.join(SOURCE_DIR, "examples/site")
        with open(routes, "w") as f:
            json.dump([{"Pattern": "/", "Static": site}], f)
        port = free_port()
        command = [self.binary] + [routes if a == route_file else a for a in command[1:]]
        proc = subprocess.Popen(command + ["-a", f"127.0.0.1:{port}"], stderr=subprocess.PIPE)
        try:
            deadline = time.monotonic() + 10
            while True:
                try:
                    with urllib.request.urlopen(f"http://127.0.0.1:{port}/", timeout=5) as r:
                        page = r.read()
                    break
                except OSError:
                    if proc.poll() is not None or time.monotonic() > deadline:
                        raise
                    time.sleep(0.05)
            with open(os.path.join(site, "index.html"), "rb") as f:
                self.assertEqual(page, f.read())
        finally:
            proc.kill()
            proc.wait()
            proc.stderr.close()

    def test_man_page_renders_and_documents_every_flag(self):
        page = os.path.join(self.root, "usr/share/man/man1/ostrel.1.gz")
        env = dict(os.environ, MANWIDTH="80", MANPAGER="cat", LANG="C.UTF-8")
        shown = subprocess.run(["man", "--warnings", "-l", page], env=env, capture_output=True,
                               text=True, timeout=60)
        self.assertEqual((shown.returncode, shown.stderr), (0, ""))
        for section in ("SYNOPSIS", "OPTIONS", "ROUTE FILE", "EXIT STATUS", "LOGS", "SIGNALS",
                        "PROFILING", "EXAMPLE"):
            self.assertRegex(shown.stdout, rf"(?m)^{section}$")
        self.assertIn("ostrel - HTTP front door", output(["lexgrog", page]))
        usage = subprocess.run([self.binary, "-h"], capture_output=True, text=True).stderr
        flags = re.findall(r"(?m)^  (-\w+)", usage)
        self.assertTrue(flags)
        options = shown.stdout.split("\nOPTIONS\n")[1].split("\nROUTE FILE\n")[0]
        for flag in flags:
            with self.subTest(flag=flag):
                self.assertRegex(options, rf"(?m)^ {{7}}(\S+ \S+, )?{flag}\b")


if __name__ == "__main__":
    unittest.main()
