"""The Debian package, installed into this machine as an operator would: dpkg -i, the
files where the package says, the session key, the unit checked by systemd-analyze,
the installed server started as its unit would start it (with the installed
environment file, edited), a login and an upload; then dpkg -r keeps the configuration
and the key, and dpkg -P removes them.

Needs root and dpkg (CI runs as root); VANDREL_BUILD_DIR is the build tree to package.
Whatever a run leaves (an aborted one included), the next one purges first."""

import errno
import grp
import http.client
import json
import os
import pwd
import re
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "blackbox"))
from harness import Standin, b64, free_port, wait_for_port  # noqa: E402

try:
    import seccomp
except ImportError:
    # Debian's python3-seccomp, for a python of another origin but the same version.
    sys.path.append("/usr/lib/python3/dist-packages")
    try:
        import seccomp
    except ImportError:
        seccomp = None

BUILD = os.environ.get("VANDREL_BUILD_DIR", os.path.join(ROOT, "build"))
PKG = "vandrel"
UNIT = "/lib/systemd/system/vandrel.service"
ENV_FILE = "/etc/vandrel/vandrel.env"
SHARE = "/usr/share/vandrel"
MAP_FILE = "/etc/vandrel/user-map.yaml"
KEY_FILE = "/etc/vandrel/session-key.env"
# The exposure score systemd-analyze gives the unit (also in the README); a change
# that loosens the sandbox fails here.
EXPOSURE_MAX = 1.4


def run(*cmd, check=True, **kw):
    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **kw)
    if check and r.returncode != 0:
        raise AssertionError(f"{' '.join(cmd)} exited {r.returncode}:\n{r.stdout}")
    return r


def dpkg(*args):
    """dpkg with its arguments; waits (a minute at most) while apt or dpkg elsewhere holds the lock."""
    deadline = time.monotonic() + 60
    while True:
        r = run("dpkg", *args, check=False)
        if r.returncode == 0 or "lock" not in r.stdout or time.monotonic() > deadline:
            break
        time.sleep(1)
    if r.returncode != 0:
        raise AssertionError(f"dpkg {' '.join(args)} exited {r.returncode}:\n{r.stdout}")
    return r


def installed():
    r = run("dpkg-query", "-W", "-f=${Status}", PKG, check=False)
    return r.returncode == 0 and r.stdout.strip() != "" and not r.stdout.endswith("not-installed")


def purge():
    if installed():
        dpkg("--purge", PKG)


def read_env_file(path):
    """KEY=VALUE lines as systemd reads an EnvironmentFile= (comments, blank lines, quotes)."""
    env = {}
    with open(path) as f:
        for line in f:
            line = line.strip()
            if not line or line[0] in "#;":
                continue
            k, _, v = line.partition("=")
            v = v.strip()
            if len(v) >= 2 and v[0] == v[-1] and v[0] in "'\"":
                v = v[1:-1]
            env[k.strip()] = v
    return env


def unit_values(path):
    """The [Service] section's settings, each a list of its values in order."""
    values, section = {}, None
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line.startswith("["):
                section = line
            elif section == "[Service]" and line and not line.startswith("#") and "=" in line:
                k, _, v = line.partition("=")
                values.setdefault(k, []).append(v)
    return values


def syscall_group(name, cache={}):
    """The system calls of one of systemd's groups (@system-service, ...) or a single call."""
    if not name.startswith("@"):
        return {name}
    if name not in cache:
        calls = set()
        for line in run("systemd-analyze", "syscall-filter", name).stdout.splitlines()[1:]:
            line = line.strip()
            if line and not line.startswith("#"):
                calls |= syscall_group(line)
        cache[name] = calls
    return cache[name]


def unit_syscall_filter(unit):
    """A function for preexec_fn that loads the unit's SystemCallFilter= as systemd would
    (an allow list, then the calls taken away, the others failing with its
    SystemCallErrorNumber=), on top of NoNewPrivileges."""
    allowed = set()
    for line in unit["SystemCallFilter"]:
        deny = line.startswith("~")
        calls = set().union(*(syscall_group(n) for n in line.lstrip("~").split()))
        allowed = allowed - calls if deny else allowed | calls
    action = seccomp.ERRNO(getattr(errno, unit["SystemCallErrorNumber"][0]))
    f = seccomp.SyscallFilter(defaction=action)
    for call in sorted(allowed):
        try:
            f.add_rule(seccomp.ALLOW, call)
        except (RuntimeError, ValueError):
            pass  # not a call of this architecture
    return f.load


