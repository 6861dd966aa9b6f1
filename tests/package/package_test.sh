#!/usr/bin/env bash
# The Debian package as a user gets it: CPack builds it from the build folder, dpkg-deb
# unpacks it into a temporary root, and the unpacked programs run there: abhost (finding
# the unpacked bundle by itself) on the tour, abtool on an import and an export. Where
# lintian is installed, the package must pass it without an error or a warning.
#
#   package_test.sh BUILD_DIR SOURCE_DIR VERSION
set -euo pipefail
build=$1
source=$2
version=$3
work=$(mktemp -d "${TMPDIR:-/tmp}/ab_package_test.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "package test: $*" >&2; exit 1; }

cpack --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; fail "cpack failed"; }
deb=$(ls "$work"/out/*.deb)
[ "$(dpkg-deb -f "$deb" Package)" = addressbook-plugin ] || fail "package name"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "version $(dpkg-deb -f "$deb" Version)"
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libsqlite3 libicu libuuid libstdc++ libcurl libxml2; do
  [[ "$depends" == *"$lib"* ]] || fail "Depends lacks $lib: $depends"
done

dpkg-deb -x "$deb" "$work/root"
usr=$work/root/usr
doc=$usr/share/doc/addressbook-plugin
for file in bin/abhost bin/abtool \
    lib/addressbook/AddressBook.bundle/Contents/Linux64/AddressBook.so \
    lib/addressbook/AddressBook.bundle/Contents/Resources/manifest.json \
    share/doc/addressbook-plugin/README.md share/doc/addressbook-plugin/examples/tour.4dm \
    share/doc/addressbook-plugin/copyright share/doc/addressbook-plugin/changelog.gz \
    share/doc/addressbook-plugin/examples/abtool-sync.service \
    share/man/man1/abhost.1.gz share/man/man1/abtool.1.gz; do
  [ -s "$usr/$file" ] || fail "missing $file"
done
# The normal build is hardened; the sanitizer and fuzz builds are not, and fortify needs
# an optimized build (the top CMakeLists.txt).
hardened=1
fortified=1
if grep -Eiq '^AB_(SANITIZE|FUZZ):BOOL=(ON|TRUE|YES|Y|1)$' "$build/CMakeCache.txt"; then
  hardened=0
fi
case $(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt") in
  Release | RelWithDebInfo | MinSizeRel) ;;
  *) fortified=0 ;;
esac

# Debian's conventions, as lintian reads them (it warns of running as root: not ours).
# Its hardening tags are only informational: in a hardened build they fail the test too.
if command -v lintian >/dev/null; then
  lintian --fail-on error,warning --info "$deb" >"$work/lintian.log" 2>&1 ||
    { cat "$work/lintian.log" >&2; fail "lintian"; }
  if [ $hardened = 1 ] && [ $fortified = 1 ] && grep -q 'hardening-' "$work/lintian.log"; then
    cat "$work/lintian.log" >&2
    fail "lintian: hardening"
  fi
fi

# Built with Debian's hardening flags: every binary bound now with a read-only relocation
# table, the programs position-independent, and fortified calls (the __*_chk functions).
# (Each listing is read whole first: grep -q ending a pipe early fails it under pipefail.)
if [ $hardened = 1 ]; then
  for file in bin/abhost bin/abtool lib/addressbook/AddressBook.bundle/Contents/Linux64/AddressBook.so; do
    dynamic=$(readelf -d "$usr/$file")
    segments=$(readelf -lW "$usr/$file")
    symbols=$(nm -D "$usr/$file")
    grep -q 'BIND_NOW' <<<"$dynamic" || fail "$file: not linked with -z now"
    grep -q 'GNU_RELRO' <<<"$segments" || fail "$file: not linked with -z relro"
    if [ $fortified = 1 ]; then
      grep -q ' U __[a-z_]*_chk' <<<"$symbols" || fail "$file: no fortified calls"
    fi
    if [[ $file == bin/* ]]; then
      grep -q 'FLAGS_1.*PIE' <<<"$dynamic" || fail "$file: not a PIE"
    fi
  done
fi

[ "$("$usr/bin/abhost" --version)" = "abhost $version" ] || fail "abhost --version"
[ "$("$usr/bin/abtool" --version)" = "abtool $version" ] || fail "abtool --version"

export ADDRESS_BOOK_FILE=$work/book.sqlite
"$usr/bin/abhost" "$doc/examples/tour.4dm" >"$work/tour.txt" 2>&1 ||
  { cat "$work/tour.txt" >&2; fail "the tour failed"; }
grep -q '^people named Abhost-Tour: 2$' "$work/tour.txt" || { cat "$work/tour.txt" >&2; fail "tour output"; }

printf 'BEGIN:VCARD\r\nVERSION:3.0\r\nN:Unpacked;Una;;;\r\nEMAIL:una@example.org\r\nEND:VCARD\r\n' \
  >"$work/una.vcf"
[ "$("$usr/bin/abtool" import "$work/una.vcf")" = "imported 1, updated 0, groups 0, skipped 0" ] ||
  fail "abtool import"
"$usr/bin/abtool" export "$work/all.vcf" >/dev/null || fail "abtool export"
grep -q '^EMAIL.*:una@example.org' "$work/all.vcf" || fail "the export lacks the import"
[ "$(grep -c '^BEGIN:VCARD' "$work/all.vcf")" = 3 ] || fail "the export lacks the tour's persons"
echo "package test: $(basename "$deb") passed"
