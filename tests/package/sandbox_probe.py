"""Tries, from inside vandrel.service's sandbox, what the service may and may not do, and
prints one JSON object: each attempt's name and "ok" or the error it met.

Run by the live package test in two ways: entered into the running server's mount
namespace as its user (nsenter), and as an ExecStartPost= of the unit itself, which
systemd starts with the unit's whole sandbox (system-call filter, address families,
capabilities). Arguments: the media root and the upload store."""

import ctypes
import errno
import json
import os
import socket
import sys

media, store = sys.argv[1:3]
results = {}


def attempt(name, f):
    try:
        f()
        results[name] = "ok"
    except OSError as e:
        results[name] = errno.errorcode.get(e.errno, str(e.errno))


def write(path):
    def f():
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
        os.close(fd)
        os.unlink(path)
    return f


def make_sgid_dir(path):
    def f():
        os.mkdir(path)
        try:
            os.chmod(path, 0o2775)
            if not os.stat(path).st_mode & 0o2000:
                raise OSError(errno.EPERM, "the set-group-ID bit did not stay")
        finally:
            os.rmdir(path)
    return f


def openat2(path):
    """openat2(<path>, ".", {O_RDONLY|O_DIRECTORY, RESOLVE_BENEATH}), as the server opens
    every path beneath a user's folder."""
    def f():
        libc = ctypes.CDLL(None, use_errno=True)
        how = (ctypes.c_uint64 * 3)(os.O_RDONLY | os.O_DIRECTORY, 0, 0x08)  # flags, mode, RESOLVE_BENEATH
        top = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
        try:
            fd = libc.syscall(437, top, b".", how, ctypes.sizeof(how))
            if fd < 0:
                raise OSError(ctypes.get_errno(), "openat2")
            os.close(fd)
        finally:
            os.close(top)
    return f


def sock(family, kind, proto=0):
    def f():
        socket.socket(family, kind, proto).close()
    return f


pid = os.getpid()
attempt("write media root", write(f"{media}/.probe-{pid}"))
attempt("write upload store", write(f"{store}/.probe-{pid}"))
attempt("set-group-ID folder in media root", make_sgid_dir(f"{media}/.probe-dir-{pid}"))
attempt("openat2 beneath media root", openat2(media))
# The test makes <dir>/open-to-all writable for everyone (mode 1777) for each of these,
# so that only the sandbox can refuse them; /dev/shm is so anyway.
for where in ["/etc", "/opt", "/srv", "/var/lib", "/run"]:
    attempt(f"write {where}/open-to-all", write(f"{where}/open-to-all/.probe-{pid}"))
for where in ["/dev/shm", "/var/tmp"]:
    attempt(f"write {where}", write(f"{where}/.probe-{pid}"))
attempt("list /home", lambda: os.listdir("/home"))
attempt("list /root", lambda: os.listdir("/root"))
attempt("socket AF_INET stream", sock(socket.AF_INET, socket.SOCK_STREAM))
attempt("socket AF_UNIX", sock(socket.AF_UNIX, socket.SOCK_STREAM))
attempt("socket AF_INET raw", sock(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP))
attempt("socket AF_PACKET", sock(socket.AF_PACKET, socket.SOCK_RAW))
attempt("socket AF_NETLINK", sock(socket.AF_NETLINK, socket.SOCK_RAW))
with open("/proc/self/status") as f:
    status = dict(line.rstrip("\n").split(":\t", 1) for line in f if ":\t" in line)
for k in ["NoNewPrivs", "Seccomp", "Seccomp_filters", "CapEff", "CapPrm", "CapBnd", "CapAmb", "Uid", "Groups"]:
    results[f"status {k}"] = status.get(k, "").strip()
print(json.dumps(results))
