"""What the updater meets on a real machine, made small for its program tests.

- System V segments, through libc (the service's side of the exchange).
- Fake `uname`, `cat`, `dpkg` and `sudo` first on PATH: a Kylin x86-64
  machine with the plug-in installed at a chosen version. Every fake appends
  its argv to <dir>/calls as "prog|arg|arg"; sudo saves its standard input to
  <dir>/sudo-stdin.N (N = its line in calls) and runs the command after its
  own options. `cat` hands every file other than the two it fakes to the real
  one.
- An update site on 127.0.0.1 (ephemeral port) serving UpdatePackages/.
- A lock on the updater's download folder, shared with every other copy of
  the suite running on the machine.
- The environment a real updater runs in under test.
"""

import contextlib
import ctypes
import ctypes.util
import fcntl
import functools
import http.server
import os
import stat
import subprocess
import threading

IPC_CREAT = 0o1000
IPC_RMID = 0

_libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)
_libc.ftok.argtypes = [ctypes.c_char_p, ctypes.c_int]
_libc.shmget.argtypes = [ctypes.c_int, ctypes.c_size_t, ctypes.c_int]
_libc.shmat.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_int]
_libc.shmat.restype = ctypes.c_void_p
_libc.shmdt.argtypes = [ctypes.c_void_p]
_libc.shmctl.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_void_p]


def ftok(path, proj):
    key = _libc.ftok(os.fsencode(path), proj)
    if key == -1:
        raise OSError(ctypes.get_errno(), f"ftok {path}")
    return key


def create_segment(key, data):
    """Creates a segment holding data (bytes) and returns its id."""
    shmid = _libc.shmget(key, max(len(data), 1), IPC_CREAT | 0o600)
    if shmid == -1:
        raise OSError(ctypes.get_errno(), "shmget")
    addr = _libc.shmat(shmid, None, 0)
    if addr in (None, ctypes.c_void_p(-1).value):
        raise OSError(ctypes.get_errno(), "shmat")
    ctypes.memmove(addr, data, len(data))
    _libc.shmdt(addr)
    return shmid


def segment_exists(key):
    return _libc.shmget(key, 0, 0) != -1


def remove_segment(key):
    shmid = _libc.shmget(key, 0, 0)
    if shmid != -1:
        _libc.shmctl(shmid, IPC_RMID, None)


# The folder the updater downloads into; the design fixes it, and with it the
# manifest's name in it.
DOWNLOAD_FOLDER = "/tmp"


@contextlib.contextmanager
def download_folder_lock():
    """Holds the machine-wide lock on the updater's download folder.

    A real updater writes DOWNLOAD_FOLDER/Update.ini, a name no test can
    choose: two updaters at once (from two copies of the suite, or two
    worktrees) would read each other's manifest. Every test that runs one
    holds this lock, an flock on a file beside the manifest that every copy
    opens under the same name. The lock goes with the descriptor, so a test
    that dies never leaves it held.
    """
    path = os.path.join(DOWNLOAD_FOLDER, ".vl-updater-download.lock")
    fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC, 0o666)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        yield
    finally:
        os.close(fd)


def updater_env(machine, **extra):
    """machine's environment for a real updater under test.

    QT_XCB_GL_INTEGRATION=none: the updater's widgets never draw with OpenGL,
    so under X it has no need of Qt's GLX integration, which would load the
    machine's GL driver (Mesa's software one under Xvfb). That driver keeps
    allocations past its own unloading, which LeakSanitizer then reports
    against a module it can no longer name, so no suppression could target
    it; not loading it keeps the leak check whole for everything else.
    """
    env = machine.env()
    env["QT_XCB_GL_INTEGRATION"] = "none"
    env.update(extra)
    return env


PROC_VERSION = ("Linux version 5.4.18-53-generic (buildd@kylin-build) "
                "(gcc version 9.3.0 (Ubuntu 9.3.0-17kylin1~20.04)) #42-KYLINOS SMP\n")
ISSUE = "Kylin V10 SP1 \\n \\l\n"
UNAME = "Linux kylin-pc 5.4.18-53-generic #42-KYLINOS SMP x86_64 x86_64 x86_64 GNU/Linux\n"

_LOG = r'''{ printf '%s' "$(basename "$0")"; for a in "$@"; do printf '|%s' "$a"; done; echo; } >> "$VL_FAKE_DIR/calls"'''

