# Helpers shared by the data-engine scripts (postgres, mariadb, sqlite, milvus,
# chroma, minio). Source it after lib.sh; do not run it.

# The test packages' pins, used as pip constraints while installing engine
# clients, so that an engine's dependencies never move a pinned test package.
VORN_TEST_PINS="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/scripts/requirements-test.txt"

# pip_pinned_constrained SPEC...: pip_pinned under the test packages' pins.
# A constraint may not name extras (pip refuses "name[extra]==1"), so the pins
# go to pip with their extras taken off.
pip_pinned_constrained() {
  local pins; pins=$(mktemp)
  sed -E 's/^([A-Za-z0-9_.-]+)\[[^]]*\]/\1/' "$VORN_TEST_PINS" > "$pins"
  local rc=0
  PIP_CONSTRAINT="$pins" pip_pinned "$@" || rc=$?
  rm -f "$pins"
  return $rc
}

# write_info NAME KEY=VALUE...: writes $VORN_ENGINE_DIR/NAME.json, readable by
# the owner only (it holds the per-start password or token). A value made of
# digits only is written as a number; true and false as booleans.
write_info() {
  local name=$1; shift
  local target; target=$(engine_info "$name")
  ( umask 077; python3 - "$target" "$@" <<'PY'
import json, os, sys
target, *pairs = sys.argv[1:]
facts = {}
for pair in pairs:
    key, _, value = pair.partition("=")
    facts[key] = int(value) if value.isdigit() else {"true": True, "false": False}.get(value, value)
tmp = target + ".tmp"
with open(tmp, "w") as f:
    json.dump(facts, f, indent=2)
    f.write("\n")
os.replace(tmp, target)
PY
  )
}

# python_package_dir MODULE: the folder of an installed Python package, found
# without importing it
python_package_dir() {
  python3 -c 'import importlib.util, os, sys
spec = importlib.util.find_spec(sys.argv[1])
sys.exit(1) if spec is None else print(os.path.dirname(spec.origin))' "$1"
}

# Servers that refuse to run as root (PostgreSQL) run as this system account,
# created on first use.
VORN_ENGINE_USER=vorn-engines
ensure_engine_user() {
  id -u "$VORN_ENGINE_USER" >/dev/null 2>&1 && return 0
  useradd --system --no-create-home --home-dir /nonexistent \
    --shell /usr/sbin/nologin "$VORN_ENGINE_USER"
}

# stop_and_clean NAME: stops NAME's process group, removes its data and facts
stop_and_clean() {
  stop_pidfile "$1"
  rm -rf "$(engine_state "$1")" "$(engine_info "$1")"
}

# port_free PORT: nothing listens on 127.0.0.1:PORT
port_free() { ! port_open "$1"; }
