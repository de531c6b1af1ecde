#!/usr/bin/env bash
# Sources outside a git clone (an unpacked archive) have no commit time: the
# build must take SOURCE_DATE_EPOCH from the environment, or refuse and say
# so, and never stamp the programs with a time it made up. Configures a copy
# of the sources without .git twice: without SOURCE_DATE_EPOCH (refused,
# naming it), and with it (taken; README.txt names no commit).
#
#   outside_a_clone.sh SOURCE_DIR WORK_DIR
set -euo pipefail
source_dir=$1
# One build folder's cases run in more than one prefix at once (scripts/test).
prefix=${LUMORA_WINEPREFIX:-wine-prefix}
work=$2-${prefix##*/}
# shellcheck source=tests/release/fail.sh
source "$(dirname "${BASH_SOURCE[0]}")/fail.sh"
rm -rf "$work"
mkdir -p "$work/source"
tar -C "$source_dir" --exclude=./build --exclude=./.git -cf - . | tar -C "$work/source" -xf -
configure() { # configure BUILD: the copy configured for the shipping files only
  cmake -S "$work/source" -B "$1" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$work/source/cmake/toolchain-mingw-i686.cmake" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF
}
# GIT_CEILING_DIRECTORIES keeps git from finding a clone the work folder
# lies in.
export GIT_CEILING_DIRECTORIES=$work
unset LUMORA_SOURCE_COMMIT
status=0
(
  unset SOURCE_DATE_EPOCH
  configure "$work/without"
) >"$work/without.txt" 2>&1 || status=$?
[ "$status" -ne 0 ] || fail "a build outside a clone without SOURCE_DATE_EPOCH was configured" "$work/without.txt"
grep -q 'Set SOURCE_DATE_EPOCH' "$work/without.txt" || fail "the refusal does not name SOURCE_DATE_EPOCH" "$work/without.txt"
echo "without SOURCE_DATE_EPOCH: refused"
SOURCE_DATE_EPOCH=1700000000 configure "$work/with" >"$work/with.txt" 2>&1 || fail "a build outside a clone with SOURCE_DATE_EPOCH was refused" "$work/with.txt"
[ "$(cat "$work/with/generated/source_date_epoch.txt")" = 1700000000 ] ||
  fail "the build's time is $(cat "$work/with/generated/source_date_epoch.txt"), not SOURCE_DATE_EPOCH's 1700000000"
tr -d '\r' <"$work/with/packaging/README.txt" | grep -qx 'Built from commit unknown (not built from a git clone)' ||
  fail "README.txt does not say that no commit is known" "$work/with/packaging/README.txt"
echo "with SOURCE_DATE_EPOCH=1700000000: the build's time; README.txt names no commit"