@unittest.skipUnless(os.geteuid() == 0 and shutil.which("dpkg") and shutil.which("cpack"),
                     "needs root, dpkg and cpack")
class DebianPackage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        purge()
        cls.tmp = tempfile.mkdtemp(prefix="vandrel-package-")
        os.chmod(cls.tmp, 0o755)
        run("cpack", "-G", "DEB", "--config", os.path.join(BUILD, "CPackConfig.cmake"), "-B", cls.tmp)
        debs = [f for f in os.listdir(cls.tmp) if f.endswith(".deb")]
        assert len(debs) == 1, debs
        cls.deb = os.path.join(cls.tmp, debs[0])

    @classmethod
    def tearDownClass(cls):
        purge()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_install_run_remove_purge(self):
        out = dpkg("-i", self.deb).stdout
        self.assertIn("systemctl enable --now vandrel", out)

        # The files are where the package says.
        listed = set(run("dpkg-query", "-L", PKG).stdout.split())
        for path in ["/usr/sbin/vandrel", UNIT, "/usr/lib/vandrel/check-config", f"{SHARE}/defaults.env",
                     f"{SHARE}/vandrel.env", f"{SHARE}/user-map.yaml", "/usr/share/man/man8/vandrel.8.gz",
                     "/usr/share/doc/vandrel/copyright", "/usr/share/doc/vandrel/changelog.gz",
                     "/usr/share/doc/vandrel/examples/vandrel.conf", "/usr/share/doc/vandrel/examples/Caddyfile"]:
            self.assertIn(path, listed)
            self.assertTrue(os.path.isfile(path), path)
        for path in listed:
            self.assertTrue(os.path.lexists(path), path)
        self.assertTrue(os.access("/usr/sbin/vandrel", os.X_OK))
        # No conffiles: the settings in /etc are made by postinst from the templates, once,
        # and are the operator's from then on, so that no upgrade asks about them.
        conffiles = run("dpkg-query", "-W", "-f=${Conffiles}", PKG).stdout.split()
        self.assertEqual([c for c in conffiles if c.startswith("/")], [])
        for made, template in [(ENV_FILE, f"{SHARE}/vandrel.env"), (MAP_FILE, f"{SHARE}/user-map.yaml")]:
            self.assertNotIn(made, listed)
            with open(made) as f, open(template) as g:
                self.assertEqual(f.read(), g.read(), made)
        depends = run("dpkg-query", "-W", "-f=${Depends}", PKG).stdout
        for lib in ["libc6", "libssl3", "libcurl4", "libfyaml0", "libboost-json1.81.0", "libfmt9"]:
            self.assertIn(lib, depends)

        # A system user of its own, and a session key only it (and root) can read.
        user = pwd.getpwnam("vandrel")
        self.assertLess(user.pw_uid, 1000)
        self.assertEqual(user.pw_shell, "/usr/sbin/nologin")
        key_stat = os.stat(KEY_FILE)
        self.assertEqual(stat.S_IMODE(key_stat.st_mode), 0o640)
        self.assertEqual((key_stat.st_uid, key_stat.st_gid), (0, grp.getgrnam("vandrel").gr_gid))
        key = read_env_file(KEY_FILE)
        self.assertRegex(key["VANDREL_SESSION_KEY"], r"^[0-9a-f]{64}$")
        # Installing again keeps the key (and would keep an edited one as well).
        dpkg("-i", self.deb)
        self.assertEqual(read_env_file(KEY_FILE), key)

        self.check_unit()

        # Not configured yet: the unit's start check refuses, in words.
        unit = unit_values(UNIT)
        env = {}
        for f in unit["EnvironmentFile"]:
            f = f.lstrip("-")
            if os.path.exists(f):
                env.update(read_env_file(f))
        pre = subprocess.run(unit["ExecStart"][0].split()[:1], env=env, user="vandrel", group="vandrel",
                             extra_groups=[], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.assertEqual(pre.returncode, 78, pre.stdout)
        self.assertIn("JELLYFIN_URL is not set", pre.stdout)

        self.run_installed(unit)

        # Remove: the program goes, the configuration (as edited) and the key stay.
        with open(ENV_FILE) as f:
            edited_env = f.read()
        dpkg("-r", PKG)
        self.assertIn("config-files", run("dpkg-query", "-W", "-f=${Status}", PKG).stdout)
        for path in ["/usr/sbin/vandrel", UNIT, "/usr/lib/vandrel/check-config"]:
            self.assertFalse(os.path.exists(path), path)
        with open(ENV_FILE) as f:
            self.assertEqual(f.read(), edited_env)
        self.assertTrue(os.path.isfile(MAP_FILE))
        self.assertEqual(read_env_file(KEY_FILE), key)

        # Purge: nothing of it stays in /etc.
        dpkg("-P", PKG)
        self.assertFalse(installed())
        self.assertFalse(os.path.exists("/etc/vandrel"))

    def check_unit(self):
        verify = run("systemd-analyze", "verify", UNIT, check=False)
        self.assertEqual((verify.returncode, verify.stdout.strip()), (0, ""))
        security = run("systemd-analyze", "security", "--offline=true", UNIT, check=False)
        m = re.search(r"Overall exposure level for vandrel\.service: ([0-9.]+)", security.stdout)
        self.assertIsNotNone(m, security.stdout)
        self.assertLessEqual(float(m.group(1)), EXPOSURE_MAX, security.stdout)
        values = unit_values(UNIT)
        for k, v in {"User": ["vandrel"], "ProtectSystem": ["strict"], "NoNewPrivileges": ["yes"],
                     "CapabilityBoundingSet": [""], "PrivateTmp": ["yes"], "ProtectHome": ["yes"],
                     "RestrictAddressFamilies": ["AF_INET AF_INET6 AF_UNIX"], "Restart": ["on-failure"]}.items():
            self.assertEqual(values.get(k), v, k)
        self.assertIn("@system-service", values["SystemCallFilter"])
        self.assertGreaterEqual(int(values["LimitNOFILE"][0]), 65536)

    def run_installed(self, unit):
        """Configures the installed files for temporary folders and the stand-in, then runs
        the unit's commands as its user with its environment files."""
        work = tempfile.mkdtemp(prefix="vandrel-installed-")
        os.chmod(work, 0o755)
        standin = Standin()
        proc = None
        try:
            media = os.path.join(work, "media")
            os.makedirs(os.path.join(media, "photos", "alice"))
            user = pwd.getpwnam("vandrel")
            for d in [media, os.path.join(media, "photos"), os.path.join(media, "photos", "alice")]:
                os.chown(d, user.pw_uid, user.pw_gid)
            port = free_port()
            with open(ENV_FILE) as f:
                text = f.read()
            for k, v in {"JELLYFIN_URL": standin.url, "VANDREL_MEDIA_ROOT": media,
                         "VANDREL_BIND": f"127.0.0.1:{port}", "VANDREL_COOKIE_INSECURE": "1"}.items():
                text, n = re.subn(rf"^#{k}=.*$", f"{k}={v}", text, flags=re.M)
                self.assertEqual(n, 1, f"{ENV_FILE} has no line #{k}=")
            with open(ENV_FILE, "w") as f:
                f.write(text)
            with open(MAP_FILE, "a") as f:
                f.write("  alice: photos/alice\n")

            env = {}
            for f in unit["EnvironmentFile"]:
                env.update(read_env_file(f.lstrip("-")))
            self.assertEqual(env["VANDREL_USER_MAP_FILE"], MAP_FILE)
            as_unit = dict(user=unit["User"][0], group=unit["Group"][0], extra_groups=[], env=env,
                           umask=int(unit["UMask"][0], 8), cwd="/")
            # The sandbox's system-call filter is the part most easily broken by a change of
            # the code (a new system call), so the server runs under it here.
            if seccomp is not None:
                as_unit["preexec_fn"] = unit_syscall_filter(unit)
            else:
                print("python3-seccomp is missing: the server runs without the unit's system-call filter",
                      file=sys.stderr)
            # The start check alone first (without the server to become), then the whole command.
            pre = subprocess.run(unit["ExecStart"][0].split()[:1], stdout=subprocess.PIPE,
                                 stderr=subprocess.STDOUT, text=True, **as_unit)
            self.assertEqual(pre.returncode, 0, pre.stdout)
            store = os.path.join(media, ".vandrel-tus")
            self.assertEqual(os.stat(store).st_uid, user.pw_uid)

            log = open(os.path.join(work, "server.log"), "wb")
            proc = subprocess.Popen(unit["ExecStart"][0].split(), stdout=log, stderr=log, **as_unit)
            log.close()
            if not wait_for_port(port, proc):
                with open(os.path.join(work, "server.log")) as f:
                    self.fail("the installed server did not start:\n" + f.read())

            def request(method, path, body=None, headers=None):
                c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
                c.request(method, path, body=body, headers=headers or {})
                r = c.getresponse()
                data = r.read()
                c.close()
                return r.status, r.headers, data

            status, headers, body = request("POST", "/api/login", json.dumps({"username": "alice", "password": "secret"}),
                                            {"Content-Type": "application/json"})
            self.assertEqual(status, 200, body)
            cookie = headers["Set-Cookie"].split(";", 1)[0]
            data = os.urandom(300_000)
            meta = f"desc {b64('From the package')},date {b64('2024-05-01')},filename {b64('p.JPG')}"
            status, headers, body = request("POST", "/tus/", headers={
                "Cookie": cookie, "Tus-Resumable": "1.0.0", "Upload-Length": str(len(data)), "Upload-Metadata": meta})
            self.assertEqual(status, 201, body)
            location = headers["Location"]
            status, headers, body = request("PATCH", location[location.index("/tus/"):], body=data, headers={
                "Cookie": cookie, "Tus-Resumable": "1.0.0", "Upload-Offset": "0",
                "Content-Type": "application/offset+octet-stream"})
            self.assertEqual(status, 204, body)
            filed = os.path.join(media, "photos", "alice", "2024.05.01.From_the_package.jpg")
            deadline = time.monotonic() + 15
            while not os.path.exists(filed) and time.monotonic() < deadline:
                time.sleep(0.05)
            with open(filed, "rb") as f:
                self.assertEqual(f.read(), data)
            self.assertEqual(os.stat(filed).st_uid, user.pw_uid)

            # A photo dated "auto": the package's ExifTool reads its capture date, in a process
            # the server starts under the same sandbox and system-call filter.
            with open(os.path.join(ROOT, "tests", "fixtures", "capture", "iphone.jpg"), "rb") as f:
                photo = f.read()
            meta = f"desc {b64('Camera')},date {b64('auto')},fallbackdate {b64('2000-01-01')},filename {b64('I.JPG')}"
            status, headers, body = request("POST", "/tus/", headers={
                "Cookie": cookie, "Tus-Resumable": "1.0.0", "Upload-Length": str(len(photo)), "Upload-Metadata": meta})
            self.assertEqual(status, 201, body)
            location = headers["Location"]
            status, headers, body = request("PATCH", location[location.index("/tus/"):], body=photo, headers={
                "Cookie": cookie, "Tus-Resumable": "1.0.0", "Upload-Offset": "0",
                "Content-Type": "application/offset+octet-stream"})
            self.assertEqual(status, 204, body)
            dated = os.path.join(media, "photos", "alice", "2016.09.28.Camera.jpg")
            deadline = time.monotonic() + 15
            while not os.path.exists(dated) and time.monotonic() < deadline:
                time.sleep(0.05)
            with open(os.path.join(work, "server.log")) as f:
                self.assertTrue(os.path.exists(dated), f.read())
        finally:
            if proc is not None and proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
                try:
                    proc.wait(5)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
            standin.stop()
            shutil.rmtree(work, ignore_errors=True)


def every_setting():
    """The settings the README's table documents and the ones the program reads."""
    with open(os.path.join(ROOT, "README.md")) as f:
        documented = set(re.findall(r"^\| `((?:VANDREL_|JELLYFIN_)[A-Z_]+)` \|", f.read(), flags=re.M))
    with open(os.path.join(ROOT, "backend", "main", "settings.cpp")) as f:
        read = set(re.findall(r'"((?:VANDREL_|JELLYFIN_)[A-Z_]+)"', f.read()))
    return documented, read


class EnvironmentFile(unittest.TestCase):
    def test_every_setting_of_the_readme_is_in_it(self):
        documented, read = every_setting()
        self.assertIn("JELLYFIN_URL", documented)
        self.assertIn("VANDREL_MEDIA_ROOT", read)
        with open(os.path.join(ROOT, "deploy", "debian", "vandrel.env")) as f:
            listed = set(re.findall(r"^#?([A-Z_]+)=", f.read(), flags=re.M))
        self.assertEqual((documented | read) - listed, set())

    def test_every_setting_is_in_the_manual_page(self):
        documented, read = every_setting()
        with open(os.path.join(ROOT, "deploy", "debian", "vandrel.8")) as f:
            described = set(re.findall(r"^\.B ((?:VANDREL_|JELLYFIN_)[A-Z_]+)$", f.read(), flags=re.M))
        self.assertEqual((documented | read) - described, set())

    def test_the_unit_may_write_where_the_media_root_is_by_default(self):
        defaults = read_env_file(os.path.join(ROOT, "deploy", "debian", "defaults.env"))
        unit = unit_values(os.path.join(ROOT, "deploy", "debian", "vandrel.service"))
        writable = [p.lstrip("-") for line in unit["ReadWritePaths"] for p in line.split()]
        root = defaults["VANDREL_MEDIA_ROOT"]
        self.assertTrue(any(root == w or root.startswith(w.rstrip("/") + "/") for w in writable), (root, writable))
        with open(os.path.join(ROOT, "deploy", "debian", "vandrel.env")) as f:
            self.assertIn(f"#VANDREL_MEDIA_ROOT={root}\n", f.read())


@unittest.skipUnless(os.geteuid() == 0, "needs root, to run the check as another user")
class StartCheck(unittest.TestCase):
    """deploy/debian/check-config, the unit's ExecStartPre=, run as an unprivileged user."""

    def test_refusals(self):
        with tempfile.TemporaryDirectory(prefix="vandrel-check-") as tmp:
            os.chmod(tmp, 0o755)
            nobody = pwd.getpwnam("nobody")
            writable = os.path.join(tmp, "writable")
            readonly = os.path.join(tmp, "readonly")
            os.mkdir(writable)
            os.mkdir(readonly)
            os.chown(writable, nobody.pw_uid, nobody.pw_gid)
            user_map = os.path.join(tmp, "user-map.yaml")
            with open(user_map, "w") as f:
                f.write("map:\n")
            good = {"JELLYFIN_URL": "http://127.0.0.1:8096", "VANDREL_MEDIA_ROOT": writable,
                    "VANDREL_SESSION_KEY": "k" * 32, "VANDREL_USER_MAP_FILE": user_map}
            cases = [
                ({"JELLYFIN_URL": None}, "JELLYFIN_URL is not set"),
                ({"JELLYFIN_URL": ""}, "JELLYFIN_URL is not set"),
                ({"VANDREL_MEDIA_ROOT": None}, "VANDREL_MEDIA_ROOT is not set"),
                ({"VANDREL_SESSION_KEY": None}, "VANDREL_SESSION_KEY is not set"),
                ({"VANDREL_MEDIA_ROOT": os.path.join(tmp, "missing")}, "is not a folder"),
                ({"VANDREL_MEDIA_ROOT": readonly}, "is not writable for the service's user nobody"),
                ({"VANDREL_TUS_DIR": readonly}, f"the upload store {readonly} is not writable"),
                ({"VANDREL_USER_MAP_FILE": os.path.join(tmp, "none.yaml")}, "the user map"),
                ({}, None),
            ]
            for change, message in cases:
                with self.subTest(change=change):
                    env = {k: v for k, v in {**good, **change}.items() if v is not None}
                    r = subprocess.run([os.path.join(ROOT, "deploy", "debian", "check-config")], env=env,
                                       user="nobody", group=nobody.pw_gid, extra_groups=[], cwd="/",
                                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
                    if message is None:
                        self.assertEqual(r.returncode, 0, r.stdout)
                        self.assertTrue(os.path.isdir(os.path.join(writable, ".vandrel-tus")))
                    else:
                        self.assertEqual(r.returncode, 78, r.stdout)
                        self.assertIn(message, r.stdout)


if __name__ == "__main__":
    unittest.main()
