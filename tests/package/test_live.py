"""The Debian package under a real systemd: a Debian 12 root (debootstrap, cached between
runs) booted with systemd-nspawn -b on a private network, the built .deb installed there
as an operator would, configured against the stand-in media server running inside, and
then: one failed start while it is not configured (and no restart), login and uploads
with curl directly and through the shipped nginx site, the files filed into a folder
shared by group and readable by a Jellyfin-like user, the sandbox tried from inside the
running service, the journal, a restart during a batch of tus-js-client uploads, an
upgrade to a second version built here, removal and purge. Also the page's build with
Debian 12's own node.

The test cases run in the order of their names on one container, each on what the ones
before left (booting costs seconds, building the root minutes): a case whose
predecessor failed is skipped. It needs root (systemd-nspawn, debootstrap); without,
it fails and says so, it never passes silently. VANDREL_BUILD_DIR is the build tree to
package."""

import glob
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "blackbox"))
from container import Container, Unavailable, bookworm_root, deb_depends, run  # noqa: E402
from harness import b64, wait_until as poll  # noqa: E402

BUILD = os.environ.get("VANDREL_BUILD_DIR", os.path.join(ROOT, "build"))
# Where the test's files are seen inside the container.
T = "/opt/vandrel-test"
MEDIA = "/srv/media"
USER_DIR = f"{MEDIA}/photos/alice"
STORE = f"{MEDIA}/.vandrel-tus"
PUBLIC = "https://media.example.com"
V1, V2 = "0.1.0", "0.1.1"


def wait_until(cond, timeout, what):
    """Polls cond until it holds; fails naming what did not happen within timeout seconds."""
    if not poll(cond, timeout=timeout):
        raise AssertionError(f"not within {timeout} s: {what}")


def meta(**pairs):
    return ",".join(f"{k} {b64(v)}" for k, v in pairs.items())


