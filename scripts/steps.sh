# shellcheck shell=bash
# Sourced by the set-up scripts. `step` announces a step on one line and
# keeps its output in a log; the log is shown only when the step fails, from
# the first line ninja marks "FAILED:" (the compiler's error) or else its
# last lines, and is kept for reading in full.

# step "WHAT" COMMAND...: runs COMMAND; on failure prints what failed and
# exits with its status.
step() {
  local what=$1 log status=0 first
  shift
  echo "-- $what"
  log=$(mktemp "${TMPDIR:-/tmp}/supervisor-step.XXXXXX")
  "$@" >"$log" 2>&1 || status=$?
  if [ "$status" -eq 0 ]; then
    rm -f "$log"
    return 0
  fi
  {
    echo "failed (status $status): $what"
    echo "command: $*"
    first=$(grep -n -m 1 '^FAILED: ' "$log" | cut -d: -f1 || true)
    if [ -n "$first" ]; then
      echo "output from the first failure on (80 lines at most; all of it in $log):"
      tail -n "+$first" "$log" | head -n 80
    else
      echo "last 40 lines of output (all of it in $log):"
      tail -n 40 "$log"
    fi
  } >&2
  exit "$status"
}
