# Sourced by the scripts: runs a long step with its output in a log file, and
# keeps the user informed meanwhile with one line every 30 seconds on
# standard error, such as
#   ... building build-sanitize: 45% after 2 min 30 s
#   ... testing build: 120/434 tests done after 1 min 0 s
# The figure is the latest one in the log: make's "[ NN%]", ctest's "N/M Test",
# or what the step's own function (--figure FUNCTION LOG) prints; with none,
# the line just says it is still running.
#
#   run_logged [--figure FUNCTION] WHAT LOG COMMAND...
#
# COMMAND runs in the foreground, so that Ctrl-C stops it as before, with no
# standard input; its status is run_logged's. It may be a function, but one
# that chains its steps with && rather than relying on set -e, which does not
# apply inside it here. The line printer runs beside it and ends with it, or
# with the calling script.

progress_interval=30

# elapsed SECONDS: "2 min 30 s".
elapsed() {
  if [ "$1" -ge 60 ]; then echo "$(($1 / 60)) min $(($1 % 60)) s"; else echo "$1 s"; fi
}

# log_figure LOG: the latest progress figure in a build or ctest log, or nothing.
log_figure() {
  tac "$1" 2>/dev/null | grep -m 1 -oE '^\[ *[0-9]+%\]|^ *[0-9]+/[0-9]+ Test' | sed -E '
    s/^\[ *([0-9]+%)\]/\1/
    s/^ *([0-9]+\/[0-9]+) Test/\1 tests done/' || true
}

run_logged() {
  local figure=log_figure
  if [ "$1" = --figure ]; then figure=$2; shift 2; fi
  local what=$1 log=$2
  shift 2
  local script_pid=$$ started=${EPOCHREALTIME/./}
  (
    # Each line comes at its half-minute mark after the start, half a second
    # early rather than late, so that no line follows the one before it by
    # more than 30 seconds, however long the figure takes. Times are in
    # microseconds. The sleep holds none of the script's output, which a
    # caller may be reading to its end.
    mark=$((progress_interval * 1000000 - 500000))
    while :; do
      wait_for=$((started + mark - ${EPOCHREALTIME/./}))
      [ "$wait_for" -le 0 ] || sleep "$((wait_for / 1000000)).$(printf '%06d' $((wait_for % 1000000)))" >/dev/null 2>&1 || break
      kill -0 "$script_pid" 2>/dev/null || break
      shown=$("$figure" "$log")
      echo "  ... $what: ${shown:-still running} after $(elapsed $(((${EPOCHREALTIME/./} - started + 500000) / 1000000)))" >&2
      mark=$((mark + progress_interval * 1000000))
    done
  ) &
  local printer=$!
  local status=0
  "$@" </dev/null >"$log" 2>&1 || status=$?
  kill "$printer" 2>/dev/null || true
  wait "$printer" 2>/dev/null || true
  return "$status"
}
