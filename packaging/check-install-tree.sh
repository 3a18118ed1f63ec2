#!/bin/bash
# Installs a built tree into a scratch root and checks what a desktop needs
# of it: the program, the entry, the metadata and every icon at its size.
#
#   check-install-tree.sh BUILD_DIR SCRATCH_DIR APPLICATION_ID
set -euo pipefail

build=$1
root=$2
id=$3

rm -rf "$root"
DESTDIR=$root cmake --install "$build" --prefix /usr >/dev/null

status=0
fail() { printf 'install tree: %s\n' "$*"; status=1; }

[[ -x $root/usr/bin/lautomat ]] || fail "no executable usr/bin/lautomat"
[[ -f $root/usr/share/applications/$id.desktop ]] || fail "no desktop entry"
[[ -f $root/usr/share/metainfo/$id.metainfo.xml ]] || fail "no metainfo"
[[ -f $root/usr/share/icons/hicolor/scalable/apps/$id.svg ]] || fail "no scalable icon"
[[ -f $root/usr/share/man/man1/lautomat.1.gz ]] || fail "no manual page"
[[ -f $root/usr/share/doc/lautomat/changelog.gz ]] || fail "no changelog"
for size in 32 48 64 128 256; do
    png=$root/usr/share/icons/hicolor/${size}x${size}/apps/$id.png
    if [[ ! -f $png ]]; then
        fail "no ${size}x${size} icon"
    elif ! file -b "$png" | grep -q "^PNG image data, $size x $size,"; then
        fail "${size}x${size} icon is $(file -b "$png")"
    fi
done

# Finds the metainfo and checks that its launchable and icon exist in the tree.
appstreamcli validate-tree --no-net --explain "$root" || status=1
exit "$status"
