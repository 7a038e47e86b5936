"""Starting the built programs as processes for end-to-end tests, and the players' side.

VINTOR_BIN names the folder holding Vintor_RelayServer and Vintor_GameServer. Every program
started here gets its own program folder (VINTOR_HOME) and its own XDG_CONFIG_HOME, so the
first-start autostart entry never lands in the real user's configuration.
"""
import os
import select
import signal
import socket
import subprocess
import sys
import tempfile
import time

# The player side of the tests speaks through the Python client of clients/python.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "clients",
                                "python"))
import vintor_client  # noqa: E402

BIN = os.environ.get("VINTOR_BIN", os.path.join(os.getcwd(), "bin"))
RELAY = "Vintor_RelayServer"
GAMESERVER = "Vintor_GameServer"


def program_path(name):
    return os.path.join(BIN, name)


def fresh_home(parent=None):
    """A new empty folder for VINTOR_HOME (and a sibling for XDG_CONFIG_HOME)."""
    return tempfile.mkdtemp(prefix="vintor-e2e-", dir=parent)


def free_port():
    """A TCP port on the loopback interface that nothing listens on right now."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listening(port):
    """Whether something accepts connections on the loopback port now."""
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


def write_setting(home, key, value):
    """Writes a settings file the way the programs do: the value and CR LF."""
    with open(os.path.join(home, key), "wb") as f:
        f.write(str(value).encode("latin-1") + b"\r\n")


def environment(home, extra=None):
    env = dict(os.environ)
    env["VINTOR_HOME"] = home
    env["XDG_CONFIG_HOME"] = os.path.join(home.rstrip("/") + ".config")
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    if extra:
        env.update(extra)
    return env


def start(name, home, args=(), extra_env=None):
    """Starts a program in the console front-end; standard output and error are pipes."""
    return subprocess.Popen(
        [program_path(name), "-CONSOLE", *args],
        env=environment(home, extra_env),
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
    )


def wait_for(predicate, timeout=20.0, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + what)


def read_file(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


def wait_ready(home, timeout=20.0):
    """Waits until a program started with -LOG2 has finished its start-up."""
    log = os.path.join(home, "log.txt")
    wait_for(lambda: b"Start-Prozess ready\r\n" in (read_file(log) or b""), timeout, "start-up in " + log)


def read_line(stream, timeout=20.0):
    """One line from a program's output pipe, as soon as the program has written it."""
    deadline = time.monotonic() + timeout
    line = b""
    while not line.endswith(b"\n"):
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([stream], [], [], left)[0]:
            raise AssertionError("no complete line within %.0f s (got %r)" % (timeout, line))
        ch = os.read(stream.fileno(), 1)
        if not ch:
            raise AssertionError("output ended (got %r)" % line)
        line += ch
    return line


def stop(proc, sig=signal.SIGTERM, timeout=20.0):
    """Sends the signal and returns (exit status, standard output, standard error)."""
    proc.send_signal(sig)
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, err = proc.communicate()
        raise AssertionError("program did not end after signal %d" % sig)
    return proc.returncode, out, err


def relay_client(port):
    """The relay on the loopback interface as the Python client speaks to it."""
    return vintor_client.Relay("127.0.0.1:%d" % port)
