"""A real browser (headless Chromium) loads a page with several assets from
a static route over HTTP/2."""

import base64
import json
import os
import re
import shutil
import subprocess
import unittest

from ostrel_e2e import Server, TestCase, make_cert

CHROMIUM = shutil.which("chromium")

# A one-pixel PNG.
PIXEL = base64.b64decode(
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==")

PAGE = """<!DOCTYPE html>
<html><head><link rel="stylesheet" href="/style.css"><script src="/app.js"></script></head>
<body><img id="pixel" src="/img/pixel.png"><pre id="out">waiting</pre></body></html>
"""

SCRIPT = """
window.addEventListener("load", function () {
  var entries = performance.getEntriesByType("resource").map(function (e) {
    return [e.name.replace(location.origin, ""), e.nextHopProtocol];
  });
  entries.push(["/", performance.getEntriesByType("navigation")[0].nextHopProtocol]);
  var result = {
    resources: entries,
    styled: getComputedStyle(document.body).backgroundColor,
    pixel: document.getElementById("pixel").naturalWidth,
  };
  document.getElementById("out").textContent = JSON.stringify(result);
});
"""


@unittest.skipUnless(CHROMIUM, "chromium is not installed")
class Browser(TestCase):
    def test_page_and_assets_over_h2(self):
        site = os.path.join(self.tmp, "site")
        os.makedirs(os.path.join(site, "img"))
        files = {"index.html": PAGE, "style.css": "body { background-color: rgb(1, 2, 3); }\n",
                 "app.js": SCRIPT}
        for name, text in files.items():
            with open(os.path.join(site, name), "w") as f:
                f.write(text)
        with open(os.path.join(site, "img", "pixel.png"), "wb") as f:
            f.write(PIXEL)
        cert, key = make_cert(self.tmp)
        server = Server('[{"Pattern": "/", "Static": "site"}]', cwd=self.tmp,
                        extra_args=["-c", cert, "-k", key])
        try:
            out = subprocess.run(
                [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                 "--no-first-run", "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", "--user-data-dir=" + os.path.join(self.tmp, "profile"),
                 "--ignore-certificate-errors", "--virtual-time-budget=5000", "--dump-dom",
                 f"https://127.0.0.1:{server.port}/"],
                capture_output=True, timeout=120)
            m = re.search(rb'<pre id="out">(.*?)</pre>', out.stdout)
            self.assertTrue(m, out.stdout[-2000:] + out.stderr[-2000:])
            result = json.loads(m.group(1).replace(b"&quot;", b'"'))
            self.assertEqual(sorted(result["resources"]),
                             [["/", "h2"], ["/app.js", "h2"], ["/img/pixel.png", "h2"],
                              ["/style.css", "h2"]])
            self.assertEqual(result["styled"], "rgb(1, 2, 3)")
            self.assertEqual(result["pixel"], 1)
        finally:
            server.stop()


if __name__ == "__main__":
    unittest.main()
