# Shared by the end-to-end scripts: a scratch folder, the processes started
# (ended on exit), failing with the case's name, and virtual-scope on a
# free port. Sourced after case_name is set.
work=$(mktemp -d)
pids=()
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

# virtual-scope on a free port; its first line names the port ($port).
start_scope() {
  "$VIRTUAL_SCOPE" --port 0 "$@" >"$work/scope.out" 2>"$work/scope.err" &
  pids+=($!)
  for _ in $(seq 100); do
    port=$(sed -n 's/.*:\([0-9]*\)$/\1/p' "$work/scope.out")
    [ -n "$port" ] && return 0
    sleep 0.05
  done
  fail "virtual-scope did not start: $(cat "$work/scope.err")"
}
