#!/usr/bin/env bash
# Throwaway MariaDB server for the database tests.
#
#   scripts/mariadb-test-server.sh start   initialises a data folder in a new
#       temporary folder, starts mariadbd on a Unix socket in that folder and
#       on a free loopback TCP port, waits until it answers, creates a test
#       database and a test user with a random password, and prints the
#       connection details as shell "export" lines (eval them):
#         ZANDREL_TEST_MYSQL_DIR, _SOCKET, _HOST, _PORT, _USER, _PASSWORD, _DB
#       The same lines are kept in "$ZANDREL_TEST_MYSQL_DIR/env".
#       With ZANDREL_TEST_MYSQL_OWNER_PID set, the server is also stopped
#       when that process ends.
#   scripts/mariadb-test-server.sh stop [DIR]   shuts the server of DIR
#       (default: $ZANDREL_TEST_MYSQL_DIR) down and removes the folder.
#   scripts/mariadb-test-server.sh createdb NAME | dropdb NAME   makes (or
#       drops) database NAME on the server of $ZANDREL_TEST_MYSQL_DIR, with
#       all rights on it for the test user.
#   scripts/mariadb-test-server.sh fixture-start FILE | fixture-stop FILE
#       the CTest fixture of a test run: starts one server for the run (it
#       is also stopped when the calling process, CTest, ends) and writes
#       its "export" lines to FILE; without the server packages FILE says
#       ZANDREL_TEST_MYSQL_UNAVAILABLE and the tests skip. fixture-stop
#       stops the server of FILE and removes FILE.
#
# Installs nothing: needs the mariadb-server and mariadb-client packages.
# Exit codes: 0 done, 1 failure, 77 mariadbd or mariadb-install-db missing.
set -euo pipefail

MARKER=".zandrel-mariadb-test"
# Settings for a small, fast, throwaway server (durability is not wanted).
SERVER_OPTS=(--innodb-log-file-size=4M --innodb-buffer-pool-size=16M --innodb-flush-method=nosync
  --innodb-doublewrite=0 --innodb-flush-log-at-trx-commit=0 --performance-schema=0)

die() { echo "mariadb-test-server: $*" >&2; exit 1; }

find_tool() {
  local t
  for t in "$@"; do
    if command -v "$t" >/dev/null 2>&1; then command -v "$t"; return 0; fi
    for d in /usr/sbin /usr/bin /usr/local/sbin /usr/local/bin; do
      if [ -x "$d/$t" ]; then echo "$d/$t"; return 0; fi
    done
  done
  return 1
}

free_port() {
  if command -v python3 >/dev/null 2>&1; then
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
  else
    echo $(( 20000 + RANDOM % 20000 ))
  fi
}

start() {
  local mariadbd install_db client
  mariadbd=$(find_tool mariadbd mysqld) || { echo "mariadb-test-server: mariadbd not found (install mariadb-server)" >&2; exit 77; }
  install_db=$(find_tool mariadb-install-db mysql_install_db) || { echo "mariadb-test-server: mariadb-install-db not found (install mariadb-server)" >&2; exit 77; }
  client=$(find_tool mariadb mysql) || { echo "mariadb-test-server: mariadb client not found (install mariadb-client)" >&2; exit 77; }

  local dir
  dir=$(mktemp -d "${TMPDIR:-/tmp}/zandrel-mariadb.XXXXXX")
  touch "$dir/$MARKER"
  local user_opt=()
  if [ "$(id -u)" -eq 0 ]; then user_opt=(--user=root); fi

  # Initialising a data folder takes seconds; it is done once per server
  # version into a template folder and copied for each start.
  local version template
  version=$("$mariadbd" --version 2>/dev/null | tr -c 'A-Za-z0-9.\n' '_' | head -c 80)
  template="${TMPDIR:-/tmp}/zandrel-mariadb-template-$(id -u)-${version}"
  if [ ! -f "$template/.complete" ]; then
    local build
    build=$(mktemp -d "${TMPDIR:-/tmp}/zandrel-mariadb-init.XXXXXX")
    if ! "$install_db" --no-defaults --datadir="$build/data" "${user_opt[@]}" \
          --auth-root-authentication-method=normal --skip-test-db --skip-name-resolve \
          "${SERVER_OPTS[@]}" >"$build/install.log" 2>&1; then
      cat "$build/install.log" >&2
      rm -rf "$build" "$dir"
      die "mariadb-install-db failed"
    fi
    touch "$build/.complete"
    # Another start may have won the race; either template is good.
    mv -T "$build" "$template" 2>/dev/null || rm -rf "$build"
  fi
  cp -a "$template/data" "$dir/data"

  local port
  port=$(free_port)
  "$mariadbd" --no-defaults --datadir="$dir/data" "${user_opt[@]}" \
    --socket="$dir/mysql.sock" --port="$port" --bind-address=127.0.0.1 \
    --pid-file="$dir/mariadbd.pid" --log-error="$dir/error.log" \
    --skip-name-resolve --skip-log-bin "${SERVER_OPTS[@]}" \
    --character-set-server=utf8mb4 --collation-server=utf8mb4_general_ci \
    >/dev/null 2>&1 &
  local pid=$!
  echo "$pid" >"$dir/launcher.pid"

  local i
  for i in $(seq 1 300); do
    if "$client" --no-defaults --protocol=socket --socket="$dir/mysql.sock" -uroot -e 'SELECT 1' >/dev/null 2>&1; then
      break
    fi
    if ! kill -0 "$pid" 2>/dev/null; then
      cat "$dir/error.log" >&2 || true
      rm -rf "$dir"
      die "mariadbd ended while starting"
    fi
    sleep 0.05
  done
  if ! "$client" --no-defaults --protocol=socket --socket="$dir/mysql.sock" -uroot -e 'SELECT 1' >/dev/null 2>&1; then
    kill "$pid" 2>/dev/null || true
    cat "$dir/error.log" >&2 || true
    rm -rf "$dir"
    die "mariadbd did not answer"
  fi

  local password db=zandrel_test dbuser=zandrel
  password=$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')
  "$client" --no-defaults --protocol=socket --socket="$dir/mysql.sock" -uroot <<SQL
CREATE DATABASE $db CHARACTER SET utf8mb4;
CREATE USER '$dbuser'@'localhost' IDENTIFIED BY '$password';
CREATE USER '$dbuser'@'127.0.0.1' IDENTIFIED BY '$password';
GRANT ALL PRIVILEGES ON $db.* TO '$dbuser'@'localhost';
GRANT ALL PRIVILEGES ON $db.* TO '$dbuser'@'127.0.0.1';
SQL

  {
    echo "export ZANDREL_TEST_MYSQL_DIR='$dir'"
    echo "export ZANDREL_TEST_MYSQL_SOCKET='$dir/mysql.sock'"
    echo "export ZANDREL_TEST_MYSQL_HOST='127.0.0.1'"
    echo "export ZANDREL_TEST_MYSQL_PORT='$port'"
    echo "export ZANDREL_TEST_MYSQL_USER='$dbuser'"
    echo "export ZANDREL_TEST_MYSQL_PASSWORD='$password'"
    echo "export ZANDREL_TEST_MYSQL_DB='$db'"
  } >"$dir/env"
  chmod 600 "$dir/env"
  # With an owner process named, the server is stopped once that process
  # has ended, even when it never called "stop" (a crash, a time-out).
  local owner=${ZANDREL_TEST_MYSQL_OWNER_PID:-}
  if [ -n "$owner" ]; then
    ( while kill -0 "$owner" 2>/dev/null && [ -d "$dir" ]; do sleep 1; done
      "$0" stop "$dir" ) </dev/null >/dev/null 2>&1 &
  fi
  cat "$dir/env"
}

