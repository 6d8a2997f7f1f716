"""Servers that a fault test may stop, pause or cut off: private PostgreSQL and MariaDB instances
on ports of their own, a server that accepts and never answers, and a TCP proxy that can stop
forwarding. Nothing here touches the shared servers on 5432 and 3306."""

from __future__ import annotations

import contextlib
import glob
import os
import pwd
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
from collections.abc import Iterator
from dataclasses import dataclass, field

# Seconds a private instance gets to start, and to end once asked.
_START_WITHIN = 60.0
_STOP_WITHIN = 30.0
_PUMP_CHUNK = 1 << 16


def free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def _answers(port: int) -> bool:
    with contextlib.suppress(OSError), socket.create_connection(("127.0.0.1", port), timeout=1):
        return True
    return False


def _wait_until_answering(process: subprocess.Popen, port: int, log: str, socket_file: str | None = None) -> None:
    deadline = time.monotonic() + _START_WITHIN
    while not (os.path.exists(socket_file) if socket_file else _answers(port)):
        if process.poll() is not None or time.monotonic() > deadline:
            with open(log, encoding="utf-8", errors="replace") as handle:
                raise RuntimeError(f"private server on port {port} did not start:\n{handle.read()[-2000:]}")
        time.sleep(0.2)


def _stop(process: subprocess.Popen, sig: int) -> None:
    if process.poll() is None:
        process.send_signal(sig)
        try:
            process.wait(_STOP_WITHIN)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def _postgres_bin(name: str) -> str | None:
    found = sorted(glob.glob(f"/usr/lib/postgresql/*/bin/{name}"), key=lambda p: int(p.split("/")[4]))
    return found[-1] if found else shutil.which(name)


@dataclass
class PrivateServer:
    """A database server of the test's own, on 127.0.0.1:`port`."""

    type: str
    port: int
    user: str
    process: subprocess.Popen
    socket_dir: str = ""  # PostgreSQL's socket folder, reached from any network namespace

    def output(self, database: str, **extra) -> dict:
        config = {"type": self.type, "host": "127.0.0.1", "port": self.port, "user": self.user, "password": ""}
        if self.type == "postgres":
            config.update(dbname=database, schema="public")
        else:
            config.update(database=database, schema=database)
        return {**config, **extra}


@contextlib.contextmanager
def private_postgres(namespace: NetworkNamespace | None = None, passwords: bool = False) -> Iterator[PrivateServer]:
    """initdb and postgres on a free port in a temporary folder, run as the postgres account
    when the tests run as root (the server refuses root); in `namespace` when given. With
    `passwords`, logins over TCP must give the role's password (the socket stays trusted)."""
    initdb, postgres = _postgres_bin("initdb"), _postgres_bin("postgres")
    if not (initdb and postgres):
        raise RuntimeError("PostgreSQL's initdb and postgres programs are not installed")
    as_user, prefix = {}, []
    folder = tempfile.mkdtemp(prefix="wend_pg_")
    os.chmod(folder, 0o755)
    if os.geteuid() == 0:
        account = pwd.getpwnam("postgres")
        os.chown(folder, account.pw_uid, account.pw_gid)
        as_user = {"user": account.pw_uid, "group": account.pw_gid, "extra_groups": []}
        if namespace:  # nsenter needs root: it takes the account itself
            prefix = [*namespace.enter, f"--setuid={account.pw_uid}", f"--setgid={account.pw_gid}"]
    data, log = os.path.join(folder, "data"), os.path.join(folder, "server.log")
    port = free_port()
    try:
        auth = ["--auth-local=trust", "--auth-host=scram-sha-256"] if passwords else ["--auth=trust"]
        subprocess.run([initdb, "-D", data, "-U", "postgres", *auth, "--no-sync", "-E", "UTF8"],
                       check=True, capture_output=True, cwd=folder, **as_user)
        with open(log, "wb") as out:
            process = subprocess.Popen(
                [*prefix, postgres, "-D", data, "-p", str(port), "-k", folder, "-c", "listen_addresses=127.0.0.1",
                 "-c", "fsync=off", "-c", "max_connections=40"],
                stdout=out, stderr=subprocess.STDOUT, cwd=folder, start_new_session=True,
                **({} if prefix else as_user),
            )
        try:
            _wait_until_answering(process, port, log, os.path.join(folder, f".s.PGSQL.{port}"))
            yield PrivateServer("postgres", port, "postgres", process, folder)
        finally:
            _stop(process, signal.SIGINT)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


