#!/bin/sh
# Builds the Debian packages (korvex2, libkvx1, libkvx-dev) and checks
# them: what they hold, and that lintian reports neither an error nor a
# warning for any of them. Exit 77 (skipped) where lintian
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

library=$(ls "$work"/libkvx1_*.deb) || fail "no libkvx1 package"
development=$(ls "$work"/libkvx-dev_*.deb) || fail "no libkvx-dev package"
dpkg-deb -c "$library" | awk '{print $6}' >"$work/library"
grep -Eq '^\./usr/lib/.*libkvx\.so\.1$' "$work/library" || fail "libkvx.so.1 not in libkvx1"
dpkg-deb -c "$development" | awk '{print $6}' >"$work/development"
for pattern in '^\./usr/include/kvx/kvx\.hpp$' '^\./usr/include/kvx/kvx\.h$' '/libkvx\.a$' '/libkvx\.so$' \
               '/cmake/kvx/kvxConfig\.cmake$' '/pkgconfig/kvx\.pc$'; do
  grep -Eq "$pattern" "$work/development" || fail "$pattern not in libkvx-dev"
done

for package in "$deb" "$library" "$development"; do
  lintian --fail-on error,warning "$package" >"$work/lintian.log" 2>&1 || { cat "$work/lintian.log"; fail "lintian $package"; }
  grep -E '^(E|W):' "$work/lintian.log" && fail "lintian reports the lines above for $package"
done
echo "the Debian packages hold what they should and pass lintian"
