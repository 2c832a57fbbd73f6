"""The log as systemd's journal takes it: with JOURNAL_STREAM naming standard error, every line
carries its priority (sd-daemon's "<N>") and no time stamp of its own; an upload that is not
filed and a refused start each write one line for the operator, rate-limited per kind."""

import os
import re
import subprocess
import tempfile
import unittest

from harness import BINARY, Server, Standin, TusClient, wait_until

LINE = re.compile(r"^<([0-7])>(.*)$")


class JournalServer(Server):
    """A server whose JOURNAL_STREAM names the file its standard error goes to."""

    def start(self, wait=True, logged=0):
        open(self.stderr_path, "ab").close()
        st = os.stat(self.stderr_path)
        self.env["JOURNAL_STREAM"] = f"{st.st_dev}:{st.st_ino}"
        super().start(wait, logged)


class Journal(unittest.TestCase):
    def test_lines_carry_their_priority_and_no_time_stamp(self):
        standin = Standin()
        self.addCleanup(standin.stop)
        server = JournalServer(jellyfin_url=standin.url, user_map="map:\n  alice: photos/alice\n  Bob: ../x\n")
        self.addCleanup(server.stop)
        tus = TusClient(server, server.login())
        # A file in the way of the folder: the upload cannot be filed.
        os.makedirs(os.path.join(server.media, "photos", "alice"))
        with open(os.path.join(server.media, "photos", "alice", "blocked"), "w") as f:
            f.write("x")
        for i in range(15):
            uid = tus.new(1, desc=f"Blocked {i}", filename="b.bin", subdir="blocked")
            self.assertEqual(tus.patch(uid, 0, b"b")[0], 204)
        self.assertTrue(wait_until(lambda: server.stderr().count("not filed") >= 10))
        lines = server.stderr().splitlines()
        parsed = [LINE.match(l) for l in lines]
        self.assertTrue(all(parsed), [l for l, m in zip(lines, parsed) if not m])
        self.assertFalse(any(re.match(r"\d{4}/\d\d/\d\d ", m.group(2)) for m in parsed))
        self.assertIn(("6", f"Vandrel listening on {server.addr}"), [(m.group(1), m.group(2)) for m in parsed])
        warnings = [m.group(2) for m in parsed if m.group(1) == "4" and "not filed" in m.group(2)]
        # At most ten of a kind a minute: the other five wait for the next minute's count.
        self.assertEqual(len(warnings), 10, warnings)
        self.assertIn("a file or folder in the way", warnings[0])
        self.assertIn("check that the service's user may write to the user's folder", warnings[0])

    def test_a_refused_start_is_an_error_in_the_journal_only(self):
        with tempfile.TemporaryDirectory() as d:
            for names_stderr, want in ((True, r"^<3>.*VANDREL_BODY_TIMEOUT"),
                                       (False, r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d .*VANDREL_BODY_TIMEOUT")):
                with self.subTest(names_stderr=names_stderr):
                    err = os.path.join(d, f"stderr-{names_stderr}")
                    with open(err, "wb") as f:
                        st = os.fstat(f.fileno())
                        stream = f"{st.st_dev}:{st.st_ino}" if names_stderr else "0:0"
                        r = subprocess.run([BINARY], env={"PATH": "/usr/bin:/bin", "VANDREL_BODY_TIMEOUT": "soon",
                                                          "JOURNAL_STREAM": stream},
                                           stdout=subprocess.DEVNULL, stderr=f, timeout=30)
                    self.assertEqual(r.returncode, 1)
                    with open(err) as f:
                        self.assertRegex(f.read(), want)

if __name__ == "__main__":
    unittest.main()
