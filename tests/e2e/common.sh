# Shared by the end-to-end scripts: a scratch folder, the processes started
# (each under the name of its role, ended on exit), waiting for conditions,
# failing with the case's name, and virtual-scope on a free port. Sourced
# after case_name is set.
work=$(mktemp -d)
# Only the devices a case sets up: never an oscilloscope attached to this
# machine, nor what the user's environment names.
export ROMWRITE_LIBUSB=off
unset ROMWRITE_SIMULATE ROMWRITE_USBIP
declare -A role_pid=()
# Only the children still running are ended: a pid reaped earlier may by now
# belong to another test's process (pids wrap quickly while tests run).
cleanup() {
  local running
  running=$(jobs -pr)
  [ -n "$running" ] && kill $running 2>/dev/null
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

fail() { echo "FAIL ($case_name): $*" >&2; exit 1; }

# Runs a command in the background as ROLE: start_role ROLE COMMAND...
start_role() {
  local role=$1
  shift
  "$@" &
  role_pid[$role]=$!
}

# Ends ROLE's process and waits for it.
stop_role() {
  local pid=${role_pid[$1]}
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

# True while ROLE's process runs.
running() { kill -0 "${role_pid[$1]}" 2>/dev/null; }

# Waits up to SECONDS for COMMAND... to succeed: wait_for SECONDS COMMAND...
wait_for() {
  local seconds=$1
  shift
  local tries=$((seconds * 20))
  for _ in $(seq "$tries"); do
    "$@" && return 0
    sleep 0.05
  done
  return 1
}

# virtual-scope on a free port as ROLE, its output in $work/ROLE.out and
# .err; its first line names the port ($port): start_scope_as ROLE ARGS...
start_scope_as() {
  local role=$1
  shift
  start_role "$role" "$VIRTUAL_SCOPE" --port 0 "$@" >"$work/$role.out" 2>"$work/$role.err"
  scope_port() { port=$(sed -n 's/.*:\([0-9]*\)$/\1/p' "$work/$role.out"); [ -n "$port" ]; }
  wait_for 10 scope_port || fail "virtual-scope ($role) did not start: $(cat "$work/$role.err")"
}
start_scope() { start_scope_as scope "$@"; }

# True once the first N bytes of FILE equal those of EXPECTED.
written_up_to() { cmp -s -n "$3" "$1" "$2"; }
