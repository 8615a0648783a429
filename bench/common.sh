# shellcheck shell=bash
# Shared by compare.sh and literal_search.sh: settings, installing what the
# benchmarks need, building the programs, building the corpus. Sourced, not run.
#
# Settings (environment):
#   CORPUS       the corpus directory (or the scripts' first argument);
#                default $HOME/.cache/kvx-corpus, built there when missing
#   MAKE_CORPUS  the corpus builder; default ../shared/bench/make_corpus.sh
#                beside the repository
#   BUILD_DIR    the Release build used; default build-bench in the repository
#   SKIP_BUILD=1 use the programs already in BUILD_DIR
#   NO_INSTALL=1 never call apt-get (fail instead when something is missing)

export LC_ALL=C

BENCH_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
REPO_DIR=$(cd "$BENCH_DIR/.." && pwd)
BUILD_DIR=${BUILD_DIR:-$REPO_DIR/build-bench}
MAKE_CORPUS=${MAKE_CORPUS:-$REPO_DIR/../shared/bench/make_corpus.sh}
ALL_PAIRS="r3_esbuild_bin_9M r4_typescript_js_9M s1_random_edits_1M s2_random_edits_10M s3_random_edits_100M s4_random_unrelated_10M"

say() { printf '[bench] %s\n' "$*" >&2; }
die() { printf '[bench] error: %s\n' "$*" >&2; exit 1; }

APT_UPDATED=0
apt_install() { # PACKAGE...
  [ $# -gt 0 ] || return 0
  [ "${NO_INSTALL:-0}" = 1 ] && die "missing packages: $* (NO_INSTALL=1)"
  local sudo=()
  if [ "$(id -u)" != 0 ]; then
    command -v sudo >/dev/null || die "missing packages: $* (not root and no sudo)"
    sudo=(sudo)
  fi
  export DEBIAN_FRONTEND=noninteractive
  if [ "$APT_UPDATED" = 0 ]; then
    say "apt-get update"
    "${sudo[@]}" apt-get update -qq
    APT_UPDATED=1
  fi
  say "apt-get install $*"
  "${sudo[@]}" apt-get install -y -qq "$@" >/dev/null
}

# The toolchain for a Release build with the benchmarks.
need_build_tools() {
  local need=()
  command -v cmake >/dev/null || need+=(cmake)
  command -v g++ >/dev/null || need+=(g++)
  command -v make >/dev/null || need+=(make)
  [ -f /usr/include/benchmark/benchmark.h ] || need+=(libbenchmark-dev)
  apt_install "${need[@]}"
}

# korvex2, korply2 and kvx_micro_bench, Release, in BUILD_DIR (with
# SKIP_BUILD=1: as they are there already).
build_programs() {
  KORVEX2=$BUILD_DIR/bin/korvex2
  KORPLY2=$BUILD_DIR/bin/korply2
  MICRO_BENCH=$BUILD_DIR/bench/kvx_micro_bench
  if [ "${SKIP_BUILD:-0}" = 1 ]; then
    [ -x "$KORVEX2" ] && [ -x "$KORPLY2" ] && [ -x "$MICRO_BENCH" ] || die "SKIP_BUILD=1 but no programs in $BUILD_DIR"
    return
  fi
  need_build_tools
  say "building (Release) in $BUILD_DIR"
  mkdir -p "$BUILD_DIR"
  local log=$BUILD_DIR/bench-build.log
  cmake -S "$REPO_DIR" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release -DKVX_BUILD_BENCH=ON \
    -DKVX_BUILD_TESTS=OFF >"$log" 2>&1 || { cat "$log" >&2; die "cmake configure failed"; }
  cmake --build "$BUILD_DIR" -j2 --target korvex2 korply2 kvx_micro_bench >>"$log" 2>&1 ||
    { tail -40 "$log" >&2; die "build failed"; }
  [ -x "$KORVEX2" ] && [ -x "$KORPLY2" ] && [ -x "$MICRO_BENCH" ] || die "build left no programs in $BUILD_DIR"
}

corpus_complete() { # DIR PAIR...
  local dir=$1 pair
  shift
  for pair in "$@"; do
    [ -s "$dir/$pair/old" ] && [ -s "$dir/$pair/new" ] || return 1
  done
}

# Sets CORPUS (absolute) and builds the pairs asked for when any is missing.
ensure_corpus() { # PAIR...
  CORPUS=${CORPUS:-$HOME/.cache/kvx-corpus}
  if ! corpus_complete "$CORPUS" "$@"; then
    [ -f "$MAKE_CORPUS" ] || die "corpus incomplete in $CORPUS and no builder at $MAKE_CORPUS (set MAKE_CORPUS)"
    local need=()
    command -v npm >/dev/null || need+=(npm)
    command -v python3 >/dev/null || need+=(python3)
    command -v sha256sum >/dev/null || need+=(coreutils)
    apt_install "${need[@]}"
    say "building the corpus in $CORPUS (about 300 MB)"
    bash "$MAKE_CORPUS" "$CORPUS" >&2 || die "corpus build failed"
    corpus_complete "$CORPUS" "$@" || die "corpus still incomplete in $CORPUS"
  fi
  CORPUS=$(cd "$CORPUS" && pwd)
}

# A build's program: in bin/, or where builds made before the programs had
# a directory of their own put it.
program() {
  if [ -x "$1/bin/$2" ]; then
    echo "$1/bin/$2"
  elif [ "$2" = korvex2 ]; then
    echo "$1/generator/korvex2"
  else
    echo "$1/applier/korply2"
  fi
}

# Wall seconds of one command, its output thrown away.
timed() {
  local start end
  start=$EPOCHREALTIME
  "$@" >/dev/null 2>&1
  end=$EPOCHREALTIME
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.4f\n", b - a }'
}

stats() { # min and median of the numbers on standard input
  sort -g | awk '{ v[NR] = $1 } END { printf "%.4f %.4f\n", v[1], (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
