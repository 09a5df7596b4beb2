#!/usr/bin/env bash
# Debian's package checker on the .deb, made twice with CPack:
# - for a maintainer with a real-looking address: lintian reports no error
#   and no warning;
# - for the maintainer the build is configured with: the only errors and
#   warnings allowed are about that address (bogus-mail-host in the
#   Maintainer field and in the changelog's signature), and with the
#   placeholder on localhost lintian must report them.
# Both packages sign their changelog with their maintainer, and the
# changelog's newest entry is the package's version, dated like the release.
# Usage: lintian_test.sh CPACK_CONFIG WORK_DIR
set -euo pipefail
source "$(dirname "$0")/common.sh"

if (($# != 2)); then
  echo "usage: $0 CPACK_CONFIG WORK_DIR" >&2
  exit 2
fi
config=$1 work=$2
real_maintainer="Jane Doe <jane@example.org>"
# The host of the placeholder in packaging/CMakeLists.txt.
placeholder_host=localhost

for tool in cpack dpkg-deb dpkg-parsechangelog lintian; do
  command -v "$tool" >/dev/null || fail "$tool is missing; run scripts/install-deps"
done
rm -rf "$work"
mkdir -p "$work"

# make_package NAME [CPACK_ARGUMENTS...]: builds the .deb into $work/NAME and
# sets deb to its path.
make_package() {
  local name=$1
  shift
  timeout 100 cpack --config "$config" -G DEB -B "$work/$name" "$@" >"$work/$name-cpack.log" 2>&1 ||
    { cat "$work/$name-cpack.log" >&2; fail "cpack did not make the $name package"; }
  local found=("$work/$name"/*.deb)
  [[ -f ${found[0]} && ${#found[@]} == 1 ]] || fail "expected one .deb in $work/$name"
  deb=${found[0]}
}

# serious_tags DEB: runs lintian and prints the tags of its errors and
# warnings, one a line, sorted; its other findings go to the log.
serious_tags() {
  local log=$work/$(basename "$1" .deb)-$2-lintian.log
  timeout 100 lintian --fail-on none --info --display-info --pedantic "$1" >"$log" 2>&1 ||
    { cat "$log" >&2; fail "lintian did not run on $1"; }
  sed -n 's/^[EW]: harbor-courier[^:]*: \([a-z0-9-]*\).*/\1/p' "$log" | LC_ALL=C sort -u
  grep -E '^[IP]: ' "$log" | sed 's/^/  (lintian, not failed on) /' >&2 || true
}

# check_changelog DEB MAINTAINER: the changelog is where Debian wants it for a
# native package, compressed with gzip -9n, signed by MAINTAINER, and its
# newest entry is the package's version.
check_changelog() {
  local deb=$1 maintainer=$2 root=$work/$(basename "$1" .deb)-root
  rm -rf "$root"
  dpkg-deb -x "$deb" "$root"
  local changelog=$root/usr/share/doc/harbor-courier/changelog.gz
  [[ -f $changelog ]] || fail "no /usr/share/doc/harbor-courier/changelog.gz in $(basename "$deb")"
  zcat "$changelog" >"$work/changelog"
  local signed version
  signed=$(dpkg-parsechangelog -l "$work/changelog" -S Maintainer)
  version=$(dpkg-parsechangelog -l "$work/changelog" -S Version)
  [[ $signed == "$maintainer" ]] || fail "the changelog is signed by '$signed', not '$maintainer'"
  [[ $version == "$(dpkg-deb -f "$deb" Version)" ]] ||
    fail "the changelog's newest entry is $version, the package $(dpkg-deb -f "$deb" Version)"
}

# --- a real-looking maintainer: nothing to report ---------------------------------
make_package real -D "CPACK_PACKAGE_CONTACT=$real_maintainer" \
  -D "CPACK_CUSTOM_INSTALL_VARIABLES=HARBOR_PACKAGE_MAINTAINER=$real_maintainer"
[[ $(dpkg-deb -f "$deb" Maintainer) == "$real_maintainer" ]] ||
  fail "Maintainer is '$(dpkg-deb -f "$deb" Maintainer)', not '$real_maintainer'"
check_changelog "$deb" "$real_maintainer"
tags=$(serious_tags "$deb" real)
[[ -z $tags ]] || { cat "$work"/*-real-lintian.log >&2; fail "lintian reports for '$real_maintainer': $(echo $tags)"; }
echo "ok: maintainer '$real_maintainer': lintian reports no error and no warning"

# --- the configured maintainer: at most its address is reported ------------------
make_package configured
maintainer=$(dpkg-deb -f "$deb" Maintainer)
check_changelog "$deb" "$maintainer"
tags=$(serious_tags "$deb" configured)
about_address=$'bogus-mail-host\nbogus-mail-host-in-debian-changelog'
if [[ $maintainer == *"@$placeholder_host>" ]]; then
  [[ $tags == "$about_address" ]] ||
    { cat "$work"/*-configured-lintian.log >&2; fail "for the placeholder '$maintainer' lintian should report its address and nothing else, it reports: $(echo $tags)"; }
  echo "ok: placeholder maintainer '$maintainer': lintian reports only its address ($(echo $tags))"
else
  [[ -z $tags ]] ||
    { cat "$work"/*-configured-lintian.log >&2; fail "lintian reports for '$maintainer': $(echo $tags)"; }
  echo "ok: maintainer '$maintainer': lintian reports no error and no warning"
fi
echo "lintian_test: all checks passed"
