"""The `wend` command's handling of Ctrl-C and SIGTERM.

While `signals_handled` is in force, SIGINT raises KeyboardInterrupt and SIGTERM raises
`Terminated` in the main thread. DuckDB checks for signals only between its tasks, so a long
task on the main thread would run to its end: when the main thread has not taken the signal
within `STUCK_AFTER` seconds, a watcher thread interrupts every DuckDB connection registered
with `watch`, and the handler, once it runs, leaves the raise to the run's checks, so that the
cleanups on the way up run whole. DuckDB reports a signal as an error of its own either way;
`reraise_stop` gives the interrupt back to the run. Callbacks registered with `on_signal` run
at the first signal, before anything unwinds.
"""

from __future__ import annotations

import contextlib
import logging
import os
import signal
import threading
import time
import weakref
from collections.abc import Callable, Iterator
from typing import Any

logger = logging.getLogger(__name__)

HANDLED_SIGNALS = (signal.SIGINT, signal.SIGTERM)
STUCK_AFTER = 0.2


class Terminated(KeyboardInterrupt):
    """SIGTERM, raised where the command is, so that it unwinds and cleans up as on Ctrl-C."""


_watched: weakref.WeakSet[Any] = weakref.WeakSet()
_signal_callbacks: list[Callable[[], None]] = []
_watched_guard = threading.Lock()
_received: int | None = None  # the first signal of the run
_raised_before_handler = False  # a check raised it before the Python handler ran
_handler_calls = 0
_leave_to_checks = False  # the watcher interrupted DuckDB: the handler's next call raises nothing


def watch(conn: Any) -> Any:
    """Register a DuckDB connection to be interrupted on a signal; returns it."""
    with _watched_guard:
        _watched.add(conn)
    return conn


def on_signal(callback: Callable[[], None]) -> None:
    """Have `callback` called at the run's first signal, before the interrupt is raised."""
    if callback not in _signal_callbacks:
        _signal_callbacks.append(callback)


def _call_back() -> None:
    for callback in list(_signal_callbacks):
        try:
            callback()
        except Exception as exc:
            logger.debug("A signal callback failed: %s", exc)


def stop_requested() -> KeyboardInterrupt | None:
    """The interrupt to raise when a signal arrived, else none."""
    if _received is None:
        return None
    return Terminated() if _received == signal.SIGTERM else KeyboardInterrupt()


def raise_if_stopped() -> None:
    """Raise the interrupt when a signal arrived."""
    global _raised_before_handler
    stop = stop_requested()
    if stop is not None:
        _raised_before_handler = _handler_calls == 0
        raise stop


def reraise_stop(exc: BaseException | None) -> None:
    """Raise the interrupt behind `exc`: a signal received, or a KeyboardInterrupt in its chain."""
    raise_if_stopped()
    seen = set()
    cause: BaseException | None = exc
    while cause is not None and id(cause) not in seen:
        if isinstance(cause, KeyboardInterrupt):
            raise cause
        seen.add(id(cause))
        cause = cause.__cause__ or cause.__context__


def _handler(signum: int, frame: Any) -> None:
    global _received, _handler_calls, _leave_to_checks
    _handler_calls += 1
    if _handler_calls == 1:
        _call_back()
    _received = _received or signum
    if _leave_to_checks:
        _leave_to_checks = False
        return
    if _handler_calls == 1 and _raised_before_handler:
        return  # already raised by a check after the watcher saw the signal
    # DuckDB can take the raise and leave its worker threads on the query: stop them too.
    _interrupt_watched()
    raise Terminated() if signum == signal.SIGTERM else KeyboardInterrupt()


def _interrupt_watched() -> bool:
    """Interrupt every watched DuckDB connection; whether one took it. No lock: this runs in a
    signal handler too, which may have stopped the main thread inside `watch`."""
    try:
        conns = list(_watched)
    except RuntimeError:  # changed while listed
        conns = []
    interrupted = False
    for conn in conns:
        with contextlib.suppress(Exception):  # a closed connection refuses
            conn.interrupt()
            interrupted = True
    return interrupted


def _watcher(read_fd: int) -> None:
    global _received, _leave_to_checks
    while True:
        try:
            data = os.read(read_fd, 64)
        except OSError:
            return
        if not data:
            return
        handled = [signum for signum in data if signum in HANDLED_SIGNALS]
        if not handled:
            continue
        _received = _received or handled[0]
        calls = _handler_calls
        waited = 0.0
        while _handler_calls == calls and waited < STUCK_AFTER:
            time.sleep(0.01)
            waited += 0.01
        if _handler_calls != calls:
            continue  # the main thread took it
        # Set before DuckDB returns, so that the handler finds it.
        _leave_to_checks = True
        if not _interrupt_watched():
            # The main thread waits elsewhere: the handler raises once it runs.
            _leave_to_checks = False


@contextlib.contextmanager
def signals_handled() -> Iterator[None]:
    """Handle SIGINT and SIGTERM as above, in the main thread; elsewhere do nothing."""
    global _received, _raised_before_handler, _handler_calls, _leave_to_checks
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    _received, _raised_before_handler, _handler_calls, _leave_to_checks = None, False, 0, False
    previous = {}
    for signum in HANDLED_SIGNALS:
        current = signal.getsignal(signum)
        if signum == signal.SIGINT and current == signal.SIG_IGN:
            continue  # started in the background: Ctrl-C is not for this process
        previous[signum] = signal.signal(signum, _handler)
    read_fd, write_fd = os.pipe()
    os.set_blocking(write_fd, False)
    previous_fd = signal.set_wakeup_fd(write_fd, warn_on_full_buffer=False)
    watcher = threading.Thread(target=_watcher, args=(read_fd,), name="wend-signals", daemon=True)
    watcher.start()
    try:
        yield
    finally:
        signal.set_wakeup_fd(previous_fd)
        for signum, handler in previous.items():
            signal.signal(signum, handler)
        os.close(write_fd)
        watcher.join(timeout=5)
        os.close(read_fd)
        _received = None
