#!/usr/bin/env bash
# Builds the Debian package with CPack, unpacks it into a scratch root the way
# dpkg would install it, and checks what a user gets: both programs, a valid
# desktop entry, icons and metainfo for each, dependencies this machine
# satisfies, Qt's Wayland plugin recommended, and installed programs that
# start, find their font, and talk TCP: harbor serves a message on
# 127.0.0.1:12345, courier connects to it;
# and the documents beside them: manual pages, licence and changelog.
# Usage: package_test.sh CPACK_CONFIG WORK_DIR ARTIFACT_DIR
set -euo pipefail
source "$(dirname "$0")/common.sh"

if (($# != 3)); then
  echo "usage: $0 CPACK_CONFIG WORK_DIR ARTIFACT_DIR" >&2
  exit 2
fi
config=$1 work=$2 artifacts=$3
port=12345
font=/usr/share/wine/fonts/tahoma.ttf
harbor_id=io.github.harbor_courier.harbor
courier_id=io.github.harbor_courier.courier

for tool in cpack dpkg-deb dpkg-query ss strace pgrep; do
  command -v "$tool" >/dev/null || fail "$tool is missing; run scripts/install-deps"
done

rm -rf "$work"
mkdir -p "$work/runtime" "$artifacts"
chmod 700 "$work/runtime"
root=$work/root
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do stop "$pid"; done
}
trap cleanup EXIT

# --- build the package ----------------------------------------------------------
timeout 100 cpack --config "$config" -G DEB -B "$work/out" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; fail "cpack did not make the package"; }
shopt -s nullglob
debs=("$work"/out/*.deb)
shopt -u nullglob
((${#debs[@]} == 1)) || fail "expected one .deb in $work/out, found ${#debs[@]}"
deb=${debs[0]}
cp "$deb" "$artifacts/"
echo "ok: built $(basename "$deb")"

# --- control fields --------------------------------------------------------------
[[ $(dpkg-deb -f "$deb" Package) == harbor-courier ]] || fail "package name is '$(dpkg-deb -f "$deb" Package)'"
depends=$(dpkg-deb -f "$deb" Depends)
for needed in libqt6widgets6 libqt6gui6 libqt6core6 qt6-qpa-plugins fonts-wine fonts-freefont-ttf; do
  grep -Eq "(^|[,|] *)$needed( |,|$)" <<<"$depends" || fail "Depends lacks $needed: $depends"
done
# Each dependency holds on this machine, so the programs below run where apt
# would let the package be installed.
IFS=',' read -ra entries <<<"$depends"
for entry in "${entries[@]}"; do
  held=0
  IFS='|' read -ra alternatives <<<"$entry"
  for alternative in "${alternatives[@]}"; do
    if [[ $alternative =~ ^\ *([a-z0-9.+-]+)\ *(\(([<>=]+)\ *([^\)]+)\))?\ *$ ]]; then
      name=${BASH_REMATCH[1]} relation=${BASH_REMATCH[3]} wanted=${BASH_REMATCH[4]}
    else
      fail "cannot read the dependency '$alternative'"
    fi
    [[ $(dpkg-query -W -f='${Status}' "$name" 2>/dev/null) == "install ok installed" ]] || continue
    version=$(dpkg-query -W -f='${Version}' "$name")
    if [[ -z $relation ]] || dpkg --compare-versions "$version" "$relation" "$wanted"; then held=1; fi
  done
  ((held)) || fail "dependency '$entry' is not installed here"
done
echo "ok: Depends: $depends"
# On a Wayland desktop the windows are native Wayland windows only with Qt's
# Wayland plugin.
recommends=$(dpkg-deb -f "$deb" Recommends)
grep -Eq "(^|[,|] *)qt6-wayland( |,|$)" <<<"$recommends" || fail "Recommends lacks qt6-wayland: '$recommends'"
echo "ok: Recommends: $recommends"

# --- files in place ----------------------------------------------------------------
dpkg-deb -x "$deb" "$root"
outside=$(dpkg-deb -c "$deb" | awk '{print $6}' | grep -v '^\./usr/' || true)
[[ -z $outside ]] || fail "files outside /usr: $outside"

for program in harbor courier; do
  bin=$root/usr/bin/$program
  [[ -x $bin && $(head -c4 "$bin") == $'\x7fELF' ]] || fail "/usr/bin/$program is not an executable"
  if command -v readelf >/dev/null; then
    ! readelf -S "$bin" | grep -q '\.debug_info' || fail "/usr/bin/$program carries debug information"
  fi
done

# gzip_9n FILE: whether FILE is gzip data as Debian wants it (gzip -9n): no
# file name and no time stamp in the header, best compression.
gzip_9n() {
  [[ $(head -c9 "$1" | od -An -tx1 | tr -d ' \n') == 1f8b08000000000002 ]] && gzip -t "$1"
}

doc=$root/usr/share/doc/harbor-courier
for program in harbor courier; do
  page=$root/usr/share/man/man1/$program.1.gz
  [[ -f $page ]] || fail "no manual page /usr/share/man/man1/$program.1.gz"
  gzip_9n "$page" || fail "/usr/share/man/man1/$program.1.gz is not compressed with gzip -9n"
  zcat "$page" >"$work/$program.1"
  grep -q "^\.TH ${program^^} 1 .*\"harbor-courier $(dpkg-deb -f "$deb" Version)\"" "$work/$program.1" ||
    fail "$program(1) does not name the package's version in its title line"
done
[[ -f $doc/changelog.gz ]] || fail "no /usr/share/doc/harbor-courier/changelog.gz"
gzip_9n "$doc/changelog.gz" || fail "the changelog is not compressed with gzip -9n"
# The licence in the copyright file is the text of LICENSE, word for word.
[[ $(sed -n '1p' "$doc/copyright" 2>/dev/null) == "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" ]] ||
  fail "/usr/share/doc/harbor-courier/copyright is not in copyright-format 1.0"
licence=$(dirname "$0")/../../LICENSE
grep -qx "Copyright: 2026 the harbor and courier authors" "$doc/copyright" ||
  fail "the copyright file does not name the harbor and courier authors"
diff <(sed -n '/^Copyright (c)/,$p' "$licence" | tail -n +2 | sed '/./,$!d') \
     <(awk '/^License: Expat$/ { body = ""; inside = 1; next }
            inside && /^ / { line = substr($0, 2); body = body (line == "." ? "" : line) "\n"; next }
            { inside = 0 }
            END { printf "%s", body }' "$doc/copyright") >"$work/licence.diff" ||
  { cat "$work/licence.diff" >&2; fail "the licence in the copyright file differs from LICENSE"; }
echo "ok: manual pages, changelog (gzip -9n) and copyright with the licence of LICENSE"

png_size() { # prints WIDTHxHEIGHT of a PNG file, from its header
  local -a b
  [[ $(head -c8 "$1" | od -An -tx1 | tr -d ' \n') == 89504e470d0a1a0a ]] || return 1
  read -ra b < <(od -An -tu1 -j16 -N8 "$1")
  echo "$(((b[0] << 24) | (b[1] << 16) | (b[2] << 8) | b[3]))x$(((b[4] << 24) | (b[5] << 16) | (b[6] << 8) | b[7]))"
}

# check_app ID BINARY NAME
check_app() {
  local id=$1 program=$2 name=$3
  local desktop=$root/usr/share/applications/$id.desktop
  local metainfo=$root/usr/share/metainfo/$id.metainfo.xml
  [[ -f $desktop ]] || fail "no desktop entry /usr/share/applications/$id.desktop"
  if command -v desktop-file-validate >/dev/null; then
    desktop-file-validate "$desktop" || fail "$id.desktop is not valid"
  fi
  grep -qx "Name=$name" "$desktop" || fail "$id.desktop is not named '$name'"
  grep -qx "Exec=$program" "$desktop" || fail "$id.desktop does not start $program"
  grep -qx 'Categories=Network;' "$desktop" || fail "$id.desktop is not in the Network category"
  grep -qx "Icon=$id" "$desktop" || fail "$id.desktop does not use icon $id"

  local size png svg=$root/usr/share/icons/hicolor/scalable/apps/$id.svg
  grep -q '<svg' "$svg" 2>/dev/null || fail "no scalable icon $id.svg"
  for size in 16 32 48 64 128 256; do
    png=$root/usr/share/icons/hicolor/${size}x${size}/apps/$id.png
    [[ -f $png ]] || fail "no ${size}x${size} icon for $id"
    [[ $(png_size "$png") == "${size}x${size}" ]] || fail "$png is $(png_size "$png" || echo 'not a PNG')"
  done

  [[ -f $metainfo ]] || fail "no metainfo /usr/share/metainfo/$id.metainfo.xml"
  grep -q "<id>$id</id>" "$metainfo" || fail "$id.metainfo.xml has another id"
  grep -q "<launchable type=\"desktop-id\">$id.desktop</launchable>" "$metainfo" ||
    fail "$id.metainfo.xml does not launch $id.desktop"
  grep -q "<binary>$program</binary>" "$metainfo" || fail "$id.metainfo.xml does not provide $program"
  echo "ok: $id: desktop entry, icons (scalable, 16 to 256) and metainfo"
}
check_app "$harbor_id" harbor "Harbor (message receiver)"
check_app "$courier_id" courier "Courier (message sender)"

if command -v appstreamcli >/dev/null; then
  appstreamcli validate-tree --no-net "$root" >"$work/appstream.log" 2>&1 ||
    { cat "$work/appstream.log" >&2; fail "appstreamcli finds the installed tree invalid"; }
  echo "ok: appstreamcli validate-tree"
fi

# --- the installed programs run ------------------------------------------------------
export QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR=$work/runtime
unset DISPLAY WAYLAND_DISPLAY
listening "$port" && fail "port $port is already in use by another program; stop it and rerun"

# start_traced PROGRAM: runs the installed PROGRAM under strace (which records
# the files it opens); sets started to the program's own pid.
start_traced() {
  strace -f -qq -e trace=openat -o "$work/$1.trace" "$root/usr/bin/$1" >"$work/$1.log" 2>&1 &
  local tracer=$!
  pids+=("$tracer")
  started=""
  find_child() { started=$(pgrep -P "$tracer" -x "$1") && [[ -n $started ]]; }
  wait_for 10 find_child "$1" || fail "$1 did not start within 10 s"
  pids=("$started" "${pids[@]}")  # stopped before its tracer
}

opened_font() { grep -Eq "openat\([^\"]*\"$font\", [^)]*\) = [0-9]+" "$work/$1.trace"; }

start_traced harbor
harbor_pid=$started
harbor_listens() { ss -Hltnp "sport = :$port" | grep -q "pid=$harbor_pid,"; }
wait_for 15 harbor_listens || { cat "$work/harbor.log" >&2; fail "installed harbor does not listen on port $port after 15 s"; }
opened_font harbor || fail "installed harbor did not open $font"
echo "ok: installed harbor listens on 127.0.0.1:$port and opened $font"

# harbor reads one message per connection and then closes it.
exec {peer}<>"/dev/tcp/127.0.0.1/$port"
printf 'from the package' >&"$peer"
served=0
timeout 10 cat <&"$peer" >/dev/null && served=1
exec {peer}>&-
((served)) || fail "installed harbor did not end the connection within 10 s of a message"
kill -0 "$harbor_pid" 2>/dev/null || fail "installed harbor exited after a message"
echo "ok: installed harbor took a message and closed its connection"

start_traced courier
courier_pid=$started
# courier connects to its default destination as soon as its window exists.
courier_connected() { ss -Htnp state established "dport = :$port" | grep -q "pid=$courier_pid,"; }
wait_for 15 courier_connected || { cat "$work/courier.log" >&2; fail "installed courier did not connect to port $port within 15 s"; }
opened_font courier || fail "installed courier did not open $font"
kill -0 "$courier_pid" 2>/dev/null || fail "installed courier exited"
kill -0 "$harbor_pid" 2>/dev/null || fail "installed harbor exited"
echo "ok: installed courier started, opened $font and connected to harbor"
echo "package_test: all checks passed"
