#!/bin/bash
# Installs what building and testing Lautomat needs on Debian 12 or 13, and
# only what is missing. Uses sudo when not run as root. Every name below is
# a package on both releases (and on Debian-based systems of the same
# generation); where a package carries its version in the name, the
# release's unversioned one is used, which follows the release's compiler.
# --tests adds the test suite's packages, --bench also the benchmarks'.
set -euo pipefail

# Build and run the program.
# The build always makes the desktop files too: Qt's SVG renderer draws the
# larger theme icons.
BUILD_PACKAGES=(cmake ninja-build g++ pkg-config qt6-base-dev libxcb1-dev libwayland-dev libfontconfig-dev libpulse-dev libasound2-dev qt6-svg-dev)
# Run every test: test framework, sound servers (PulseAudio, and PipeWire
# with its session manager and pulse server), headless desktop with a
# session bus of its own (dbus-x11 as on a real desktop, where libdbus could
# autolaunch one), a Wayland compositor with the Qt plugin, the
# accessibility bus with its Python client and the screen reader Orca,
# Windows cross build
# under Wine with Wine's own fonts (so that texts and caption buttons look
# as on Windows), packaging checks (git names the tree's files), fuzzing,
# the clang build with the runtimes of the release's clang, the format check,
# and the icon theme a desktop looks the menu icon up in.
TEST_PACKAGES=(googletest libgtest-dev libfftw3-dev pulseaudio pulseaudio-utils
  pipewire wireplumber pipewire-pulse libpipewire-0.3-dev
  xvfb xauth openbox xdotool x11-utils imagemagick sox dbus-daemon dbus-x11
  qt6-wayland sway at-spi2-core python3-pyatspi libglib2.0-bin orca
  g++-mingw-w64-x86-64 binutils-mingw-w64-x86-64 mingw-w64-tools wine wine64 fonts-wine
  desktop-file-utils appstream dpkg-dev file lintian git
  clang libclang-rt-dev clang-format valgrind procps hicolor-icon-theme)

# The benchmarks (bench/run), on top of the tests' packages: the X
# extensions its start-up probe and clicker use, and GNU time for peak memory.
BENCH_PACKAGES=(libx11-dev libxdamage-dev libxtst-dev time)

packages=("${BUILD_PACKAGES[@]}")
case "${1:-}" in
  --tests) packages+=("${TEST_PACKAGES[@]}") ;;
  --bench) packages+=("${TEST_PACKAGES[@]}" "${BENCH_PACKAGES[@]}") ;;
esac

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# PipeWire's ALSA plugin, for the tests of ALSA on PipeWire without
# pipewire-pulse: unpacked beside the tests, not installed, as its package
# conflicts with pulseaudio and makes itself the machine's ALSA default.
PW_ALSA_DIR=/usr/local/lib/lautomat-tests
need_pw_alsa() { [[ ( "${1:-}" == "--tests" || "${1:-}" == "--bench" ) && ! -e $PW_ALSA_DIR/libasound_module_pcm_pipewire.so ]]; }
[[ ${#missing[@]} -eq 0 ]] && ! need_pw_alsa "$@" && exit 0

SUDO=()
[[ $(id -u) -ne 0 ]] && SUDO=(sudo)
# Said on apt's own command line: sudo drops the caller's environment, and
# a debconf question would wait for a terminal.
APT=("${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get)
# The sound servers' packages enable their user services for every user.
# The tests start private servers of their own, so whatever a fresh install
# enables here is disabled again: the desktop keeps the sound server it had.
SERVER_UNITS=(pulseaudio.socket pulseaudio.service pipewire.socket pipewire.service
  pipewire-pulse.socket pipewire-pulse.service wireplumber.service)
unit_enabled() { systemctl --global is-enabled "$1" 2>/dev/null | grep -qx enabled; }
was_enabled=()
if command -v systemctl >/dev/null; then
  for u in "${SERVER_UNITS[@]}"; do unit_enabled "$u" && was_enabled+=("$u"); done
fi

"${APT[@]}" update -q
"${APT[@]}" install -y -q --no-install-recommends "${missing[@]}"

if command -v systemctl >/dev/null; then
  for u in "${SERVER_UNITS[@]}"; do
    if unit_enabled "$u" && [[ " ${was_enabled[*]} " != *" $u "* ]]; then
      "${SUDO[@]}" systemctl --global disable "$u" >/dev/null 2>&1 || true
    fi
  done
fi

if need_pw_alsa "$@"; then
  # The version of the PipeWire just installed, which the plugin must match.
  tmp=$(mktemp -d)
  (cd "$tmp" && apt-get download -q "pipewire-alsa=$(dpkg-query -W -f='${Version}' pipewire)" &&
    dpkg-deb -x pipewire-alsa_*.deb x)
  "${SUDO[@]}" install -D -m 644 -t "$PW_ALSA_DIR" "$tmp"/x/usr/lib/*/alsa-lib/libasound_module_pcm_pipewire.so
  rm -rf "$tmp"
fi
