#!/bin/bash
# Builds the .deb in a configured build folder, checks it with lintian,
# installs it the way a user would, runs the installed program on a display with a private sound server,
# plays a level, closes the window, and removes the package again.
#
#   packaging/check-deb.sh BUILD_DIR
#
# Runs apt-get as root, through sudo when not root itself; everything else
# (the build, the servers, the program) as the calling user. Starts Xvfb and openbox when DISPLAY is unset, and
# always its own PulseAudio with a null sink whose monitor it records.
set -euo pipefail

build=${1:?usage: check-deb.sh BUILD_DIR}
build=$(cd "$build" && pwd)
SUDO=()
[[ $(id -u) -eq 0 ]] || SUDO=(sudo)
program=/usr/bin/lautomat
title='^Lautomat - Wie klingt'

work=$(mktemp -d)
pids=()
installed_by_us=0

say() { printf 'check-deb: %s\n' "$*"; }
fail() { say "FAILED: $*"; exit 1; }

cleanup() {
    local status=$?
    # Newest first: the program, then openbox, the sound server, the display.
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
        kill "${pids[i]}" 2>/dev/null || true
        wait "${pids[i]}" 2>/dev/null || true
    done
    if ((installed_by_us)) && dpkg-query -W -f='${Status}' lautomat 2>/dev/null | grep -q 'install ok installed'; then
        "${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get remove -y -q lautomat >/dev/null || true
    fi
    rm -rf "$work"
    exit "$status"
}
trap cleanup EXIT

# RMS of a raw s16le mono recording, in dBFS (-inf for digital silence).
rms_dbfs() {
    od -An -v -t d2 -w2 "$1" | awk '
        { s += $1 * $1; n++ }
        END {
            if (n == 0) { print "none"; exit }
            if (s == 0) { print "-inf"; exit }
            printf "%.1f\n", 10 * log(s / n / 32768 / 32768) / log(10)
        }'
}

# Records the null sink's monitor for the given seconds.
record() {
    local file=$1 seconds=$2
    timeout "$seconds" parec --device=check_deb.monitor --raw --format=s16le \
        --rate=44100 --channels=1 --latency-msec=20 >"$file" || true
}

# Loud enough that it cannot be stray noise: the quietest level is about
# -10 dB below a clip whose RMS lies well above -30 dBFS.
is_sound() { awk -v v="$1" 'BEGIN { exit !(v != "-inf" && v != "none" && v > -40) }'; }
is_silence() { awk -v v="$1" 'BEGIN { exit !(v == "-inf" || (v != "none" && v < -90)) }'; }

# --- the package ---------------------------------------------------------
say "building the program and the package in $build"
cmake --build "$build" >"$work/build.log" 2>&1 || { cat "$work/build.log"; fail "the build"; }
(cd "$build" && cpack -G DEB -B "$build/deb") >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log"; fail "cpack"; }
deb=$(ls "$build"/deb/lautomat_*.deb | head -n 1)
[[ -f $deb ]] || fail "no .deb was made"
say "made ${deb#"$build"/}"
dpkg-deb --field "$deb" Package Version Architecture Depends Recommends Section Maintainer

contents=$(dpkg-deb --contents "$deb" | awk '{ print $NF }')
# The application id, as the package names its desktop entry; the metadata
# and the icons must carry the same.
app_id=$(sed -n 's|^\./usr/share/applications/\(.*\)\.desktop$|\1|p' <<<"$contents")
[[ -n $app_id && $app_id != *$'\n'* ]] || fail "the package has no single desktop entry"
for path in \
    ./usr/bin/lautomat \
    ./usr/share/man/man1/lautomat.1.gz \
    ./usr/share/doc/lautomat/changelog.gz \
    ./usr/share/doc/lautomat/copyright \
    "./usr/share/metainfo/$app_id.metainfo.xml" \
    "./usr/share/icons/hicolor/scalable/apps/$app_id.svg" \
    ./usr/share/icons/hicolor/{32x32,48x48,64x64,128x128,256x256}/apps/"$app_id.png"; do
    grep -qxF "$path" <<<"$contents" || fail "the package lacks $path"
done
depends=$(dpkg-deb --field "$deb" Depends)
for library in libqt6widgets6 libpulse0; do
    grep -q "$library" <<<"$depends" || fail "Depends does not name $library: $depends"
done
# Native on a Wayland session, not through XWayland.
recommends=$(dpkg-deb --field "$deb" Recommends)
grep -q qt6-wayland <<<"$recommends" || fail "Recommends does not name qt6-wayland: $recommends"

# Debian's own checks of a package: no error and no warning.
say "lintian"
lintian --fail-on error,warning --no-tag-display-limit "$deb" >"$work/lintian.log" 2>&1 ||
    { cat "$work/lintian.log"; fail "lintian"; }
