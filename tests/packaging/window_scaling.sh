#!/usr/bin/env bash
# Both windows under Qt's scaling (QT_SCALE_FACTOR 1, 1.5 and 2) on a private
# Xvfb display: each window keeps its design's size and place times the
# factor, and every caption (labels, the Send button, harbor's status line
# after a message) grows with it instead of being cut. Captions are measured
# from screenshots: the box around a caption's dark pixels at factor F must be
# F times the box at factor 1, give or take rounding.
# Usage: window_scaling.sh HARBOR_BINARY COURIER_BINARY ARTIFACT_DIR
set -euo pipefail
source "$(dirname "$0")/common.sh"

if (($# != 3)); then
  echo "usage: $0 HARBOR_BINARY COURIER_BINARY ARTIFACT_DIR" >&2
  exit 2
fi
harbor=$1 courier=$2 artifacts=$3/window_scaling
port=12345

for tool in Xvfb xdotool import convert ss nc; do
  command -v "$tool" >/dev/null || fail "$tool is missing; run scripts/install-deps"
done

work=$(mktemp -d)
chmod 700 "$work"
xvfb_pid="" pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do stop "$pid"; done
  [[ -z $xvfb_pid ]] || stop "$xvfb_pid"
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$artifacts"

export XDG_RUNTIME_DIR=$work QT_QPA_PLATFORM=xcb
unset WAYLAND_DISPLAY QT_SCREEN_SCALE_FACTORS QT_AUTO_SCREEN_SCALE_FACTOR QT_FONT_DPI QT_USE_PHYSICAL_DPI

# The design, in unscaled pixels: client size and place of each window, and
# the boxes (left top width height) that hold its captions. A label's box
# runs from the window's edge to where the fields begin, above and below it
# as far as the next label; the button's box is inside its frame.
declare -A caption=([harbor]=Receiver [courier]=Form1)
declare -A design=([harbor]="265 100 432 402" [courier]="266 132 444 146")
declare -A boxes=(
  [harbor]="port:0,4,72,21 message:0,28,72,21 from:0,52,72,21 status:0,83,200,16"
  [courier]="to:0,7,72,21 port:0,31,72,21 message:0,55,72,21 send:99,86,69,19"
)

calc() { awk "BEGIN { print $1 }"; }
near() { # near A B TOLERANCE: |A - B| <= TOLERANCE
  awk -v a="$1" -v b="$2" -v t="$3" 'BEGIN { d = a - b; exit !(d <= t && -d <= t) }'
}

# ink FILE LEFT,TOP,WIDTH,HEIGHT SCALE: the box around the dark pixels inside
# the design box scaled by SCALE, as "width height left top" (0 0 for none).
ink() {
  local file=$1 s=$3 x y w h box
  IFS=, read -r x y w h <<<"$2"
  x=$(calc "int($x * $s)") y=$(calc "int($y * $s)")
  w=$(calc "int($w * $s)") h=$(calc "int($h * $s)")
  box=$(convert "$file" -crop "${w}x${h}+${x}+${y}" +repage -colorspace Gray -threshold 50% \
    -format '%@' info: 2>/dev/null) || true
  [[ $box =~ ^([0-9]+)x([0-9]+)\+([0-9]+)\+([0-9]+)$ ]] || { echo "0 0 0 0"; return; }
  echo "${BASH_REMATCH[1]} ${BASH_REMATCH[2]} ${BASH_REMATCH[3]} ${BASH_REMATCH[4]}"
}

# every_box_inked PROGRAM FILE SCALE: whether each caption box shows something.
every_box_inked() {
  local entry w
  for entry in ${boxes[$1]}; do
    read -r w _ < <(ink "$2" "${entry#*:}" "$3")
    ((w > 0)) || return 1
  done
}

# find_window PID CAPTION: sets found to PID's visible window named CAPTION.
find_window() {
  found=$(timeout 5 xdotool search --all --onlyvisible --pid "$1" --name "^$2\$" 2>>"$work/xdotool.log" |
    head -n1) || true
  [[ -n $found ]]
}

declare -A baseline=()
for scale in 1 1.5 2; do
  listening "$port" && fail "port $port is already in use by another program; stop it and rerun"
  declare -A window=()
  # A fresh display for each factor, with room for both windows at twice their
  # size, where they are placed.
  mkdir -p "$work/x$scale"
  start_xvfb "$work/x$scale" 2048x1536
  for program in harbor courier; do
    QT_SCALE_FACTOR=$scale "${!program}" >"$work/$program-$scale.log" 2>&1 &
    pid=$!
    pids+=("$pid")
    [[ $program == harbor ]] && harbor_pid=$pid
    if wait_for 20 find_window "$pid" "${caption[$program]}"; then
      window[$program]=$found
    else
      cat "$work/$program-$scale.log" >&2
      kill -0 "$pid" 2>/dev/null || { wait "$pid" || echo "$program exited with status $?" >&2; }
      cat "$work/xdotool.log" >&2
      fail "$program's window did not appear within 20 s at scale $scale"
    fi
  done
  # A message fills harbor's status line.
  harbor_listens() { ss -Hltnp "sport = :$port" | grep -q "pid=$harbor_pid,"; }
  wait_for 10 harbor_listens || fail "harbor does not listen on port $port at scale $scale"
  printf hello | timeout 10 nc -N -q1 -w5 127.0.0.1 "$port" || fail "could not send a message at scale $scale"

  for program in harbor courier; do
    read -r dw dh dx dy <<<"${design[$program]}"
    eval "$(xdotool getwindowgeometry --shell "${window[$program]}")"
    near "$WIDTH" "$(calc "$dw * $scale")" 2 && near "$HEIGHT" "$(calc "$dh * $scale")" 2 ||
      fail "$program at scale $scale is ${WIDTH}x${HEIGHT}, expected $(calc "$dw * $scale")x$(calc "$dh * $scale")"
    near "$X" "$(calc "$dx * $scale")" 2 && near "$Y" "$(calc "$dy * $scale")" 2 ||
      fail "$program at scale $scale is placed at $X,$Y, expected $(calc "$dx * $scale"),$(calc "$dy * $scale")"

    shot=$artifacts/$program-x$scale.png
    take() { import -window "${window[$program]}" "$shot" 2>/dev/null && every_box_inked "$program" "$shot" "$scale"; }
    wait_for 10 take || fail "$program at scale $scale: a caption stayed empty for 10 s (see $shot)"
    [[ $(convert "$shot" -format '%wx%h' info:) == "${WIDTH}x${HEIGHT}" ]] ||
      fail "$program's screenshot at scale $scale is not ${WIDTH}x${HEIGHT}"

    for entry in ${boxes[$program]}; do
      name=${entry%%:*}
      read -r w h x y < <(ink "$shot" "${entry#*:}" "$scale")
      if [[ $scale == 1 ]]; then
        baseline[$program.$name]="$w $h $x $y"
        continue
      fi
      read -r w1 h1 x1 y1 <<<"${baseline[$program.$name]}"
      tolerance=$(calc "1 + $scale")
      for pair in "width $w $w1" "height $h $h1" "left $x $x1" "top $y $y1"; do
        read -r what got unscaled <<<"$pair"
        near "$got" "$(calc "$unscaled * $scale")" "$tolerance" ||
          fail "$program's '$name' caption at scale $scale: $what $got, expected $(calc "$unscaled * $scale") (from $unscaled at scale 1; see $shot)"
      done
    done
    echo "ok: $program at scale $scale: ${WIDTH}x${HEIGHT} at $X,$Y, captions whole; $shot"
  done

  for pid in "${pids[@]}"; do stop "$pid"; done
  pids=()
  stop "$xvfb_pid"
  xvfb_pid=""
  wait_for 10 eval '! listening $port' || fail "port $port still in use after harbor stopped"
done
echo "window_scaling: all checks passed"
