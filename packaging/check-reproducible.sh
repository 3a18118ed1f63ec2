#!/bin/bash
# Builds the two release artefacts, the .deb and the Windows lautomat.exe,
# twice from the same source: in two different folders, one after the
# other, under the umasks 077 (a hardened machine) and 022 (the common one).
# Both builds must give the same bytes.
# The first build's artefacts are kept in OUT_DIR, with their sizes and
# SHA-256 sums printed: that is what a user downloads.
#
#   packaging/check-reproducible.sh OUT_DIR
#
# The source is the working tree's files that git tracks or would track. SOURCE_DATE_EPOCH is the
# time of the last commit unless already set. Needs cmp and sha256sum; on a
# difference it runs diffoscope where it is installed, to name it.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:?usage: check-reproducible.sh OUT_DIR}
mkdir -p "$out"
out=$(cd "$out" && pwd)
jobs=$(nproc)

say() { printf 'reproducible: %s\n' "$*"; }
fail() { say "FAILED: $*"; exit 1; }

if [[ -z ${SOURCE_DATE_EPOCH:-} ]]; then
    SOURCE_DATE_EPOCH=$(git -C "$root" log -1 --format=%ct) ||
        fail "no commit to take the date from; set SOURCE_DATE_EPOCH"
fi
export SOURCE_DATE_EPOCH
say "SOURCE_DATE_EPOCH=$SOURCE_DATE_EPOCH ($(date -u -d "@$SOURCE_DATE_EPOCH" '+%F %T UTC'))"

work=$(mktemp -d "${TMPDIR:-/tmp}/lautomat-reproducible.XXXXXX")
trap 'rm -rf "$work"' EXIT

# build ROUND UMASK SOURCE BUILD_LINUX BUILD_WINDOWS: a copy of the tree at
# SOURCE, both artefacts built from it under UMASK into ROUND's folder.
build() {
    local round=$1 mask=$2 source=$3 linux=$4 windows=$5 own
    own=$(umask)
    umask "$mask"  # the copy too, as a checkout on that machine would be
    mkdir -p "$source" "$work/$round"
    git -C "$root" ls-files -z --cached --others --exclude-standard |
        (cd "$root" && tar --null --ignore-failed-read -T - -cf - 2>/dev/null) | tar -xf - -C "$source"
    (
        cmake -S "$source" -B "$linux" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLAUTOMAT_TESTS=OFF >/dev/null
        cmake --build "$linux" -j "$jobs" >"$work/$round/linux.log" 2>&1 ||
            { cat "$work/$round/linux.log"; exit 1; }
        (cd "$linux" && cpack -G DEB -B "$linux/deb") >"$work/$round/cpack.log" 2>&1 ||
            { cat "$work/$round/cpack.log"; exit 1; }
        cmake -S "$source" -B "$windows" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLAUTOMAT_TESTS=OFF \
            -DCMAKE_TOOLCHAIN_FILE="$source/cmake/mingw-w64-x86_64.cmake" >/dev/null
        cmake --build "$windows" -j "$jobs" >"$work/$round/windows.log" 2>&1 ||
            { cat "$work/$round/windows.log"; exit 1; }
    ) || fail "the $round build"
    cp "$linux"/deb/lautomat_*.deb "$windows/lautomat.exe" "$work/$round/"
    umask "$own"
}

# The second build lies elsewhere, at another depth, with its build folders
# outside the source instead of inside.
say "first build, umask 077"
build one 077 "$work/a/lautomat" "$work/a/lautomat/build-release" "$work/a/lautomat/build-win"
say "second build, umask 022"
build two 022 "$work/second/source/tree" "$work/second/linux" "$work/second/windows"

status=0
for first in "$work"/one/*.deb "$work"/one/lautomat.exe; do
    name=${first##*/}
    second=$work/two/$name
    if cmp -s "$first" "$second"; then
        say "$name: identical"
    else
        say "$name: the two builds differ"
        if command -v diffoscope >/dev/null; then
            diffoscope --no-progress "$first" "$second" | head -n 200 || true
        fi
        status=1
    fi
done
((status == 0)) || fail "the artefacts are not reproducible"

rm -f "$out"/lautomat_*.deb "$out/lautomat.exe"
cp "$work"/one/*.deb "$work"/one/lautomat.exe "$out/"
for artefact in "$out"/*.deb "$out/lautomat.exe"; do
    printf '%s  %s bytes  sha256 %s\n' "$artefact" "$(stat -c %s "$artefact")" \
        "$(sha256sum "$artefact" | cut -d' ' -f1)"
done