_FAKES = {
    "uname": "#!/bin/sh\n" + _LOG + "\ncat <<'EOF'\n" + UNAME + "EOF\n",
    "cat": "#!/bin/sh\n" + _LOG + r'''
case "$1" in
  /proc/version) /bin/cat "$VL_FAKE_DIR/proc_version" ;;
  /etc/issue) /bin/cat "$VL_FAKE_DIR/issue" ;;
  *) exec /bin/cat "$@" ;;
esac
''',
    # A package file holds "NAME VERSION"; installing it records VERSION.
    "dpkg": "#!/bin/sh\n" + _LOG + r'''
d="$VL_FAKE_DIR/installed"
case "$1" in
  -s) [ -f "$d/$2" ] || { echo "dpkg-query: package '$2' is not installed" >&2; exit 1; }
      printf 'Package: %s\nStatus: install ok installed\nVersion: %s\n' "$2" "$(/bin/cat "$d/$2")" ;;
  -r) /bin/rm -f "$d/$2" ;;
  -i) read -r name version < "$2" && printf '%s' "$version" > "$d/$name" ;;
esac
''',
    "sudo": "#!/bin/sh\n" + _LOG + r'''
n=$(/usr/bin/wc -l < "$VL_FAKE_DIR/calls")
/bin/cat > "$VL_FAKE_DIR/sudo-stdin.$n"
while [ $# -gt 0 ]; do
  case "$1" in
    -p|-u|-g) shift 2 ;;
    -*) shift ;;
    *) break ;;
  esac
done
exec "$@" < /dev/null
''',
}


class FakeMachine:
    """Fakes in <folder>/bin; `env()` is an environment that puts them first."""

    def __init__(self, folder, installed=None):
        self.folder = folder
        self.bin = os.path.join(folder, "bin")
        os.makedirs(self.bin, exist_ok=True)
        os.makedirs(os.path.join(folder, "installed"), exist_ok=True)
        for name, script in _FAKES.items():
            path = os.path.join(self.bin, name)
            with open(path, "w") as f:
                f.write(script)
            os.chmod(path, stat.S_IRWXU | stat.S_IRGRP | stat.S_IXGRP | stat.S_IROTH | stat.S_IXOTH)
        with open(os.path.join(folder, "proc_version"), "w") as f:
            f.write(PROC_VERSION)
        with open(os.path.join(folder, "issue"), "w") as f:
            f.write(ISSUE)
        for name, version in (installed or {}).items():
            self.install(name, version)

    def install(self, name, version):
        with open(os.path.join(self.folder, "installed", name), "w") as f:
            f.write(version)

    def installed(self, name):
        try:
            with open(os.path.join(self.folder, "installed", name)) as f:
                return f.read()
        except FileNotFoundError:
            return None

    def env(self, base=None):
        env = dict(base if base is not None else os.environ)
        env["PATH"] = self.bin + os.pathsep + env.get("PATH", "/usr/bin:/bin")
        env["VL_FAKE_DIR"] = self.folder
        return env

    def calls(self):
        try:
            with open(os.path.join(self.folder, "calls")) as f:
                return [line.rstrip("\n") for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def sudo_inputs(self):
        """What each sudo call got on its standard input, in call order."""
        inputs = []
        for i, line in enumerate(self.calls()):
            if line.startswith("sudo|"):
                with open(os.path.join(self.folder, f"sudo-stdin.{i + 1}"), "rb") as f:
                    inputs.append(f.read())
        return inputs


class _Handler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, fmt, *args):
        self.server.requested.append(self.path)


class UpdateSite:
    """Serves <root>/UpdatePackages/ on 127.0.0.1; `url` is the base URL."""

    def __init__(self, root, version, packages):
        """packages: list of (flag, file name, file contents bytes)."""
        pkgdir = os.path.join(root, "UpdatePackages")
        os.makedirs(pkgdir, exist_ok=True)
        lines = ["[UpdateInfo]", f"Ver={version}", f"PackageCount={len(packages)}"]
        for i, (flag, name, contents) in enumerate(packages, 1):
            lines += [f"[Package_{i}]", f"flag={flag}", f"filename={name}"]
            if contents is not None:
                with open(os.path.join(pkgdir, name), "wb") as f:
                    f.write(contents)
        with open(os.path.join(pkgdir, "Update.ini"), "w") as f:
            f.write("\n".join(lines) + "\n")
        handler = functools.partial(_Handler, directory=root)
        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self.httpd.requested = []
        self.url = f"http://127.0.0.1:{self.httpd.server_address[1]}/"
        self._thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)

    @property
    def requested(self):
        return list(self.httpd.requested)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self.httpd.shutdown()
        self.httpd.server_close()


class Minisign:
    """A key pair made by the real minisign program in <folder>; `public_key`
    is the base64 line [updater] public_keys takes."""

    def __init__(self, folder, name="vendor"):
        os.makedirs(folder, exist_ok=True)
        self.pub = os.path.join(folder, name + ".pub")
        self.sec = os.path.join(folder, name + ".sec")
        subprocess.run(["minisign", "-G", "-W", "-p", self.pub, "-s", self.sec], check=True,
                       stdout=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        with open(self.pub) as f:
            self.public_key = f.read().splitlines()[1]

    def sign(self, path):
        """Writes path + ".minisig"."""
        subprocess.run(["minisign", "-S", "-s", self.sec, "-m", path, "-t", "release"],
                       check=True, stdout=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