class Live(unittest.TestCase):
    ok = set()  # the cases that passed, for the ones after them

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="vandrel-live-")
        os.chmod(cls.work, 0o755)
        cls.log = open(os.path.join(cls.work, "setup.log"), "w")
        cls.box = None
        try:
            cls.prepare()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def prepare(cls):
        started = time.monotonic()
        debs = os.path.join(cls.work, "debs")
        os.mkdir(debs)
        cfg = os.path.join(BUILD, "CPackConfig.cmake")
        for version in (V1, V2):
            out = os.path.join(cls.work, f"cpack-{version}")
            run("cpack", "-G", "DEB", "--config", cfg, "-B", out, "-D", f"CPACK_PACKAGE_VERSION={version}",
                timeout=300)
            deb, = glob.glob(os.path.join(out, "*.deb"))
            shutil.copy(deb, os.path.join(debs, f"vandrel_{version}.deb"))
        cls.deb1 = os.path.join(debs, f"vandrel_{V1}.deb")
        # The certificate for the nginx site, made here: the root has no openssl program.
        certs = os.path.join(cls.work, "certs")
        os.mkdir(certs)
        run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=media.example.com",
            "-keyout", os.path.join(certs, "key.pem"), "-out", os.path.join(certs, "cert.pem"))
        # The page's sources for a build with the container's node (into a copy: it writes).
        web = os.path.join(cls.work, "src")
        src = os.path.join(ROOT, "web")
        shutil.copytree(src, os.path.join(web, "web"), symlinks=True,
                        ignore=lambda d, names: ["dist"] if d == src else [])
        os.mkdir(os.path.join(web, "tests"))
        shutil.copy(os.path.join(ROOT, "tests", "naming_cases.json"), os.path.join(web, "tests"))
        try:
            root = bookworm_root(deb_depends(cls.deb1), cls.log)
        except Unavailable as e:
            raise AssertionError(f"the live package test cannot run here: {e}") from None
        cls.timings = {"root": time.monotonic() - started}
        binds = [(debs, f"{T}/debs", True), (certs, f"{T}/certs", True), (HERE, f"{T}/probe", True),
                 (os.path.join(ROOT, "tools", "standin_jellyfin"), f"{T}/standin", True), (web, f"{T}/src", False)]
        try:
            cls.box = Container(root, binds, os.path.join(cls.work, "console.log"))
        except Unavailable as e:
            raise AssertionError(f"the live package test cannot run here: {e}") from None
        cls.timings["boot"] = time.monotonic() - started - cls.timings["root"]

    @classmethod
    def tearDownClass(cls):
        if cls.box is not None:
            cls.box.stop()
        cls.log.close()
        if os.environ.get("VANDREL_KEEP_LIVE"):
            print(f"left in {cls.work}", file=sys.stderr)
        else:
            shutil.rmtree(cls.work, ignore_errors=True)

    # Cases that later ones do not build on: the page's build, and what the journal and a
    # restart during a batch show (they leave the service as they found it).
    aside = {"test_0_lintian", "test_0_page_builds_with_debian_node", "test_4_journal", "test_4_journal_media_server",
             "test_4_journal_no_time_stamps", "test_4_journal_no_time_stamps_in_tus_events",
             "test_5_restart_during_a_batch_loses_nothing"}

    def setUp(self):
        name = self._testMethodName
        before = sorted(n for n in dir(self) if n.startswith("test_") and n < name and n not in self.aside)
        missing = [n for n in before if n not in Live.ok]
        if missing:
            self.skipTest(f"needs {missing[0]}, which did not pass")

    def tearDown(self):
        outcome = self._outcome
        errors = getattr(outcome, "errors", None) or getattr(outcome.result, "errors", [])
        failures = getattr(outcome.result, "failures", [])
        if not any(t is self for t, _ in list(errors) + list(failures)) and outcome.success:
            Live.ok.add(self._testMethodName)

    # --- helpers ---

    def sh(self, script, **kw):
        return self.box.sh(script, **kw)

    def read(self, inside):
        with open(self.box.path(inside)) as f:
            return f.read()

    def show(self, *props):
        out = self.box.exec("systemctl", "show", "vandrel", *[f"-p{p}" for p in props]).stdout
        return dict(line.split("=", 1) for line in out.splitlines() if "=" in line)

    def cursor(self):
        out = self.box.exec("journalctl", "--show-cursor", "-n", "0", "-q").stdout
        return out.strip().rsplit("cursor: ", 1)[-1]

    def journal(self, cursor, unit="vandrel"):
        """The unit's journal entries after the cursor, as (priority, message)."""
        out = self.box.exec("journalctl", "-u", unit, "-o", "json", "--no-pager", f"--after-cursor={cursor}").stdout
        entries = []
        for line in out.splitlines():
            e = json.loads(line)
            msg = e.get("MESSAGE", "")
            if isinstance(msg, list):
                msg = bytes(msg).decode(errors="replace")
            entries.append((int(e.get("PRIORITY", 6)), msg))
        return entries

    def curl(self, *args, data=None):
        """curl in the container's network; returns (status, headers, body)."""
        with tempfile.NamedTemporaryFile(dir=self.work) as body, tempfile.NamedTemporaryFile(dir=self.work) as head:
            cmd = ["curl", "-sS", "-k", "--resolve", "media.example.com:443:127.0.0.1", "-o", body.name,
                   "-D", head.name, "-w", "%{http_code}", *args]
            if data is not None:
                src = os.path.join(self.work, "body.bin")
                with open(src, "wb") as f:
                    f.write(data)
                cmd += ["--data-binary", f"@{src}"]
            r = run(*self.box.net(*cmd), timeout=60, check=False)
            if r.returncode != 0:
                return 0, {}, r.stdout.encode()
            headers = {}
            with open(head.name, errors="replace") as f:
                for line in f.read().splitlines():
                    if ":" in line:
                        k, v = line.split(":", 1)
                        k = k.strip().lower()
                        # Every Set-Cookie, one a line; the other fields' last value.
                        headers[k] = headers[k] + "\n" + v.strip() if k == "set-cookie" and k in headers else v.strip()
            with open(body.name, "rb") as f:
                return int(r.stdout.strip()[-3:]), headers, f.read()

    def login(self, base="http://127.0.0.1:8080"):
        status, headers, body = self.curl("-X", "POST", "-H", "Content-Type: application/json", f"{base}/api/login",
                                          data=json.dumps({"username": "alice", "password": "secret"}).encode())
        self.assertEqual(status, 200, body)
        # What a browser sends back: every cookie the login set (the session's and the device's).
        return "; ".join(c.split(";", 1)[0] for c in headers["set-cookie"].split("\n"))

    def create(self, cookie, data, base, **metadata):
        status, headers, body = self.curl("-X", "POST", "-H", f"Cookie: {cookie}", "-H", "Tus-Resumable: 1.0.0",
                                          "-H", f"Upload-Length: {len(data)}", "-H",
                                          f"Upload-Metadata: {meta(**metadata)}", f"{base}/tus/")
        self.assertEqual(status, 201, body)
        self.assertTrue(headers["location"].startswith(f"{PUBLIC}/tus/"), headers["location"])
        return base + headers["location"][len(PUBLIC):]

    def patch(self, cookie, url, data, offset=0):
        return self.curl("-X", "PATCH", "-H", f"Cookie: {cookie}", "-H", "Tus-Resumable: 1.0.0", "-H",
                         f"Upload-Offset: {offset}", "-H", "Content-Type: application/offset+octet-stream", url,
                         data=data)

    def upload(self, cookie, data, base, **metadata):
        url = self.create(cookie, data, base, **metadata)
        status, _, body = self.patch(cookie, url, data)
        self.assertEqual(status, 204, body)
        return url

    def filed(self, rel, data):
        """Waits for the filed file (a bounded wait on the file); returns its path."""
        path = self.box.path(f"{USER_DIR}/{rel}")
        wait_until(lambda: os.path.exists(path), timeout=20, what=f"{rel} filed")
        with open(path, "rb") as f:
            self.assertEqual(f.read(), data)
        return path

    def wait_state(self, *states, timeout=30):
        """Waits for the unit's ActiveState to be one of these (polled, bounded)."""
        seen = {}

        def reached():
            seen.update(self.show("ActiveState", "SubState", "Result", "NRestarts", "MainPID"))
            return seen["ActiveState"] in states
        wait_until(reached, timeout=timeout, what=f"vandrel.service {states}, last {seen}")
        return dict(seen)

    # --- the cases, in order ---

    def test_1_install_unconfigured_fails_once(self):
        out = self.sh(f"dpkg -i {T}/debs/vandrel_{V1}.deb").stdout
        self.assertIn("systemctl enable --now vandrel", out)
        self.assertEqual(self.sh("stat -c %U:%G:%a /etc/vandrel/session-key.env").stdout.strip(), "root:vandrel:640")
        self.assertEqual(self.show("UnitFileState")["UnitFileState"], "disabled")
        cursor = self.cursor()
        # The start job itself succeeds (Type=simple: once the process is forked); then the
        # check in it refuses.
        self.box.exec("systemctl", "start", "vandrel", check=False)
        state = self.wait_state("failed", "inactive")
        # Failed for good: no restart scheduled (that would be activating/auto-restart).
        self.assertEqual((state["ActiveState"], state["SubState"], state["Result"], state["NRestarts"]),
                         ("failed", "failed", "exit-code", "0"))
        errors = [m for p, m in self.journal(cursor) if p <= 3 and m.startswith("vandrel:")]
        self.assertEqual(len(errors), 1, self.journal(cursor))
        self.assertIn("JELLYFIN_URL is not set: set it in /etc/vandrel/vandrel.env", errors[0])

    def test_2_configured_serves_through_nginx(self):
        box = self.box
        # The stand-in media server, inside the container, as a unit of its own.
        with open(box.path("/etc/systemd/system/standin.service"), "w") as f:
            f.write(f"[Service]\nDynamicUser=yes\nExecStart=python3 {T}/standin/standin_jellyfin.py --bind 127.0.0.1 "
                    "--port 8096 --quiet --users alice:secret:admin\n")
        # A library shared by group: vandrel and a Jellyfin-like user in "media", folders
        # 2775, files 0640 (so only the group can read them besides their owner).
        self.sh(f"""
            groupadd --system media
            useradd --system --no-create-home --shell /usr/sbin/nologin jellyfin
            usermod -a -G media vandrel; usermod -a -G media jellyfin
            install -d -o vandrel -g media -m 2775 {MEDIA} {MEDIA}/photos {USER_DIR}
            install -d -m 0700 /home/someone && echo secret > /home/someone/file
            for d in /etc /opt /srv /var/lib /run; do install -d -m 1777 $d/open-to-all; done
            mkdir -p /etc/systemd/system/vandrel.service.d
            cat > /etc/systemd/system/vandrel.service.d/group.conf <<'EOF'
[Service]
SupplementaryGroups=media
EOF
            cat > /etc/systemd/system/vandrel.service.d/probe.conf <<'EOF'
# The test's probe, started by systemd inside the unit's own sandbox.
[Service]
ExecStartPost=-/bin/sh -c 'python3 {T}/probe/sandbox_probe.py {MEDIA} {STORE} > {MEDIA}/.probe-post.json'
EOF
            echo '  alice: photos/alice' >> /etc/vandrel/user-map.yaml
            cat >> /etc/vandrel/vandrel.env <<'EOF'
JELLYFIN_URL=http://127.0.0.1:8096
VANDREL_BIND=127.0.0.1:8080
VANDREL_PUBLIC_URL={PUBLIC}
VANDREL_DIR_MODE=2775
VANDREL_FILE_MODE=0640
EOF
            sed -e 's#/etc/letsencrypt/live/media.example.com/fullchain.pem#{T}/certs/cert.pem#' \\
                -e 's#/etc/letsencrypt/live/media.example.com/privkey.pem#{T}/certs/key.pem#' \\
                /usr/share/doc/vandrel/examples/vandrel.conf > /etc/nginx/sites-enabled/vandrel
            nginx -t 2>&1
            systemctl reload nginx
            systemctl daemon-reload
            systemctl start standin
        """)
        cursor = Live.boot_cursor = self.cursor()
        self.box.exec("systemctl", "enable", "--now", "vandrel")
        self.wait_state("active")
        wait_until(lambda: any("listening" in m for _, m in self.journal(cursor)), timeout=20, what="listening")
        wait_until(lambda: self.curl("http://127.0.0.1:8096/_standin/requests")[0] == 200, timeout=20,
                   what="the stand-in")

        direct, proxied = "http://127.0.0.1:8080", PUBLIC
        cookie = self.login(direct)
        first = os.urandom(300_000)
        self.upload(cookie, first, direct, desc="Straight in", date="2024-05-01", filename="p.JPG")
        path = self.filed("2024.05.01.Straight_in.jpg", first)

        # A photo dated "auto", as the page sends it: ExifTool, which the server runs in a
        # process of its own, reads its day inside the unit's sandbox.
        with open(os.path.join(ROOT, "tests", "fixtures", "capture", "iphone.jpg"), "rb") as f:
            photo = f.read()
        url = self.upload(cookie, photo, direct, desc="Camera", date="auto", fallbackdate="2020-01-01",
                          filename="IMG_1.JPG")
        self.filed("2016.09.28.Camera.jpg", photo)
        status, _, body = self.curl("-H", f"Cookie: {cookie}", f"{direct}/api/upload?id={url.rsplit('/', 1)[1]}")
        self.assertEqual((status, json.loads(body).get("dateSource")), (200, "file"), body)

        cookie = self.login(proxied)
        second = os.urandom(9 * 1024 * 1024)  # more than the page's chunk, in one PATCH
        self.upload(cookie, second, proxied, desc="Through nginx", date="2024-05-02", filename="q.png",
                    subdir="Holidays")
        path2 = self.filed("Holidays/2024.05.02.Through_nginx.png", second)

        # Filed as the shared set-up asks: group media, the set-group-ID folder, mode
        # 0640; the Jellyfin-like user reads it through the group.
        for p in (path, path2):
            rel = p[len(self.box.path("")):]
            self.assertEqual(self.sh(f"stat -c %U:%G:%a {rel}").stdout.strip(), "vandrel:media:640")
            r = self.box.exec("setpriv", "--reuid=jellyfin", "--regid=jellyfin", "--init-groups", "sha256sum", rel)
            self.assertEqual(r.stdout.split()[0], hashlib.sha256(first if p == path else second).hexdigest())
        self.assertEqual(self.sh(f"stat -c %G:%a {USER_DIR}/Holidays").stdout.strip(), "media:2775")

        # The library through nginx: a listing (openat2 beneath the user's folder).
        status, _, body = self.curl("-H", f"Cookie: {cookie}", f"{proxied}/api/list?path=Holidays")
        self.assertEqual(status, 200, body)
        self.assertIn(b"2024.05.02.Through_nginx.png", body)
        status, _, body = self.curl("-H", f"Cookie: {cookie}", f"{direct}/api/upload?id=nothing")
        self.assertEqual(status, 404, body)

        # What the public site keeps to itself; loopback still has it.
        for path_ in ["/metrics", "/debug/env", "/debug/write-test"]:
            status, _, _ = self.curl(f"{proxied}{path_}")
            self.assertIn(status, (403, 404), path_)
        status, _, body = self.curl(f"{direct}/metrics")
        self.assertEqual(status, 200)
        self.assertIn(b'vandrel_filings_total{outcome="filed"} 3', body)

        # systemctl status is clean: active, and nothing at warning or worse since the start.
        r = self.box.exec("systemctl", "status", "vandrel", "--no-pager", check=False)
        self.assertEqual(r.returncode, 0, r.stdout)
        self.assertEqual([m for p, m in self.journal(cursor) if p <= 4], [])

    def test_3_sandbox_from_inside(self):
        main_pid = self.show("MainPID")["MainPID"]
        self.assertNotEqual(main_pid, "0")
        status = dict(line.split(":\t", 1) for line in self.sh(f"cat /proc/{main_pid}/status").stdout.splitlines()
                      if ":\t" in line)
        self.assertEqual(self.sh(f"readlink /proc/{main_pid}/exe").stdout.strip(), "/usr/sbin/vandrel")
        for k, v in {"NoNewPrivs": "1", "Seccomp": "2", "CapEff": "0" * 16, "CapPrm": "0" * 16,
                     "CapBnd": "0" * 16, "CapAmb": "0" * 16}.items():
            self.assertEqual(status[k].strip(), v, k)
        uid, gid = status["Uid"].split()[0], status["Gid"].split()[0]
        groups = ",".join(status["Groups"].split())

        # 1. Entered into the running server's mount namespace, as its user and groups,
        #    without capabilities: what the file system lets it do.
        inside = self.box.exec("nsenter", "-t", main_pid, "-m", "--", "setpriv", f"--reuid={uid}", f"--regid={gid}",
                               f"--groups={groups}", "--inh-caps=-all", "--bounding-set=-all", "--no-new-privs",
                               "python3", f"{T}/probe/sandbox_probe.py", MEDIA, STORE)
        entered = json.loads(inside.stdout)
        # 2. The probe systemd started in the unit itself (ExecStartPost=): the process's
        #    whole sandbox, the system-call filter and the address families too.
        with open(self.box.path(f"{MEDIA}/.probe-post.json")) as f:
            post = json.load(f)
        self.assertEqual(post["status Seccomp_filters"], status["Seccomp_filters"].strip())
        self.assertEqual(post["status CapBnd"], status["CapBnd"].strip())

        allowed = ["write media root", "write upload store", "set-group-ID folder in media root",
                   "openat2 beneath media root", "socket AF_INET stream", "socket AF_UNIX"]
        # Folders writable for everyone outside the sandbox (made so by the test), so that
        # only the sandbox refuses them: read-only for the service.
        refused = {f"write {d}/open-to-all": "EROFS" for d in ["/etc", "/opt", "/srv", "/var/lib", "/run"]}
        refused.update({"write /var/tmp": "ok",  # private to the unit (PrivateTmp=)
                        "list /home": "EACCES", "list /root": "EACCES"})
        for name, probe in [("entered", entered), ("ExecStartPost", post)]:
            with self.subTest(probe=name):
                for k in allowed:
                    self.assertEqual(probe[k], "ok", (k, probe))
                for k, want in refused.items():
                    self.assertEqual(probe[k], want, (k, probe))
                self.assertNotEqual(probe["write /dev/shm"], "ok", probe)
        for k in ["socket AF_INET raw", "socket AF_PACKET", "socket AF_NETLINK"]:
            self.assertIn(post[k], ("EAFNOSUPPORT", "EPERM", "EACCES"), k)
        self.assertEqual(post["socket AF_PACKET"], "EAFNOSUPPORT")
        self.assertEqual(post["socket AF_NETLINK"], "EAFNOSUPPORT")

    def test_4_journal(self):
        cursor = self.cursor()
        cookie = self.login()
        # A filing that fails: a file where the upload's folder would be.
        self.sh(f"install -o vandrel -g media -m 0640 /dev/null {USER_DIR}/blocker")
        data = os.urandom(1000)
        url = self.upload(cookie, data, "http://127.0.0.1:8080", desc="Blocked", date="2024-05-03",
                          filename="b.txt", subdir="blocker")
        upload_id = url.rsplit("/", 1)[1]

        def outcome():
            s, _, b = self.curl("-H", f"Cookie: {cookie}", f"http://127.0.0.1:8080/api/upload?id={upload_id}")
            return s == 200 and json.loads(b)["state"] != "pending" and json.loads(b)
        wait_until(outcome, timeout=20, what="the blocked upload's outcome")
        self.assertEqual(outcome()["state"], "not filed")
        wait_until(lambda: any("not filed" in m for p, m in self.journal(cursor) if p <= 4), timeout=10,
                   what="the journal's line for the blocked upload")

        entries = self.journal(cursor)
        warnings = [m for p, m in entries if p == 4]
        self.assertTrue(any("not filed" in m and "a file or folder in the way" in m for m in warnings), entries)
        self.assertIn((6, "Vandrel listening on 127.0.0.1:8080"), self.journal(self.boot_cursor))
        # journalctl -p warning shows the operator's lines, and not the rest. (Without the
        # cursor: journalctl 252 shows nothing for -p together with --after-cursor.)
        shown = self.box.exec("journalctl", "-u", "vandrel", "-p", "warning", "-o", "cat").stdout
        self.assertIn(f"upload {upload_id} of alice not filed", shown)
        self.assertNotIn("listening", shown)
        self.sh(f"rm {USER_DIR}/blocker")

    def stamped(self):
        """The lines the service wrote since it started that carry a time stamp of their own."""
        entries = self.journal(self.boot_cursor)
        self.assertTrue(any("listening" in m for _, m in entries), entries)
        return [m for _, m in entries if re.search(r"\b\d{4}[/-]\d\d[/-]\d\d[ T]\d\d:\d\d:\d\d", m)]

    def test_4_journal_no_time_stamps(self):
        # Every line since the start, requests, uploads and the engine's event lines among
        # them: none carries a time stamp of its own, as journald keeps one.
        self.assertEqual(self.stamped(), [])

    def test_4_journal_media_server(self):
        cursor = self.cursor()
        # A media server that is away: logins fail (many of them: few lines, not one each).
        self.box.exec("systemctl", "stop", "standin")
        try:
            for _ in range(30):
                s, _, _ = self.curl("-X", "POST", "-H", "Content-Type: application/json",
                                    "http://127.0.0.1:8080/api/login",
                                    data=json.dumps({"username": "alice", "password": "secret"}).encode())
                self.assertEqual(s, 502)
        finally:
            self.box.exec("systemctl", "start", "standin")
            wait_until(lambda: self.curl("http://127.0.0.1:8096/_standin/requests")[0] == 200, timeout=20,
                       what="the stand-in back")

        entries = self.journal(cursor)
        media = [m for p, m in entries if p <= 4 and ("media server" in m.lower() or "jellyfin" in m.lower())]
        self.assertGreaterEqual(len(media), 1, entries)
        self.assertLessEqual(len(media), 10, media)

    def test_5_restart_during_a_batch_loses_nothing(self):
        cookie = self.login()
        node = shutil.which("node")
        script = os.path.join(ROOT, "tests", "e2e", "lib", "upload_batch.js")
        if node is None or not os.path.isdir(os.path.join(ROOT, "tests", "e2e", "node_modules", "tus-js-client")):
            self.fail("needs node and tests/e2e/node_modules (tests/e2e/install.sh)")
        count, size = 24, 512 * 1024
        before = self.show("MainPID")["MainPID"]
        err = open(os.path.join(self.work, "batch.err"), "w")
        self.addCleanup(err.close)
        # Through the shipped nginx site, whose 423 to a HEAD while the server is away makes
        # the client wait instead of starting over.
        proc = subprocess.Popen(self.box.net(node, script, f"{PUBLIC}/tus/", cookie, str(count), str(size),
                                             os.path.join(self.work, "certs", "cert.pem")),
                                stdout=subprocess.PIPE, stderr=err, text=True)
        done = []
        restarted = False
        for line in proc.stdout:
            done.append(json.loads(line))
            # The restart comes once some uploads are filed and others are on their way.
            if len(done) == 4 and not restarted:
                self.box.exec("systemctl", "restart", "vandrel")
                restarted = True
        proc.wait(120)
        proc.stdout.close()
        self.assertTrue(restarted)
        self.assertNotEqual(self.show("MainPID")["MainPID"], before)
        errors = [d for d in done if "error" in d]
        with open(os.path.join(self.work, "batch.err")) as f:
            self.assertEqual(errors, [], f.read())
        self.assertEqual(len(done), count)
        # The uploads on their way when the server stopped went on from where they were.
        self.assertTrue(any(d["resumed"] for d in done), done)
        # Every acknowledged upload filed exactly once, with its bytes.
        for d in done:
            upload_id = d["url"].rsplit("/", 1)[1]

            def outcome():
                s, _, b = self.curl("-H", f"Cookie: {cookie}", f"http://127.0.0.1:8080/api/upload?id={upload_id}")
                return s == 200 and json.loads(b)["state"] != "pending" and json.loads(b)
            wait_until(outcome, timeout=30, what=f"{d['name']} filed")
            self.assertEqual(outcome()["state"], "filed", d)
        names = sorted(os.listdir(self.box.path(USER_DIR)))
        for d in done:
            copies = [n for n in names if n.startswith(f"2024.06.01.{d['name']}.") or
                      n.startswith(f"2024.06.01.{d['name']}_")]
            self.assertEqual(len(copies), 1, (d["name"], copies))
            with open(self.box.path(f"{USER_DIR}/{copies[0]}"), "rb") as f:
                self.assertEqual(hashlib.sha256(f.read()).hexdigest(), d["sha256"])

    def test_6_upgrade_keeps_settings_and_uploads(self):
        base = "http://127.0.0.1:8080"
        cookie = self.login()
        env_before = self.read("/etc/vandrel/vandrel.env")
        key_before = self.read("/etc/vandrel/session-key.env")
        map_before = self.read("/etc/vandrel/user-map.yaml")
        pid_before = self.show("MainPID")["MainPID"]
        # An upload half sent when the upgrade comes.
        data = os.urandom(600_000)
        url = self.create(cookie, data, base, desc="Across the upgrade", date="2024-05-04", filename="u.bin")
        status, headers, _ = self.patch(cookie, url, data[:250_000])
        self.assertEqual((status, headers.get("upload-offset")), (204, "250000"))

        # As an unattended upgrade does it: apt-get -y, no terminal, nothing to answer.
        r = self.sh(f"DEBIAN_FRONTEND=noninteractive apt-get install -y -q {T}/debs/vandrel_{V2}.deb </dev/null",
                    timeout=180)
        self.assertNotIn("conffile", r.stdout.lower())
        self.assertEqual(self.sh("dpkg-query -W -f='${Status} ${Version}' vandrel").stdout,
                         f"install ok installed {V2}")
        state = self.wait_state("active")
        self.assertNotEqual(state["MainPID"], pid_before)  # restarted with the new package's binary
        self.assertEqual(self.read("/etc/vandrel/vandrel.env"), env_before)
        self.assertEqual(self.read("/etc/vandrel/session-key.env"), key_before)
        self.assertEqual(self.read("/etc/vandrel/user-map.yaml"), map_before)
        self.assertEqual(self.show("UnitFileState")["UnitFileState"], "enabled")

        # The same session, and the upload resumes where it was.
        wait_until(lambda: self.curl("-H", f"Cookie: {cookie}", f"{base}/api/whoami")[0] == 200, timeout=20,
                   what="the session after the upgrade")
        status, headers, _ = self.curl("-I", "-H", f"Cookie: {cookie}", "-H", "Tus-Resumable: 1.0.0", url)
        self.assertEqual((status, headers.get("upload-offset")), (200, "250000"))
        status, _, body = self.patch(cookie, url, data[250_000:], offset=250_000)
        self.assertEqual(status, 204, body)
        self.filed("2024.05.04.Across_the_upgrade.bin", data)

    def test_7_remove_and_purge_leave_nothing_dangling(self):
        def dangling():
            return self.sh("find /etc/systemd /lib/systemd -xtype l -print").stdout.split()

        self.sh("dpkg -r vandrel")
        self.assertEqual(self.show("ActiveState")["ActiveState"], "inactive")
        self.assertEqual(dangling(), [])
        self.assertEqual(self.sh("find /etc/systemd -name 'vandrel*' ! -path '*/vandrel.service.d*'").stdout, "")
        self.assertEqual(self.sh("ls /etc/vandrel").stdout.split(), ["session-key.env", "user-map.yaml",
                                                                     "vandrel.env"])
        self.sh("rm -r /etc/systemd/system/vandrel.service.d")  # the test's own drop-ins
        self.sh("dpkg -P vandrel")
        self.assertEqual(dangling(), [])
        self.assertFalse(os.path.exists(self.box.path("/etc/vandrel")))
        self.assertEqual(self.sh("ls /var/lib/systemd/deb-systemd-helper-enabled 2>/dev/null | grep vandrel || true"
                                 ).stdout, "")

    def test_0_lintian(self):
        if shutil.which("lintian") is None:
            self.fail("lintian is missing (scripts/install-deps installs it)")
        r = run("lintian", "--tag-display-limit", "0", self.deb1, check=False, timeout=300)
        # Errors and warnings; information (I:) and the note about running as root are not.
        found = [line for line in r.stdout.splitlines() if re.match(r"[EW]: ", line)]
        self.assertEqual(found, [], r.stdout)
        self.assertIn(r.returncode, (0,), r.stdout)

    def test_0_page_builds_with_debian_node(self):
        version = self.box.exec("node", "--version").stdout.strip()
        self.assertTrue(version.startswith("v18."), version)
        out = self.box.exec("sh", "-ec", f"cd {T}/src/web && node node_modules/vite/bin/vite.js build --outDir "
                            "/tmp/page && ls /tmp/page /tmp/page/assets && node --test test/", timeout=180).stdout
        self.assertIn("index.html", out)
        self.assertRegex(out, r"index-[\w-]+\.js")
        self.assertRegex(out, r"# fail 0")


if __name__ == "__main__":
    unittest.main()
