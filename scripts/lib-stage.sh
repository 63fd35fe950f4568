# Stage timing for the build and test scripts. Source it; do not run it.
#   stage NAME COMMAND...   runs COMMAND, then prints "== stage NAME: S s"
# (with "(failed, status N)" appended when COMMAND fails) and returns its
# status. COMMAND should be a program, not a shell function: a function run
# here would run without errexit. When VORN_STAGE_LOG names a file, each line
# is appended there as well, so that scripts/test can print them all again at
# the end of a long run.

stage_now() { date +%s.%N; }

# stage_line NAME START [STATUS]: prints the line of a stage begun at START
stage_line() {
  local name=$1 start=$2 rc=${3:-0} secs line
  secs=$(awk -v a="$start" -v b="$(stage_now)" 'BEGIN { printf "%.1f", b - a }')
  line="== stage $name: $secs s"
  [ "$rc" -eq 0 ] || line="$line (failed, status $rc)"
  echo "$line"
  [ -z "${VORN_STAGE_LOG:-}" ] || echo "$line" >> "$VORN_STAGE_LOG"
}

stage() {
  local name=$1 start rc=0
  shift
  start=$(stage_now)
  "$@" || rc=$?
  stage_line "$name" "$start" "$rc"
  return "$rc"
}