@contextlib.contextmanager
def private_mariadb() -> Iterator[PrivateServer]:
    """mariadb-install-db and mariadbd on a free port and a socket of their own."""
    folder = tempfile.mkdtemp(prefix="wend_mdb_")
    data, log, sock = os.path.join(folder, "data"), os.path.join(folder, "server.log"), os.path.join(folder, "sock")
    port = free_port()
    # A temporary folder of its own: instances set up side by side clash over files in /tmp.
    common = ["--no-defaults", f"--datadir={data}", "--user=root", f"--tmpdir={folder}"]
    try:
        subprocess.run(["mariadb-install-db", *common, "--auth-root-authentication-method=normal",
                        "--skip-test-db"], check=True, capture_output=True, cwd=folder)
        with open(log, "wb") as out:
            process = subprocess.Popen(
                ["mariadbd", *common, f"--port={port}", f"--socket={sock}", "--bind-address=127.0.0.1",
                 f"--pid-file={folder}/mariadbd.pid", "--skip-name-resolve", "--skip-log-bin",
                 "--innodb-buffer-pool-size=64M", "--innodb-log-file-size=16M", "--skip-grant-tables"],
                stdout=out, stderr=subprocess.STDOUT, cwd=folder, start_new_session=True,
            )
        try:
            _wait_until_answering(process, port, log)
            yield PrivateServer("mariadb", port, "root", process)
        finally:
            _stop(process, signal.SIGTERM)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


class NetworkNamespace:
    """A network namespace of the test's own with a loopback of its own: `enter` runs a command
    in it, `cut` takes its loopback down (every path in it stops forwarding), `mend` brings it up."""

    def __init__(self):
        self._holder = subprocess.Popen(["unshare", "--net", "sleep", "3600"], start_new_session=True)
        ours = os.readlink("/proc/self/ns/net")
        deadline = time.monotonic() + 10
        while os.readlink(f"/proc/{self._holder.pid}/ns/net") == ours:
            if self._holder.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("no network namespace could be made")
            time.sleep(0.01)
        self.enter = ["nsenter", f"--net=/proc/{self._holder.pid}/ns/net"]
        self.mend()

    def cut(self) -> None:
        subprocess.run([*self.enter, "ip", "link", "set", "lo", "down"], check=True)

    def mend(self) -> None:
        subprocess.run([*self.enter, "ip", "link", "set", "lo", "up"], check=True)

    def close(self) -> None:
        self._holder.kill()
        self._holder.wait()


class SilentServer:
    """Accepts every connection (the kernel does, from its backlog) and never sends a byte."""

    def __init__(self):
        self._socket = socket.create_server(("127.0.0.1", 0), backlog=128)
        self.port = self._socket.getsockname()[1]

    def close(self) -> None:
        self._socket.close()


@dataclass
class PausableProxy:
    """Forwards 127.0.0.1:`port` to an upstream port until paused: then it reads and forwards
    nothing more, either way, as a network path that stops forwarding, until resumed."""

    upstream: int
    port: int = 0
    _listener: socket.socket = field(init=False)
    _running: threading.Event = field(default_factory=threading.Event, init=False)
    _closed: threading.Event = field(default_factory=threading.Event, init=False)
    _sockets: list[socket.socket] = field(default_factory=list, init=False)

    def __post_init__(self):
        self._listener = socket.create_server(("127.0.0.1", 0))
        self.port = self._listener.getsockname()[1]
        self._running.set()
        threading.Thread(target=self._accept, daemon=True).start()

    def pause(self) -> None:
        self._running.clear()

    def resume(self) -> None:
        self._running.set()

    def close(self) -> None:
        self._closed.set()
        self._running.set()
        for sock in [self._listener, *self._sockets]:
            with contextlib.suppress(OSError):
                sock.close()

    def _accept(self) -> None:
        while not self._closed.is_set():
            try:
                client, _ = self._listener.accept()
                server = socket.create_connection(("127.0.0.1", self.upstream))
            except OSError:
                return
            self._sockets += [client, server]
            for source, sink in ((client, server), (server, client)):
                threading.Thread(target=self._pump, args=(source, sink), daemon=True).start()

    def _pump(self, source: socket.socket, sink: socket.socket) -> None:
        source.settimeout(0.2)
        while not self._closed.is_set():
            if not self._running.wait(0.2):
                continue
            try:
                chunk = source.recv(_PUMP_CHUNK)
            except socket.timeout:
                continue
            except OSError:
                break
            if not chunk:
                break
            while not self._running.is_set() and not self._closed.is_set():
                time.sleep(0.05)
            try:
                sink.sendall(chunk)
            except OSError:
                break
        with contextlib.suppress(OSError):
            sink.shutdown(socket.SHUT_WR)


def stopped(pid: int) -> contextlib.AbstractContextManager:
    """SIGSTOP a process of a private instance for the block, SIGCONT after it."""

    @contextlib.contextmanager
    def paused():
        os.kill(pid, signal.SIGSTOP)
        try:
            yield
        finally:
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGCONT)

    return paused()


def running_pids(marker: str) -> list[int]:
    """Processes (not zombies) whose command line holds `marker`."""
    found = []
    for entry in os.scandir("/proc"):
        if not entry.name.isdigit():
            continue
        try:
            with open(os.path.join(entry.path, "cmdline"), "rb") as handle:
                if marker.encode() not in handle.read():
                    continue
            with open(os.path.join(entry.path, "stat"), "rb") as handle:
                if handle.read().rsplit(b")", 1)[1].split()[0] in (b"Z", b"X"):
                    continue
        except OSError:
            continue
        found.append(int(entry.name))
    return found
