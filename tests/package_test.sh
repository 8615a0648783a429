#!/bin/sh
# Builds the Debian package and checks it: what it holds, and that lintian
# reports neither an error nor a warning. Exit 77 (skipped) where lintian
# or dpkg-dev is missing or the build has no KVX_PACKAGE_MAINTAINER.
#   usage: tests/package_test.sh BUILD_DIR MAINTAINER
set -eu
build=$1
maintainer=${2:-}

for tool in lintian dpkg-deb dpkg-shlibdeps cpack; do
  command -v "$tool" >/dev/null || { echo "$tool not installed"; exit 77; }
done
[ -n "$maintainer" ] || { echo "no KVX_PACKAGE_MAINTAINER configured"; exit 77; }

fail() {
  echo "FAIL: $*"
  exit 1
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$build" && cpack -G DEB -B "$work" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; fail "cpack -G DEB"; }
deb=$(ls "$work"/korvex2_*.deb)

dpkg-deb -c "$deb" | awk '{print $6}' >"$work/contents"
for file in ./usr/bin/korvex2 ./usr/bin/korply2 \
            ./usr/share/man/man1/korvex2.1.gz ./usr/share/man/man1/korply2.1.gz \
            ./usr/share/doc/korvex2/copyright ./usr/share/doc/korvex2/changelog.Debian.gz; do
  grep -qx "$file" "$work/contents" || fail "$file not in the package"
done
[ "$(dpkg-deb -f "$deb" Maintainer)" = "$maintainer" ] || fail "Maintainer is not $maintainer"

lintian --fail-on error,warning "$deb" >"$work/lintian.log" 2>&1 || { cat "$work/lintian.log"; fail "lintian"; }
grep -E '^(E|W):' "$work/lintian.log" && fail "lintian reports the lines above"
echo "the Debian package holds what it should and passes lintian"
