"""A Debian 12 root under a real systemd, for the live package test.

The root is made by debootstrap once per package list and kept in the cache folder
(VANDREL_ROOT_CACHE, default /var/cache/vandrel-test), outside the checkout: it is built
into a temporary folder and renamed into place, so a run that is cut off leaves no half
root behind. It is booted with systemd-nspawn -b and --volatile=overlay, so that nothing a
run does is written into the cached root.

Commands run in the container through nsenter into its leader (its PID 1): with
--register=no there is no machined, so systemd-run -M and machinectl cannot reach it.
nsenter -a gives a root shell's view of the container; nsenter -n only its network
namespace, which lets the test's own programs (curl, node, python) talk to the
container's loopback with the host's files."""

import hashlib
import os
import shutil
import signal
import subprocess
import tempfile
import time

CACHE = os.environ.get("VANDREL_ROOT_CACHE", "/var/cache/vandrel-test")
MIRROR = os.environ.get("VANDREL_DEBIAN_MIRROR", "http://deb.debian.org/debian")
# What the container needs beyond debootstrap's minbase: an init, the proxy, a shell
# client, python3 for the stand-in media server and the sandbox probe, Debian's own
# nodejs for the page's build. The package's own dependencies are added to these.
BASE_PACKAGES = ["systemd", "systemd-sysv", "dbus", "init-system-helpers", "nginx-light", "curl", "python3",
                 "nodejs", "procps"]
# Changed when what is done to a fresh root changes, so that older roots are not used.
ROOT_RECIPE = "1: wait-online masked"
PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"


class Unavailable(Exception):
    """The container cannot be made or booted here (no privileges, no tools)."""


def run(*cmd, check=True, timeout=120, **kw):
    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=timeout, **kw)
    if check and r.returncode != 0:
        raise AssertionError(f"{' '.join(cmd)} exited {r.returncode}:\n{r.stdout}")
    return r


def deb_depends(deb):
    """The package names a .deb depends on, without versions or alternatives."""
    field = run("dpkg-deb", "-f", deb, "Depends").stdout
    return sorted({d.split("|")[0].split("(")[0].strip() for d in field.split(",") if d.strip()})


def check_tools():
    missing = [t for t in ("debootstrap", "systemd-nspawn", "nsenter") if shutil.which(t) is None]
    if missing:
        raise Unavailable(f"missing {', '.join(missing)} (scripts/install-deps installs them)")
    if os.geteuid() != 0:
        raise Unavailable("systemd-nspawn needs root")


def bookworm_root(packages, log):
    """The cached root with these packages, made when missing; returns its path."""
    check_tools()
    packages = sorted(set(BASE_PACKAGES) | set(packages))
    key = hashlib.sha256("\n".join([ROOT_RECIPE, MIRROR] + packages).encode()).hexdigest()[:16]
    path = os.path.join(CACHE, f"bookworm-{key}")
    if os.path.isdir(path):
        return path
    os.makedirs(CACHE, exist_ok=True)
    tmp = tempfile.mkdtemp(prefix=f".bookworm-{key}-", dir=CACHE)
    try:
        started = time.monotonic()
        r = subprocess.run(["debootstrap", "--variant=minbase", "--include=" + ",".join(packages), "bookworm", tmp,
                            MIRROR], stdout=log, stderr=subprocess.STDOUT, timeout=900)
        if r.returncode != 0:
            raise Unavailable(f"debootstrap exited {r.returncode} (its output is in {log.name})")
        # A loopback-only container has no network to wait for; the unit's
        # Wants=network-online.target would otherwise hold its first start for two minutes.
        os.symlink("/dev/null", os.path.join(tmp, "etc/systemd/system/systemd-networkd-wait-online.service"))
        # No second run of apt's clean-up timers and the like during a test.
        shutil.rmtree(os.path.join(tmp, "var/cache/apt/archives"), ignore_errors=True)
        os.makedirs(os.path.join(tmp, "var/cache/apt/archives/partial"))
        print(f"made the Debian 12 root {path} in {time.monotonic() - started:.0f} s", file=log, flush=True)
        try:
            os.rename(tmp, path)
        except OSError:
            if not os.path.isdir(path):  # another run made it meanwhile: theirs is as good
                raise
    finally:
        if os.path.isdir(tmp):
            shutil.rmtree(tmp, ignore_errors=True)
    return path


class Container:
    """The root booted under systemd-nspawn; binds are (host path, container path, read-only)."""

    def __init__(self, root, binds, log_path):
        check_tools()
        args = ["systemd-nspawn", "-b", "-D", root, "--volatile=overlay", "--private-network", "--register=no",
                "--keep-unit", "--console=read-only", "-q"]
        for host, inside, ro in binds:
            args.append(f"--bind{'-ro' if ro else ''}={host}:{inside}")
        self.log_path = log_path
        self.log = open(log_path, "w")
        self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT)
        self.leader = None
        deadline = time.monotonic() + 60
        while self.leader is None:
            if self.proc.poll() is not None:
                raise Unavailable(f"systemd-nspawn exited {self.proc.returncode}:\n{self.console()}")
            if time.monotonic() > deadline:
                self.stop()
                raise Unavailable("systemd-nspawn started no container within 60 s:\n" + self.console())
            self.leader = self._init()
            if self.leader is None:
                time.sleep(0.05)
        try:
            # Waits until boot is over (running, or degraded when some unit failed); before
            # systemd has its bus up, systemctl answers "offline" at once.
            deadline = time.monotonic() + 180
            while True:
                state = self.sh("systemctl is-system-running --wait", check=False, timeout=180).stdout.strip()
                if state in ("running", "degraded") or time.monotonic() > deadline:
                    break
                time.sleep(0.1)
            if state not in ("running", "degraded"):
                failed = self.sh("systemctl --failed --no-pager", check=False).stdout
                raise AssertionError(f"the container did not boot ({state}):\n{failed}\n{self.console()}")
        except BaseException:
            self.stop()
            raise

    def _init(self):
        """The container's PID 1 once it is systemd (nspawn's child runs nspawn's code first)."""
        try:
            with open(f"/proc/{self.proc.pid}/task/{self.proc.pid}/children") as f:
                children = f.read().split()
            for child in children:
                if os.readlink(f"/proc/{child}/exe").endswith("/systemd"):
                    return int(child)
        except OSError:
            pass
        return None

    def console(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()[-4000:]

    def exec(self, *cmd, check=True, timeout=120, input=None):
        """Runs a command as root inside the container (all its namespaces)."""
        return run("nsenter", "-t", str(self.leader), "-a", "env", "-i", f"PATH={PATH}", "LANG=C.UTF-8", *cmd,
                   check=check, timeout=timeout, input=input)

    def sh(self, script, **kw):
        return self.exec("sh", "-ec", script, **kw)

    def net(self, *cmd, **kw):
        """A host program (with the host's files) in the container's network namespace."""
        return ["nsenter", "-t", str(self.leader), "-n", *cmd]

    def path(self, inside):
        """Where a path of the container is seen from the host."""
        return f"/proc/{self.leader}/root{inside}"

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)  # nspawn asks the container's systemd to power off
            try:
                self.proc.wait(60)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()
