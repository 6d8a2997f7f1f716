"""Leader of a Sling process group: starts Sling in the group and ends the whole group, Sling and
the programs it started (sqlite3, duckdb), as soon as wend is gone.

Run as a program: `python -I -S sling_guard.py FD PROGRAM ARG...`. FD is the read end of a pipe
whose write end only wend holds: it reads end-of-file once wend has ended, however it ended.
The guard exits with Sling's exit code. It imports nothing of wend's, so that it starts fast.
"""

import os
import select
import signal
import sys


def main(argv: list[str]) -> int:
    watched = int(argv[1])
    program = argv[2:]
    pid = os.posix_spawn(program[0], program, os.environ)
    process = os.pidfd_open(pid)
    poller = select.poll()
    poller.register(watched, select.POLLIN | select.POLLHUP)
    poller.register(process, select.POLLIN)
    while True:
        ready = {fd for fd, _ in poller.poll()}
        if process in ready:
            _, status = os.waitpid(pid, 0)
            code = os.waitstatus_to_exitcode(status)
            return code if code >= 0 else 128 - code
        if watched in ready:
            os.killpg(0, signal.SIGKILL)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
