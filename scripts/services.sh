#!/usr/bin/env bash
# Makes sure PostgreSQL (127.0.0.1:5432) and MariaDB (127.0.0.1:3306) answer, starting them if not.
set -uo pipefail

answers() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

wait_for() {
  for _ in $(seq 1 60); do answers "$1" && return 0; sleep 1; done
  return 1
}

if ! answers 5432; then
  echo "PostgreSQL is down; starting it"
  pg_ctlcluster --skip-systemctl-redirect "$(ls /etc/postgresql | head -n 1)" main start || true
fi
if ! answers 3306; then
  echo "MariaDB is down; starting it"
  start-stop-daemon --start --oknodo --background --exec /usr/sbin/mariadbd || true
fi
ok=0
wait_for 5432 || { echo "PostgreSQL does not answer on 127.0.0.1:5432" >&2; ok=1; }
wait_for 3306 || { echo "MariaDB does not answer on 127.0.0.1:3306" >&2; ok=1; }
exit $ok
