"""Shared fixtures: the offline toolchain, and private databases on the local servers."""

from __future__ import annotations

import fcntl
import logging
import os
import signal
import subprocess
import tempfile
import threading
import uuid
from dataclasses import dataclass

import pytest
import pytest_timeout

from wend import toolchain

PG_HOST, PG_PORT, PG_USER = "127.0.0.1", 5432, "postgres"
MARIADB_HOST, MARIADB_PORT, MARIADB_USER = "127.0.0.1", 3306, "root"


@dataclass(frozen=True)
class ServerDatabase:
    """A database created for this test session on one of the local servers."""

    type: str
    host: str
    port: int
    user: str
    database: str

    def output(self, **extra) -> dict:
        """The profiles.yml output config that names this database."""
        config = {
            "type": self.type,
            "host": self.host,
            "port": self.port,
            "user": self.user,
            "password": "",
            "database": self.database,
        }
        if self.type == "postgres":
            config.update(dbname=self.database, schema="public")
        else:
            config["schema"] = self.database
        config.update(extra)
        return config


@pytest.fixture
def tracked():
    """Usage-tracking calls of the test, as (event, payload) pairs."""
    from kiln import tracking

    events = []
    previous = tracking.set_sink(lambda event, payload: events.append((event, dict(payload))))
    yield events
    tracking.set_sink(previous)


# Seconds past a test's bound after which its process ends itself: the last resort for a test
# that the bound's SIGALRM did not end (a wait in C code that never returns to Python).
LAST_RESORT_AFTER = 120
_LAST_RESORT = pytest.StashKey[threading.Timer]()