grep -E '^[EW]: ' "$work/lintian.log" && fail "lintian reports the lines above"

export DEBIAN_FRONTEND=noninteractive
say "installing it"
installed_by_us=1
"${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --reinstall "$deb" >"$work/apt-install.log" 2>&1 ||
    { cat "$work/apt-install.log"; fail "apt-get install"; }
[[ -x $program ]] || fail "$program is not there after installing"
desktop-file-validate "/usr/share/applications/$app_id.desktop" | grep -E 'error:|warning:' &&
    fail "the installed desktop entry does not validate"

# --- a display and a sound server of our own ------------------------------
if [[ -z ${DISPLAY:-} ]]; then
    Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
    pids+=($!)
    for _ in $(seq 100); do [[ -s $work/display ]] && break; sleep 0.1; done
    [[ -s $work/display ]] || { cat "$work/xvfb.log"; fail "Xvfb did not start"; }
    export DISPLAY=:$(head -n 1 "$work/display")
    say "started Xvfb on $DISPLAY"
fi
# A window manager, so that Alt+F4 is a real close request. Where one runs
# already, openbox just ends.
openbox --sm-disable >"$work/openbox.log" 2>&1 &
pids+=($!)
# Ready once it names itself on the root window; a loaded machine may take
# seconds, and a key sent before then reaches no window manager.
for _ in $(seq 100); do
    xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
    sleep 0.1
done
xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' ||
    { cat "$work/openbox.log"; fail "no window manager came up"; }

export XDG_RUNTIME_DIR=$work/runtime HOME=$work/home
mkdir -m 700 -p "$XDG_RUNTIME_DIR" "$HOME"
export PULSE_RUNTIME_PATH=$XDG_RUNTIME_DIR/pulse
export PULSE_SERVER=unix:$work/pulse-socket
# No rewinds on the null sink: otherwise its monitor slips samples.
# The socket comes last: once it answers, the sink is there.
pulseaudio -n --daemonize=no --system=no --use-pid-file=no --exit-idle-time=-1 \
    --disallow-exit --realtime=no --high-priority=no \
    --load="module-null-sink sink_name=check_deb norewinds=1" \
    --load="module-native-protocol-unix socket=$work/pulse-socket auth-anonymous=1" \
    >"$work/pulse.log" 2>&1 &
pids+=($!)
for _ in $(seq 50); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
pactl info >/dev/null 2>&1 || { cat "$work/pulse.log"; fail "PulseAudio did not start"; }
pactl set-default-sink check_deb

# --- the installed program ------------------------------------------------
say "starting $program"
"$program" >"$work/lautomat.log" 2>&1 &
app=$!
pids+=("$app")

window=
for _ in $(seq 100); do
    window=$(xdotool search --onlyvisible --name "$title" 2>/dev/null | head -n 1) && [[ -n $window ]] && break
    kill -0 "$app" 2>/dev/null || { cat "$work/lautomat.log"; fail "the program ended before its window appeared"; }
    sleep 0.1
done
[[ -n $window ]] || fail "no window named \"Lautomat - …\" appeared"
say "its window is up: $(xdotool getwindowname "$window")"

record "$work/before.raw" 1
before=$(rms_dbfs "$work/before.raw")
say "before any choice: $before dBFS"
is_silence "$before" || fail "the program is not silent before a level is chosen"

# "x dB" is control 2 at (20, 60), 120 x 20: click near its left end.
xdotool mousemove --window "$window" 30 70 click 1
sleep 0.3
record "$work/level.raw" 1
level=$(rms_dbfs "$work/level.raw")
say "after clicking \"x dB\": $level dBFS"
is_sound "$level" || fail "no level plays after clicking \"x dB\""

say "closing the window with Alt+F4"
xdotool windowactivate --sync "$window" key --clearmodifiers alt+F4
status=
for _ in $(seq 100); do
    if ! kill -0 "$app" 2>/dev/null; then
        wait "$app" && status=0 || status=$?
        break
    fi
    sleep 0.1
done
[[ -n $status ]] || { cat "$work/lautomat.log" "$work/openbox.log"; fail "the program did not end after Alt+F4"; }
unset 'pids[${#pids[@]}-1]'
[[ $status -eq 0 ]] || { cat "$work/lautomat.log"; fail "the program ended with exit code $status"; }
say "it ended with exit code 0"

# --- and away again -------------------------------------------------------
"${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get remove -y -q lautomat >"$work/apt-remove.log" 2>&1 ||
    { cat "$work/apt-remove.log"; fail "apt-get remove"; }
installed_by_us=0
[[ ! -e $program ]] || fail "$program is still there after removing the package"
say "removed again; all good"
