#!/usr/bin/env bash
# A round trip of a large pair: korvex2 writes the delta of a 401 MiB NEW
# against a 384 MiB OLD, korply2 rebuilds NEW from it, cmp checks the
# result. Prints wall time, CPU time and peak memory (GNU time -v) of both
# programs.
#
#   bench/large_roundtrip.sh [BUILD_DIR]
#
# BUILD_DIR (default build-large) is configured as a Release build and the
# two programs are built in it. The files go to a directory under TMPDIR
# (default /tmp) that is removed at the end; they take about 1.2 GB.
#
# NEW is OLD with these changes, so that chunks match OLD on both sides of
# offset 16,777,215, the largest a Found chunk can code:
#   - a byte changed about every 100 KiB all through (Partial chunks inside
#     long runs of Follow chunks that cross that offset);
#   - two 64 KiB blocks below it swapped (Found chunks below it);
#   - at OLD offset 24 MiB, a copy of 1 MiB of OLD from offset 20 MiB
#     inserted: it can only be found above the Found limit, so it is stored
#     as literal bytes, and Follow chunks go on behind it;
#   - 16 MiB of new bytes at the end.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
top=$(dirname "$here")
build=${1:-$top/build-large}

if [ ! -x /usr/bin/time ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq time
fi

cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKVX_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j2 --target korvex2 korply2 >/dev/null
korvex2=$build/bin/korvex2
korply2=$build/bin/korply2

work=$(mktemp -d "${TMPDIR:-/tmp}/kvx-large-XXXXXX")
trap 'rm -rf "$work"' EXIT

g++ -O2 -std=c++20 -o "$work/make_pair" -x c++ - <<'EOF'
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

std::uint64_t state = 20240607;
std::uint64_t next() {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

void fill(std::uint8_t* at, std::size_t n) {
    for (std::size_t i = 0; i < n; i += 8) {
        const std::uint64_t v = next();
        for (std::size_t k = 0; k < 8 && i + k < n; ++k) {
            at[i + k] = static_cast<std::uint8_t>(v >> (8 * k));
        }
    }
}

void put(std::FILE* out, const std::uint8_t* data, std::size_t n) {
    if (std::fwrite(data, 1, n, out) != n) {
        std::perror("write");
        std::exit(1);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        return 2;
    }
    constexpr std::size_t kMiB = 1u << 20;
    constexpr std::size_t kOldSize = 384 * kMiB;
    std::vector<std::uint8_t> old(kOldSize);
    fill(old.data(), old.size());
    std::FILE* oldFile = std::fopen(argv[1], "wb");
    put(oldFile, old.data(), old.size());
    std::fclose(oldFile);

    std::vector<std::uint8_t> neu = old;
    for (std::size_t i = 4096; i < neu.size(); i += 90 * 1024 + next() % (20 * 1024)) {
        neu[i] ^= 0xA5;
    }
    constexpr std::size_t kBlock = 64 * 1024;
    for (std::size_t i = 0; i < kBlock; ++i) {
        std::swap(neu[3 * kMiB + i], neu[11 * kMiB + i]);
    }
    std::vector<std::uint8_t> tail(16 * kMiB);
    fill(tail.data(), tail.size());

    std::FILE* newFile = std::fopen(argv[2], "wb");
    put(newFile, neu.data(), 24 * kMiB);
    put(newFile, old.data() + 20 * kMiB, kMiB);
    put(newFile, neu.data() + 24 * kMiB, neu.size() - 24 * kMiB);
    put(newFile, tail.data(), tail.size());
    if (std::fclose(newFile) != 0) {
        std::perror("close");
        return 1;
    }
    return 0;
}
EOF
echo "Making the pair in $work..."
"$work/make_pair" "$work/old.bin" "$work/new.bin"

# Field of a GNU time -v report.
field() { sed -n "s/^[[:space:]]*$2: //p" "$1"; }

report() {
  local name=$1 file=$2
  printf '%-8s wall %s   user %ss   sys %ss   peak memory %s KiB\n' "$name" \
    "$(field "$file" 'Elapsed (wall clock) time (h:mm:ss or m:ss)')" \
    "$(field "$file" 'User time (seconds)')" "$(field "$file" 'System time (seconds)')" \
    "$(field "$file" 'Maximum resident set size (kbytes)')"
}

cd "$work"
echo "korvex2 -S old.bin new.bin delta.kvx..."
/usr/bin/time -v -o korvex2.time "$korvex2" -S old.bin new.bin delta.kvx >korvex2.out ||
  { cat korvex2.out korvex2.time; exit 1; }
echo "korply2 delta.kvx old.bin rebuilt.bin..."
/usr/bin/time -v -o korply2.time "$korply2" delta.kvx old.bin rebuilt.bin >korply2.out ||
  { cat korply2.out korply2.time; exit 1; }
cmp new.bin rebuilt.bin

echo
printf 'OLD %s bytes, NEW %s bytes, delta %s bytes\n' "$(stat -c %s old.bin)" "$(stat -c %s new.bin)" "$(stat -c %s delta.kvx)"
sed -n '/Not found:/,/Total:/p' korvex2.out
report korvex2 korvex2.time
report korply2 korply2.time
echo "rebuilt NEW is identical"