def _descendants(pid: int) -> list[int]:
    children: dict[int, list[int]] = {}
    for entry in os.scandir("/proc"):
        if entry.name.isdigit():
            try:
                with open(os.path.join(entry.path, "stat"), "rb") as handle:
                    parent = int(handle.read().rsplit(b")", 1)[1].split()[1])
            except (OSError, ValueError, IndexError):
                continue
            children.setdefault(parent, []).append(int(entry.name))
    found, todo = [], [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


def _end_the_process(item, settings) -> None:
    """Kill every process this one started (private servers included), then end this one as
    pytest-timeout's thread method does: the test fails, and under xdist a new worker goes on."""
    for pid in _descendants(os.getpid()):
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass
    pytest_timeout.timeout_timer(item, settings)


@pytest.hookimpl(tryfirst=True)
def pytest_timeout_set_timer(item, settings):
    if settings.method == "signal":
        timer = threading.Timer(settings.timeout + LAST_RESORT_AFTER, _end_the_process, (item, settings))
        timer.daemon = True
        timer.start()
        item.stash[_LAST_RESORT] = timer
    # pytest-timeout sets its own timer too.


@pytest.hookimpl(tryfirst=True)
def pytest_timeout_cancel_timer(item):
    timer = item.stash.get(_LAST_RESORT, None)
    if timer is not None:
        timer.cancel()


@pytest.fixture(scope="session", autouse=True)
def offline_toolchain():
    toolchain.prepare()
    # For the tests that run Sling's own DuckDB. The workers of a run, and runs side by side,
    # install into the same folder: one at a time.
    with open(os.path.join(tempfile.gettempdir(), "wend-tests-httpfs.lock"), "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        toolchain.install_httpfs()


def _loggers() -> list[logging.Logger]:
    known = logging.Logger.manager.loggerDict.values()
    return [logging.getLogger(), *(item for item in known if isinstance(item, logging.Logger))]


@pytest.fixture(autouse=True)
def logging_as_it_was():
    """`wend.cli.main` run in a test's process sets logger levels and filters for a terminal: the
    tests after it, in whatever order a worker gets them, see the logging they would see alone."""
    saved = {item: (item.level, list(item.filters)) for item in _loggers()}
    yield
    for item in _loggers():
        level, filters = saved.get(item, (logging.NOTSET, []))
        item.setLevel(level)
        item.filters[:] = filters


@pytest.fixture(scope="session", autouse=True)
def interruptible():
    """Ctrl-C reaches the tests and the commands they start as from a terminal, also when the
    suite was started in the background, where SIGINT is ignored (and children inherit that)."""
    if signal.getsignal(signal.SIGINT) == signal.SIG_IGN:
        signal.signal(signal.SIGINT, signal.default_int_handler)


def _unique(prefix: str) -> str:
    return f"{prefix}_{uuid.uuid4().hex[:10]}"


@pytest.fixture(scope="session")
def postgres_db():
    """A fresh PostgreSQL database, dropped at the end of the session."""
    import psycopg

    name = _unique("wend_test")
    with psycopg.connect(host=PG_HOST, port=PG_PORT, user=PG_USER, dbname="postgres", autocommit=True) as con:
        con.execute(f'CREATE DATABASE "{name}"')
    try:
        yield ServerDatabase("postgres", PG_HOST, PG_PORT, PG_USER, name)
    finally:
        with psycopg.connect(host=PG_HOST, port=PG_PORT, user=PG_USER, dbname="postgres", autocommit=True) as con:
            con.execute(f'DROP DATABASE IF EXISTS "{name}" WITH (FORCE)')


@pytest.fixture(scope="session")
def mariadb_db():
    """A fresh MariaDB database, dropped at the end of the session."""
    import pymysql

    name = _unique("wend_test")
    con = pymysql.connect(host=MARIADB_HOST, port=MARIADB_PORT, user=MARIADB_USER, password="", autocommit=True)
    try:
        with con.cursor() as cur:
            cur.execute(f"CREATE DATABASE `{name}` CHARACTER SET utf8mb4")
        yield ServerDatabase("mariadb", MARIADB_HOST, MARIADB_PORT, MARIADB_USER, name)
    finally:
        with con.cursor() as cur:
            cur.execute(f"DROP DATABASE IF EXISTS `{name}`")
        con.close()


@pytest.fixture
def pg_connect(postgres_db):
    """Opens autocommit connections to the session's PostgreSQL database."""
    import psycopg

    opened = []

    def connect():
        con = psycopg.connect(
            host=postgres_db.host, port=postgres_db.port, user=postgres_db.user,
            dbname=postgres_db.database, autocommit=True,
        )
        opened.append(con)
        return con

    yield connect
    for con in opened:
        con.close()


@pytest.fixture
def mariadb_connect(mariadb_db):
    """Opens autocommit connections to the session's MariaDB database."""
    import pymysql

    opened = []

    def connect():
        con = pymysql.connect(
            host=mariadb_db.host, port=mariadb_db.port, user=mariadb_db.user, password="",
            database=mariadb_db.database, autocommit=True, charset="utf8mb4",
        )
        opened.append(con)
        return con

    yield connect
    for con in opened:
        con.close()


@pytest.fixture
def server_user(postgres_db, mariadb_db):
    """Creates login roles / users on the local servers, dropped at the end of the test.

    `create(engine, password, grants)` returns the user name; each grant is a statement with
    "{user}" where the user goes. PostgreSQL's local logins are trusted, so its password is
    only stored.
    """
    import psycopg
    import psycopg.sql
    import pymysql

    created = []

    def create(engine: str, password: str = "", grants: tuple[str, ...] = ()) -> str:
        name = _unique("wend_user")
        if engine == "postgres":
            with psycopg.connect(host=PG_HOST, port=PG_PORT, user=PG_USER, dbname=postgres_db.database,
                                 autocommit=True) as con:
                con.execute(psycopg.sql.SQL("CREATE ROLE {} LOGIN PASSWORD {}").format(
                    psycopg.sql.Identifier(name), psycopg.sql.Literal(password)))
                for grant in grants:
                    con.execute(grant.format(user=name))
        else:
            con = pymysql.connect(host=MARIADB_HOST, port=MARIADB_PORT, user=MARIADB_USER, password="",
                                  autocommit=True, charset="utf8mb4")
            with con.cursor() as cur:
                cur.execute(f"CREATE USER '{name}'@'%%' IDENTIFIED BY %s", [password])
                for grant in grants:
                    cur.execute(grant.format(user=f"'{name}'@'%'"))
            con.close()
        created.append((engine, name))
        return name

    yield create
    for engine, name in created:
        if engine == "postgres":
            with psycopg.connect(host=PG_HOST, port=PG_PORT, user=PG_USER, dbname=postgres_db.database,
                                 autocommit=True) as con:
                con.execute(f"DROP OWNED BY {name}")
                con.execute(f"DROP ROLE {name}")
        else:
            con = pymysql.connect(host=MARIADB_HOST, port=MARIADB_PORT, user=MARIADB_USER, password="", autocommit=True)
            with con.cursor() as cur:
                cur.execute(f"DROP USER '{name}'@'%'")
            con.close()


@pytest.fixture(scope="session")
def private_postgres():
    """A PostgreSQL instance of the session's own, free to stop or pause (never the shared one)."""
    from faults_support import private_postgres as start

    with start() as server:
        yield server


@pytest.fixture(scope="session")
def private_mariadb():
    """A MariaDB instance of the session's own, free to stop or pause (never the shared one)."""
    from faults_support import private_mariadb as start

    with start() as server:
        yield server


@pytest.fixture(scope="session")
def password_postgres():
    """A PostgreSQL instance of the session's own whose TCP logins must give the role's password
    (the shared one trusts every login); its socket folder stays trusted, for the test's own use."""
    from faults_support import private_postgres as start

    with start(passwords=True) as server:
        yield server


@pytest.fixture
def password_role(password_postgres):
    """Creates login roles with the given passwords on `password_postgres`, each with a database of
    its own: `create(password)` returns the output config that logs in as it over TCP."""
    import psycopg
    import psycopg.sql

    created = []

    def admin(dbname: str = "postgres"):
        return psycopg.connect(host=password_postgres.socket_dir, port=password_postgres.port, user="postgres",
                               dbname=dbname, autocommit=True)

    def create(password: str) -> dict:
        name = _unique("wend_role")
        with admin() as con:
            con.execute(psycopg.sql.SQL("CREATE ROLE {} LOGIN PASSWORD {}").format(
                psycopg.sql.Identifier(name), psycopg.sql.Literal(password)))
            con.execute(psycopg.sql.SQL("CREATE DATABASE {} OWNER {}").format(
                psycopg.sql.Identifier(name), psycopg.sql.Identifier(name)))
        created.append(name)
        return password_postgres.output(name, user=name, password=password)

    yield create
    with admin() as con:
        for name in created:
            con.execute(f'DROP DATABASE IF EXISTS "{name}" WITH (FORCE)')
            con.execute(f'DROP ROLE IF EXISTS "{name}"')


@pytest.fixture(scope="session")
def namespaced_postgres():
    """(namespace, server): a PostgreSQL instance of the session's own inside a network namespace
    whose loopback a test may cut; reached from outside through its socket folder."""
    from faults_support import NetworkNamespace
    from faults_support import private_postgres as start

    try:
        namespace = NetworkNamespace()
    except (OSError, RuntimeError, subprocess.CalledProcessError) as exc:
        pytest.skip(f"no network namespace here: {exc}")
    try:
        with start(namespace) as server:
            yield namespace, server
    finally:
        namespace.close()
