#!/usr/bin/env bash
# Makes sure PostgreSQL (127.0.0.1:5432) and MariaDB (127.0.0.1:3306) answer, starting them if not.
#
# MariaDB is the system's own instance, known by the pid file and the data folder of the server's
# configuration: another mariadbd on the machine (a test's private instance) is never taken for it.
set -uo pipefail

MARIADBD=/usr/sbin/mariadbd

answers() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

wait_for() {
  for _ in $(seq 1 60); do answers "$1" && return 0; sleep 1; done
  return 1
}

# The value of a [mysqld] option of the server's configuration, or the default given.
mysqld_option() {
  local value
  value=$(my_print_defaults --mysqld 2>/dev/null | sed -n "s/^--$1=//p" | tail -n 1)
  echo "${value:-$2}"
}

# The pid of the system's MariaDB when it runs: the process of the pid file, a mariadbd that works
# in the configured data folder. Fails for a missing or stale pid file.
system_mariadb_pid() {
  local pid_file=$1 datadir=$2 pid
  pid=$(cat "$pid_file" 2>/dev/null) || return 1
  [[ $pid =~ ^[0-9]+$ ]] || return 1
  [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$MARIADBD" ] || return 1
  [ "$(readlink -f "/proc/$pid/cwd" 2>/dev/null)" = "$(readlink -f "$datadir")" ] || return 1
  echo "$pid"
}

start_system_mariadb() {
  local pid_file datadir user pid
  pid_file=$(mysqld_option pid-file /run/mysqld/mysqld.pid)
  datadir=$(mysqld_option datadir /var/lib/mysql)
  user=$(mysqld_option user mysql)
  if pid=$(system_mariadb_pid "$pid_file" "$datadir"); then
    echo "MariaDB (pid $pid) does not answer yet; waiting for it"
    return 0
  fi
  echo "MariaDB is down; starting it"
  rm -f "$pid_file"  # stale: its pid, if any, is another process now
  install -d -o "$user" -g "$user" "$(dirname "$pid_file")"
  start-stop-daemon --start --background --pidfile "$pid_file" --exec "$MARIADBD"
}

main() {
  if ! answers 5432; then
    echo "PostgreSQL is down; starting it"
    pg_ctlcluster --skip-systemctl-redirect "$(ls /etc/postgresql | head -n 1)" main start || true
  fi
  if ! answers 3306; then
    start_system_mariadb || true
  fi
  local ok=0
  wait_for 5432 || { echo "PostgreSQL does not answer on 127.0.0.1:5432" >&2; ok=1; }
  wait_for 3306 || { echo "MariaDB does not answer on 127.0.0.1:3306" >&2; ok=1; }
  return $ok
}

# Sourced, the script only defines its functions.
if [[ "${BASH_SOURCE[0]}" == "$0" ]]; then
  main
  exit $?
fi
