"""The compiled-in web bundle as the static assets serve it.

The bundle is whatever web/dist held when the binary was built, so the tests that need files find
them through the page the binary serves at "/" and skip when it serves none (the empty bundle).
"""

import os
import re
import unittest

from harness import Server

# Types by extension, for the kinds of files a built page is made of.
TYPES = {".js": "text/javascript; charset=utf-8", ".css": "text/css; charset=utf-8",
         ".html": "text/html; charset=utf-8", ".svg": "image/svg+xml", ".png": "image/png",
         ".json": "application/json", ".woff2": "font/woff2"}


class StaticAssets(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server()
        status, headers, body = cls.server.request("GET", "/")
        cls.page = body.decode("utf-8", "replace") if status == 200 else None
        cls.page_headers = headers

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def get(self, path, headers=None, method="GET"):
        return self.server.request(method, path, headers=headers)

    def assertRedirect(self, path, location):
        status, headers, body = self.get(path)
        self.assertEqual((status, headers["Location"], body), (301, location, b""))

    def assets(self):
        if self.page is None:
            self.skipTest("the binary was built with an empty web bundle")
        found = sorted(set(re.findall(r'(?:src|href)="(?:\./|/)?(assets/[^"?#]+)"', self.page)))
        if not found:
            self.skipTest("the page names no files under assets/")
        return found

    # These hold whatever the bundle holds.

    def test_index_html_redirects_to_its_directory(self):
        cases = [("/index.html", "./"), ("/index.html?a=1", "./?a=1"), ("/x/index.html?a=1&b=2", "./?a=1&b=2"),
                 ("/assets/index.html", "./"), ("/no/such/dir/index.html", "./")]
        for path, location in cases:
            with self.subTest(path=path):
                self.assertRedirect(path, location)

    def test_missing_names(self):
        for path in ("/no-such-file", "/no/such/dir/", "/assets/no-such-file.js", "/..%2f..%2fetc%2fpasswd"):
            with self.subTest(path=path):
                status, headers, body = self.get(path)
                self.assertEqual((status, body), (404, b"404 page not found\n"))
                self.assertEqual(headers["Content-Type"], "text/plain; charset=utf-8")
                self.assertEqual(headers["X-Content-Type-Options"], "nosniff")

    # These need the page.

    def test_page_at_the_root(self):
        if self.page is None:
            status, _, body = self.get("/")
            self.assertEqual((status, body), (404, b"404 page not found\n"))
            return
        self.assertEqual(self.page_headers["Content-Type"], "text/html; charset=utf-8")
        self.assertIsNone(self.page_headers.get("Last-Modified"))
        self.assertIn("<html", self.page.lower())
        status, headers, body = self.get("/", method="HEAD")
        self.assertEqual((status, body, headers["Content-Type"]), (200, b"", "text/html; charset=utf-8"))
        self.assertRedirect("/index.html/", "../index.html")

    def test_files_by_type_with_ranges_and_no_dates(self):
        for name in self.assets():
            with self.subTest(name=name):
                status, headers, whole = self.get("/" + name)
                self.assertEqual(status, 200)
                self.assertEqual(headers["Content-Length"], str(len(whole)))
                ext = os.path.splitext(name)[1]
                if ext in TYPES:
                    self.assertEqual(headers["Content-Type"], TYPES[ext])
                self.assertEqual(headers["Accept-Ranges"], "bytes")
                self.assertIsNone(headers.get("Last-Modified"))
                if len(whole) < 20:
                    continue
                status, headers, part = self.get("/" + name, {"Range": "bytes=0-9"})
                self.assertEqual((status, part), (206, whole[:10]))
                self.assertEqual(headers["Content-Range"], f"bytes 0-9/{len(whole)}")
                status, headers, part = self.get("/" + name, {"Range": "bytes=-5"})
                self.assertEqual((status, part), (206, whole[-5:]))
                self.assertEqual(headers["Content-Range"], f"bytes {len(whole) - 5}-{len(whole) - 1}/{len(whole)}")
                status, headers, _ = self.get("/" + name, {"Range": f"bytes={len(whole)}-"})
                self.assertEqual((status, headers["Content-Range"]), (416, f"bytes */{len(whole)}"))
                status, _, again = self.get("/" + name, {"If-Modified-Since": "Fri, 01 Jan 2100 00:00:00 GMT"})
                self.assertEqual((status, again), (200, whole))

    def test_paths_are_cleaned(self):
        name = self.assets()[0]
        _, _, whole = self.get("/" + name)
        directory, base = name.rsplit("/", 1)
        for path in (f"/{directory}//{base}", f"/nowhere/../{name}", f"/./{name}"):
            with self.subTest(path=path):
                self.assertEqual(self.get(path)[::2], (200, whole))

    def test_directories_and_trailing_slashes(self):
        name = self.assets()[0]
        directory, base = name.rsplit("/", 1)
        self.assertRedirect(f"/{directory}", f"{directory}/")
        self.assertRedirect(f"/{name}/", f"../{base}")
        status, headers, body = self.get(f"/{directory}/")
        self.assertEqual(status, 200)
        self.assertEqual(headers["Content-Type"], "text/html; charset=utf-8")
        for listed in self.assets():
            if listed.startswith(directory + "/") and "/" not in listed[len(directory) + 1:]:
                self.assertIn(listed[len(directory) + 1:].encode(), body)


if __name__ == "__main__":
    unittest.main()