stop() {
  local dir=${1:-${ZANDREL_TEST_MYSQL_DIR:-}}
  [ -n "$dir" ] || die "stop: no folder given and ZANDREL_TEST_MYSQL_DIR is not set"
  [ -d "$dir" ] || return 0
  [ -f "$dir/$MARKER" ] || die "stop: $dir is not a test-server folder"
  local pid=""
  if [ -f "$dir/mariadbd.pid" ]; then pid=$(cat "$dir/mariadbd.pid"); fi
  if [ -z "$pid" ] && [ -f "$dir/launcher.pid" ]; then pid=$(cat "$dir/launcher.pid"); fi
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    # Nothing in the folder is kept, so the server need not shut down
    # cleanly; once killed it runs no more code, so the folder can go while
    # the kernel still tears the process down (a second or so).
    kill -KILL "$pid" 2>/dev/null || true
  fi
  rm -rf "$dir"
}

root_sql() {
  local dir=${ZANDREL_TEST_MYSQL_DIR:-} client
  [ -n "$dir" ] && [ -f "$dir/$MARKER" ] || die "ZANDREL_TEST_MYSQL_DIR does not name a test server"
  client=$(find_tool mariadb mysql) || die "mariadb client not found (install mariadb-client)"
  "$client" --no-defaults --protocol=socket --socket="$dir/mysql.sock" -uroot -e "$1"
}

database() {
  local what=$1 name=${2:-}
  [[ "$name" =~ ^[A-Za-z0-9_]{1,64}$ ]] || die "$what: bad database name '$name'"
  if [ "$what" = createdb ]; then
    local user=${ZANDREL_TEST_MYSQL_USER:-zandrel}
    root_sql "CREATE DATABASE IF NOT EXISTS \`$name\` CHARACTER SET utf8mb4;
      GRANT ALL PRIVILEGES ON \`$name\`.* TO '$user'@'localhost';
      GRANT ALL PRIVILEGES ON \`$name\`.* TO '$user'@'127.0.0.1';"
  else
    root_sql "DROP DATABASE IF EXISTS \`$name\`;"
  fi
}

fixture_start() {
  local file=${1:-}
  [ -n "$file" ] || die "fixture-start: no file given"
  rm -f "$file"
  local out rc=0
  out=$(ZANDREL_TEST_MYSQL_OWNER_PID=$PPID start) || rc=$?
  if [ "$rc" -eq 77 ]; then
    echo "export ZANDREL_TEST_MYSQL_UNAVAILABLE='1'" >"$file"
    echo "mariadb-test-server: no MariaDB server packages; the tests that need one are skipped"
    return 0
  fi
  [ "$rc" -eq 0 ] || exit "$rc"
  ( umask 077; printf '%s\n' "$out" >"$file" )
  echo "MariaDB test server for this run: $(grep -o "ZANDREL_TEST_MYSQL_DIR='[^']*'" "$file")"
}

fixture_stop() {
  local file=${1:-} dir
  [ -n "$file" ] || die "fixture-stop: no file given"
  [ -f "$file" ] || return 0
  dir=$(sed -n "s/^export ZANDREL_TEST_MYSQL_DIR='\(.*\)'$/\1/p" "$file")
  rm -f "$file"
  [ -z "$dir" ] || stop "$dir"
}

case "${1:-}" in
  start) start ;;
  stop) shift; stop "$@" ;;
  createdb|dropdb) database "$@" ;;
  fixture-start) fixture_start "${2:-}" ;;
  fixture-stop) fixture_stop "${2:-}" ;;
  *) echo "usage: $0 start | stop [DIR] | createdb NAME | dropdb NAME | fixture-start FILE | fixture-stop FILE" >&2; exit 2 ;;
esac
