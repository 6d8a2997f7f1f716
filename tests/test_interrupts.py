"""Ctrl-C and SIGTERM while DuckDB computes on the main thread come back as the interrupt."""

from __future__ import annotations

import os
import signal
import threading
import time

import duckdb
import pytest

from wend import interrupts

# Minutes of work for DuckDB, with few chances to look for signals.
SLOW = "SELECT sum(a.range * b.range) FROM range(300000) a, range(300000) b"


def _signal_soon(signum: int) -> None:
    def send():
        time.sleep(0.5)
        os.kill(os.getpid(), signum)

    threading.Thread(target=send, daemon=True).start()


@pytest.mark.parametrize("signum, raised, threads", [
    (signal.SIGINT, KeyboardInterrupt, 4),
    (signal.SIGTERM, interrupts.Terminated, 4),
    # All of the work on the main thread: only the watcher can stop it.
    (signal.SIGINT, KeyboardInterrupt, 1),
    (signal.SIGTERM, interrupts.Terminated, 1),
], ids=["sigint", "sigterm", "sigint-one-thread", "sigterm-one-thread"])
def test_a_signal_while_duckdb_computes_is_given_back_and_cleanups_run_whole(signum, raised, threads):
    cleaned = []
    conn = interrupts.watch(duckdb.connect(config={"threads": threads}))
    started = time.monotonic()
    _signal_soon(signum)
    with pytest.raises(raised) as caught, interrupts.signals_handled():
        try:
            try:
                conn.execute(SLOW)
            finally:
                # A cleanup of several steps, as a crucible's close.
                for step in range(3):
                    sum(range(10000))
                    cleaned.append(step)
        except Exception as exc:  # how a runner meets DuckDB's error
            interrupts.reraise_stop(exc)
    assert time.monotonic() - started < 5
    assert type(caught.value) is raised
    assert cleaned == [0, 1, 2]
    # Handlers are back as they were, and the next run starts afresh.
    assert signal.getsignal(signal.SIGTERM) == signal.SIG_DFL
    assert interrupts.stop_requested() is None
    assert conn.execute("SELECT 42").fetchall() == [(42,)]
    conn.close()


def test_an_error_that_is_no_interrupt_stays_an_error():
    with interrupts.signals_handled():
        try:
            duckdb.connect().execute("SELECT no_such_column")
        except duckdb.Error as exc:
            interrupts.reraise_stop(exc)  # raises nothing
