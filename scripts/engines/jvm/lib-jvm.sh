# Helpers of the engines that run on the JVM (Neo4j, OpenSearch, Elasticsearch).
# Source it after lib.sh. Each engine keeps its jar list in
# scripts/engines/jvm/<engine>/pom.xml and its launcher in a single .java file
# there; install resolves the jars with Maven into $VORN_ENGINE_TOOLS and
# compiles the launcher once.

JVM_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# Maven's local repository, shared by the JVM engines: a second install reads
# every jar from here and asks no registry.
VORN_M2=${VORN_M2:-$VORN_ENGINE_TOOLS/m2}

# The engines are pinned to releases that run on Java 17; Debian's JDK 17 is
# used whenever it is there, whatever the default Java of the machine is.
JAVA17_HOME=/usr/lib/jvm/java-17-openjdk-amd64
jvm_use_java17() {
  if [ -x "$JAVA17_HOME/bin/javac" ]; then
    export JAVA_HOME=$JAVA17_HOME
    case ":$PATH:" in *":$JAVA17_HOME/bin:"*) ;; *) export PATH="$JAVA17_HOME/bin:$PATH" ;; esac
  fi
}
jvm_use_java17

# jvm_need_tools: installs a Java 17 JDK and Maven from Debian when missing.
jvm_need_tools() {
  local missing=()
  [ -x "$JAVA17_HOME/bin/javac" ] || missing+=(openjdk-17-jdk-headless)
  command -v mvn >/dev/null || missing+=(maven)
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" != 0 ]; then
    echo "missing system packages: ${missing[*]} (install them with apt-get)" >&2
    return 1
  fi
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
  jvm_use_java17
}

# jvm_stamp ENGINE: a digest of everything the installed tree is built from.
jvm_stamp() {
  (cd "$JVM_DIR" && find "$1" lib-jvm.sh -type f | LC_ALL=C sort | xargs cat) | sha256sum | cut -c1-16
}

# jvm_mvn ARGS...: Maven in batch mode on the shared local repository; its
# output is shown only when it fails.
jvm_mvn() {
  local out; out=$(mktemp)
  if ! mvn -B -ntp -Dstyle.color=never -Dmaven.repo.local="$VORN_M2" "$@" >"$out" 2>&1; then
    grep -E "ERROR|FAIL" "$out" | head -n 40 >&2
    rm -f "$out"
    return 1
  fi
  rm -f "$out"
}

# jvm_javac ENGINE OUT: compiles the engine's launcher against OUT/lib into OUT/classes.
jvm_javac() {
  mkdir -p "$2/classes"
  javac -nowarn -d "$2/classes" -cp "$2/lib/*" "$JVM_DIR/$1"/*.java
}

# jvm_installed ENGINE: true when the tools of ENGINE are built from the current sources.
jvm_installed() {
  local dest=$VORN_ENGINE_TOOLS/$1
  [ -f "$dest/stamp" ] && [ "$(cat "$dest/stamp")" = "$(jvm_stamp "$1")" ]
}
