#!/bin/sh
# Installs the build into a temporary prefix and builds a program outside
# the project against it twice, finding the library once with
# find_package(kvx) and once with pkg-config; both programs (C++ and C)
# generate a delta in memory, apply it and must get NEW back.
#   usage: tests/consumer_test.sh CMAKE BUILD_DIR SOURCE_DIR [CONFIG]
set -eu
cmake=$1
build=$2
source=$3
config=${4:-Release}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

fail() {
  echo "FAIL: $*"
  exit 1
}

"$cmake" --install "$build" --prefix "$prefix" --config "$config" >"$work/install.log" 2>&1 ||
  { cat "$work/install.log"; fail "cmake --install"; }

# Where the shared library went: lib, lib64 or a multiarch directory.
libdir=$(dirname "$(find "$prefix" -name 'libkvx.so.1' | head -n 1)")
[ -d "$libdir" ] || fail "libkvx.so.1 not installed"

for find in cmake pkg-config; do
  if [ "$find" = pkg-config ] && ! command -v pkg-config >/dev/null; then
    echo "pkg-config not installed: that way not tried"
    continue
  fi
  dir=$work/consumer-$find
  PKG_CONFIG_PATH=$libdir/pkgconfig
  export PKG_CONFIG_PATH
  "$cmake" -S "$source/tests/consumer" -B "$dir" -DKVX_FIND="$find" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_BUILD_TYPE="$config" >"$work/configure-$find.log" 2>&1 ||
    { cat "$work/configure-$find.log"; fail "configuring the consumer with $find"; }
  "$cmake" --build "$dir" >"$work/build-$find.log" 2>&1 ||
    { cat "$work/build-$find.log"; fail "building the consumer with $find"; }
  # The shared library from the installed tree, not from the build.
  LD_LIBRARY_PATH=$libdir "$dir/consumer" || fail "consumer ($find)"
  LD_LIBRARY_PATH=$libdir "$dir/consumer_c" || fail "consumer_c ($find)"
  if [ "$find" = pkg-config ]; then
    "$dir/consumer_c_static" || fail "consumer_c_static (pkg-config --static)"
  fi
done
echo "the installed library: found by find_package and pkg-config, round trip in memory from C++ and C"
