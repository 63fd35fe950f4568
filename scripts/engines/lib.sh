# Shared helpers of the engine scripts. Source it; do not run it.
# Each engine script is `scripts/engines/<name> install|start|ready|stop`.
# A started engine writes its connection facts to $VORN_ENGINE_DIR/<name>.json,
# which the test fixtures read.
set -euo pipefail
VORN_ENGINE_DIR=${VORN_ENGINE_DIR:-/tmp/vorn-engines}
VORN_ENGINE_TOOLS=${VORN_ENGINE_TOOLS:-$HOME/.cache/vorn-engines}
mkdir -p "$VORN_ENGINE_DIR" "$VORN_ENGINE_TOOLS"

engine_state() { echo "$VORN_ENGINE_DIR/$1"; }           # data folder of an engine
engine_info() { echo "$VORN_ENGINE_DIR/$1.json"; }       # connection facts
engine_pidfile() { echo "$VORN_ENGINE_DIR/$1.pid"; }

# wait_until SECONDS DESCRIPTION COMMAND...: retries COMMAND until it succeeds
wait_until() {
  local limit=$1 what=$2; shift 2
  local start=$SECONDS
  until "$@" >/dev/null 2>&1; do
    if (( SECONDS - start >= limit )); then
      echo "engine not ready after ${limit}s: $what" >&2
      return 1
    fi
    sleep 0.5
  done
}

# stop_pidfile NAME: stops the process group recorded for NAME
stop_pidfile() {
  local pf; pf=$(engine_pidfile "$1")
  [ -f "$pf" ] || return 0
  local pid; pid=$(cat "$pf")
  kill -- "-$pid" 2>/dev/null || kill "$pid" 2>/dev/null || true
  for _ in $(seq 1 40); do kill -0 "$pid" 2>/dev/null || break; sleep 0.25; done
  kill -9 -- "-$pid" 2>/dev/null || kill -9 "$pid" 2>/dev/null || true
  rm -f "$pf"
}

# start_daemon NAME LOGFILE COMMAND...: runs COMMAND in its own process group
start_daemon() {
  local name=$1 log=$2; shift 2
  setsid "$@" >"$log" 2>&1 < /dev/null &
  echo $! > "$(engine_pidfile "$name")"
}

pip_install() { python3 -m pip install -q --disable-pip-version-check "$@"; }
