#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer) and runs one of them.
#
#   fuzz/run.sh TARGET SECONDS [libFuzzer options...]
#   fuzz/run.sh fuzz_apply 1200
#
# TARGET is fuzz_apply, fuzz_roundtrip, fuzz_search or fuzz_api. New inputs
# collect in fuzz/build-fuzz/corpus-TARGET; the seeds in fuzz/corpus/TARGET
# are read, never written. A failing input lands in
# fuzz/build-fuzz/artifacts-TARGET/: minimise it (-minimize_crash=1
# -runs=10000 on the file), copy it into fuzz/corpus/TARGET, and the replay
# test in the normal build runs it.
set -euo pipefail

if [ $# -lt 2 ]; then
  echo "usage: $0 TARGET SECONDS [libFuzzer options...]" >&2
  exit 2
fi
target=$1
seconds=$2
shift 2
case $target in
  fuzz_apply | fuzz_roundtrip | fuzz_search | fuzz_api) ;;
  *) echo "unknown target '$target' (fuzz_apply, fuzz_roundtrip, fuzz_search, fuzz_api)" >&2; exit 2 ;;
esac

here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(dirname "$here")
build=${KVX_FUZZ_BUILD_DIR:-$here/build-fuzz}

# clang with its runtime libraries (libFuzzer and the sanitizers).
probe() {
  echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' |
    clang++ -x c++ -fsanitize=fuzzer,address,undefined - -o /dev/null >/dev/null 2>&1
}
if ! command -v clang++ >/dev/null || ! command -v cmake >/dev/null || ! probe; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq clang libclang-rt-14-dev cmake make
  probe || { echo "clang cannot link -fsanitize=fuzzer,address,undefined" >&2; exit 1; }
fi

cmake -S "$source_dir" -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKVX_BUILD_FUZZ=ON -DKVX_SANITIZE=ON -DKVX_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j2 --target "$target"

corpus=$build/corpus-$target
artifacts=$build/artifacts-$target
mkdir -p "$corpus" "$artifacts"

# The targets work in a scratch directory of their own under TMPDIR; memory
# is quicker than the disk for their many small files.
if [ -z "${TMPDIR:-}" ] && [ -w /dev/shm ]; then
  export TMPDIR=/dev/shm
fi
export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# One process: the machine's two cores are shared.
exec "$build/fuzz/$target" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -max_len=8192 \
  -print_final_stats=1 -artifact_prefix="$artifacts/" "$@" "$corpus" "$here/corpus/$target"
