# The further interpreters the package is built and tested for, beside the
# default python3. Source it; do not run it.
#   python_for 3.13   prints the path of a CPython 3.13 interpreter, or fails
# VORN_PYTHON_3_13 (and so on) names one explicitly; otherwise python3.13 on
# PATH, then the newest pyenv installation of that release.

python_for() {
  local version=$1 var candidates=() c
  var="VORN_PYTHON_${version//./_}"
  [ -z "${!var:-}" ] || candidates+=("${!var}")
  c=$(command -v "python$version" 2>/dev/null) && candidates+=("$c")
  if command -v pyenv >/dev/null 2>&1; then
    for c in $(ls -d "$(pyenv root)/versions/$version".* 2>/dev/null | sort -V -r); do
      candidates+=("$c/bin/python$version")
    done
  fi
  for c in "${candidates[@]}"; do
    # a pyenv shim of a release that is not selected exists but does not run
    if "$c" -c "import sys; sys.exit(sys.version_info[:2] != tuple(map(int, '$version'.split('.'))))" 2>/dev/null; then
      echo "$c"
      return 0
    fi
  done
  echo "no CPython $version found (set VORN_PYTHON_${version//./_})" >&2
  return 1
}
