"""Helpers that start real programs for the integration tests.

Every server is started on 127.0.0.1 with an ephemeral port; nothing here
depends on a fixed port. Waiting is done by polling a condition against a
deadline, never by sleeping a fixed time.
"""

import glob
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

RUN_DIR = os.environ.get("VL_RUN_DIR", "")
BINARY_DIR = os.environ.get("VL_BINARY_DIR", "")
SOURCE_DIR = os.environ.get("VL_SOURCE_DIR", "")


def wait_for(cond, timeout=10.0, interval=0.02, what="condition"):
    """Polls cond() until it returns a true value; returns that value."""
    deadline = time.monotonic() + timeout
    while True:
        value = cond()
        if value:
            return value
        if time.monotonic() > deadline:
            raise TimeoutError(f"timed out after {timeout}s waiting for {what}")
        time.sleep(interval)


def free_port():
    """A port that was free a moment ago (for peers that cannot report theirs)."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, host="127.0.0.1", timeout=10.0):
    def try_connect():
        try:
            with socket.create_connection((host, port), timeout=0.5):
                return True
        except OSError:
            return False

    wait_for(try_connect, timeout, what=f"{host}:{port} to accept")


def read_to_end(sock, timeout=30):
    """Everything the peer sends until it closes; a reset (the peer closed
    with our bytes unread) ends it too."""
    sock.settimeout(timeout)
    data = b""
    while True:
        try:
            chunk = sock.recv(65536)
        except ConnectionResetError:
            return data
        if not chunk:
            return data
        data += chunk


def log_text(run_dir):
    """Every dated log file of the Log/ folder of `run_dir`, as one text."""
    text = ""
    for name in sorted(glob.glob(os.path.join(run_dir, "Log", "*.log"))):
        with open(name, encoding="utf-8", errors="replace") as f:
            text += f.read()
    return text


def alive(pid):
    """Whether `pid` runs; a zombie, or a process reaped while its entry is
    read, counts as gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def children_of(pid):
    """Process ids whose parent is `pid`, read from /proc."""
    found = []
    for stat in glob.glob("/proc/[0-9]*/stat"):
        try:
            with open(stat) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid:
            found.append(int(stat.split("/")[2]))
    return found


class Proc:
    """A child process whose standard output is collected line by line.

    `ready` is a regular expression; start() returns its match on the first
    output line that matches, so a server can report the port it bound.
    """

    def __init__(self, argv, cwd=None, env=None, ready=None, timeout=20.0):
        self.argv = [str(a) for a in argv]
        self.cwd = cwd
        self.env = env
        self.ready = re.compile(ready) if ready else None
        self.timeout = timeout
        self.lines = []
        self._cond = threading.Condition()
        self.proc = None
        self.match = None

    def start(self):
        self.proc = subprocess.Popen(
            self.argv, cwd=self.cwd, env=self.env, stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self._thread = threading.Thread(target=self._reader, daemon=True)
        self._thread.start()
        if self.ready:
            self.match = self.wait_line(self.ready, self.timeout)
        return self.match

    def _reader(self):
        for raw in self.proc.stdout:
            line = raw.decode("utf-8", "replace").rstrip("\r\n")
            with self._cond:
                self.lines.append(line)
                self._cond.notify_all()
        with self._cond:
            self._cond.notify_all()

    def wait_line(self, pattern, timeout=10.0):
        """Waits for an output line matching pattern; returns the match."""
        rx = re.compile(pattern) if isinstance(pattern, str) else pattern
        deadline = time.monotonic() + timeout
        seen = 0
        with self._cond:
            while True:
                for line in self.lines[seen:]:
                    m = rx.search(line)
                    if m:
                        return m
                seen = len(self.lines)
                left = deadline - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None and seen == len(self.lines)):
                    raise TimeoutError(
                        f"no line matching {rx.pattern!r} from {self.argv[0]}; output:\n"
                        + "\n".join(self.lines))
                self._cond.wait(min(left, 0.2))

    def output(self):
        with self._cond:
            return "\n".join(self.lines)

    def stop(self, sig=signal.SIGTERM, timeout=10.0):
        """Signals the process and returns its exit status."""
        if self.proc is None:
            return None
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        # The reader ends at end of file unless a grandchild still holds the pipe.
        self._thread.join(timeout)
        if not self._thread.is_alive():
            self.proc.stdout.close()
        return self.proc.returncode

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()


def start_listening(argv, env=None):
    """Starts a test server that prints "listening on 127.0.0.1:PORT" once it
    is bound; returns the running Proc and the port."""
    proc = Proc(argv, env=env, ready=r"listening on 127\.0\.0\.1:(\d+)")
    return proc, int(proc.start().group(1))


class Service(Proc):
    """The component service started from its run folder on an ephemeral port.

    The service prints "listening on 127.0.0.1:PORT" once bound; `port` and
    `url` are taken from that line. It reads only a settings file of its own
    (`config_text`, empty by default) and XDG_CONFIG_HOME points into a
    temporary folder, so the machine's settings never leak in. A test that
    restarts the service with the same user settings passes its own
    `config_home`, which it then removes itself.
    """

    def __init__(self, run_dir=None, env=None, extra_args=(), config_text="", config_home=None):
        run_dir = run_dir or RUN_DIR
        self.own_config_home = config_home is None
        self.config_home = config_home or tempfile.mkdtemp(prefix="svc-config-")
        self.config_file = os.path.join(self.config_home, "test.conf")
        with open(self.config_file, "w") as f:
            f.write(config_text)
        env = dict(os.environ if env is None else env)
        env["XDG_CONFIG_HOME"] = self.config_home
        super().__init__([os.path.join(run_dir, "componentservice"), "--config", self.config_file,
                          "--listen", "127.0.0.1:0", *extra_args], cwd=run_dir, env=env,
                         ready=r"listening on 127\.0\.0\.1:(\d+)")
        self.run_dir = run_dir
        self.port = None

    def start(self):
        m = super().start()
        self.port = int(m.group(1))
        return m

    def stop(self, sig=signal.SIGTERM, timeout=10.0):
        status = super().stop(sig, timeout)
        if self.own_config_home:
            shutil.rmtree(self.config_home, ignore_errors=True)
        return status

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}"

    @property
    def ws_url(self):
        return f"ws://127.0.0.1:{self.port}"
