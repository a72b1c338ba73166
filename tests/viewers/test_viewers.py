"""A CPU profile, a heap profile and a trace of a loaded server, opened in
the viewers a user would take: speedscope in headless Chromium, and npm's
pprof-format decoder (open_in_viewers.mjs does the opening). ostrel's
functions, with their source files and lines, must show in each, and the
trace must load without a slice that fails to nest.

The npm packages come from package.json and package-lock.json beside this
file: `npm ci` here installs them (scripts/test does)."""

import json
import os
import re
import shutil
import subprocess
import sys
import threading
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))

from test_debug import DebugServer  # noqa: E402
from ostrel_e2e import TestCase  # noqa: E402

NODE = shutil.which("node")
CHROMIUM = shutil.which("chromium")
WRK = shutil.which("wrk")


# A file of ostrel's source tree, as the compiler named it (a shared compiler
# cache may have named it relative to its build folder, or to another clone).
SOURCE_FILE = re.compile(r"(^|/)(base|cmd|config|debug|proxy|server|static)/[\w/]+\.(cpp|h)$")


def ostrel_frames(frames):
    """Frames of ostrel's own code: an ostrel:: function with a line in a
    file of the source tree."""
    return [f for f in frames if "ostrel::" in f["name"] and
            SOURCE_FILE.search(f.get("file", "")) and f.get("line", 0) > 0]


@unittest.skipUnless(NODE and CHROMIUM and WRK, "needs node, chromium and wrk")
class Viewers(TestCase):
    def setUp(self):
        super().setUp()
        if not os.path.isdir(os.path.join(HERE, "node_modules", "speedscope")):
            self.fail("the viewers are not installed: run `npm ci` in tests/viewers")
        self.d = DebugServer(self.tmp)

    def tearDown(self):
        self.d.close()
        super().tearDown()

    def fetch(self, target, name):
        resp, data = self.d.request("GET", target)
        self.assertEqual(resp.status, 200, data[:200])
        path = os.path.join(self.tmp, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def test_profiles_and_trace_of_a_loaded_server_open_in_speedscope(self):
        load = self.d.load(5)
        try:
            # The CPU profile and the trace run at once, under the same load.
            paths = {}
            trace = threading.Thread(target=lambda: paths.update(
                trace=self.fetch("/debug/pprof/trace?seconds=2", "trace.json")))
            trace.start()
            paths["cpu"] = self.fetch("/debug/pprof/profile?seconds=2", "cpu.pb.gz")
            trace.join()
            paths["heap"] = self.fetch("/debug/pprof/heap", "heap.pb.gz")
        finally:
            load.wait()
        opened = subprocess.run(["node", os.path.join(HERE, "open_in_viewers.mjs"),
                                 paths["cpu"], paths["heap"], paths["trace"]],
                                capture_output=True, text=True, timeout=300)
        self.assertEqual(opened.returncode, 0, opened.stderr)
        results = json.loads(opened.stdout)

        for name, sample_types in (("cpu.pb.gz", ["samples", "cpu"]),
                                   ("heap.pb.gz", ["alloc_objects", "alloc_space",
                                                   "inuse_objects", "inuse_space"])):
            with self.subTest(file=name):
                pprof = results[name]["pprof"]
                self.assertEqual(pprof["sampleTypes"], sample_types)
                self.assertGreater(pprof["samples"], 0)
                lines = [line for location in pprof["locations"] for line in location]
                self.assertTrue(ostrel_frames([{"name": line["function"], **line}
                                               for line in lines]), lines[:20])
                viewer = results[name]["speedscope"]
                self.assertEqual(viewer["errors"], [])
                self.assertEqual(len(viewer["profiles"]), 1)
                self.assertTrue(ostrel_frames(viewer["frames"]), viewer["frames"][:20])

        # Inlined calls: the CPU profile's locations carry whole chains.
        cpu_locations = results["cpu.pb.gz"]["pprof"]["locations"]
        self.assertTrue(any(len(location) > 1 for location in cpu_locations))
        self.assertIn("ostrel::StaticDirHandler::Serve",
                      "\n".join(f["name"] for f in results["cpu.pb.gz"]["speedscope"]["frames"]))

        viewer = results["trace.json"]["speedscope"]
        self.assertEqual(viewer["errors"], [])
        self.assertEqual(viewer["nestingWarnings"], 0)
        self.assertGreater(len(viewer["profiles"]), 1)  # one per thread
        # Each task run is a frame named by the task's kind, with the
        # function and the source file where the task was started.
        runs = [f["name"] for f in viewer["frames"] if f["name"].startswith("exchange ")]
        self.assertTrue(runs, viewer["frames"][:20])
        where = json.loads(runs[0].removeprefix("exchange "))
        self.assertRegex(where["function"], r"^ostrel::")
        file, line = where["file"].rsplit(":", 1)
        self.assertRegex(file, SOURCE_FILE)
        self.assertGreater(int(line), 0)


if __name__ == "__main__":
    unittest.main()
