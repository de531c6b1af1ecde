#!/usr/bin/env bash
# The installer fragment, for real under Wine: msiexec installs the MSI built
# from packaging/lumorawer.wxs; the installed doctor must then find a healthy
# machine (the module, its per-machine registration as REG_DWORD, the
# installation directory from InstallRoot) and its simulated crash of
# tavi.exe, a real crash played through the shared host code, must be
# claimed, dumped and given the reporter's line under the installed folder;
# msiexec /x must then take the files, the folder and both values away, and a
# doctor outside it must find no stale registration.
#
# The suite's installer brings the reporter dorederevoziva.exe; the test puts
# the stand-in reporter where it would, and takes it away before removal.
# Installing changes the prefix's machine hive, so ctest runs this case alone.
#
#   msi_install.sh EMULATOR MSI TEST_BIN_DIR
set -euo pipefail
emulator=$1
msi=$2
test_bin=$3
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
prefix=${LUMORA_WINEPREFIX:-$here/build/wine-prefix}

windows_path() { printf 'Z:%s' "${1//\//\\}"; }
work=$(mktemp -d)
installed=
cleanup() {
  # A failed run must not leave the module registered in the prefix.
  if [ -n "$installed" ]; then
    rm -f "$installed/dorederevoziva.exe"
    "$emulator" msiexec /x "$(windows_path "$msi")" /qn </dev/null >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
# shellcheck source=tests/release/fail.sh
source "$(dirname "${BASH_SOURCE[0]}")/fail.sh"
run() { # run LOG PROGRAM ARGS...: the Windows side writes to files only
  local log=$1
  shift
  local status=0
  "$emulator" "$@" </dev/null >"$log" 2>&1 || status=$?
  tr -d '\r' <"$log" >"$log.txt"
  return $status
}
folders() { find "$prefix/drive_c" -maxdepth 3 -path '*/Program Files*/Corvanta/Lumora' -print 2>/dev/null; }

[ -f "$msi" ] || fail "no MSI at $msi"
[ -z "$(folders)" ] || fail "the prefix already has an installation: $(folders)"

status=0
run "$work/install.log" msiexec /i "$(windows_path "$msi")" /qn || status=$?
[ "$status" -eq 0 ] || fail "msiexec /i failed with $status" "$work/install.log.txt"
root=$(folders)
installed="$root/lumora6"
[ -n "$root" ] || fail "msiexec /i put nothing under Program Files"
installed_files=$(cd "$installed" && ls | tr '\n' ' ')
[ "$installed_files" = "lumorawer-doctor.exe lumorawer.dll " ] ||
  fail "the installed folder holds \"$installed_files\", not the DLL and the doctor"
# The Windows name of the folder (Program Files, or Program Files (x86) under WOW64).
windows_root="C:\\${root#"$prefix/drive_c/"}"
windows_root=${windows_root//\//\\}
echo "installed under $windows_root"
# The folder as an extended regular expression: "(x86)" and the backslashes literal.
folder_re=$(sed -E 's/[][\\.*^$()+?{}|]/\\&/g' <<<"$windows_root\\lumora6")

cp "$test_bin/dorederevoziva.exe" "$installed/"
status=0
run "$work/doctor.log" "$installed/lumorawer-doctor.exe" --simulate tavi.exe --launch || status=$?
doctor="$work/doctor.log.txt"
expect() { grep -qE "$1" "$doctor" || fail "the installed doctor did not report: $1" "$doctor"; }
[ "$status" -eq 0 ] || fail "the installed doctor exited with $status" "$doctor"
expect '^result: 0 FAIL'
expect "^ok +module +$folder_re\\\\lumorawer\.dll: .*exports the three callbacks, version 6"
expect '^ok +registration\.machine +listed under HKLM( \(.*\))? as REG_DWORD'
expect '^ok +registration\.stale '
expect "^ok +install\.directory +$folder_re \\(from InstallRoot in HKLM\\)"
expect '^ok +simulate\.claim +claimed: tavi\.exe'
expect '^ok +simulate\.dump +C:.*\.dmp, [0-9]+ bytes'
expect "^ok +simulate\.line +\"$folder_re\\\\dorederevoziva\.exe\" -pid=%ld "
expect '^\[dorederevoziva\] result: all checks passed'
grep -E '^ok +(module|registration\.machine|install\.directory|simulate\.(claim|line)) ' "$doctor"

# A module file gone: the installed doctor's repair command, pasted as it
# prints it (quietly: no one answers a dialog here), puts it back.
rm -f "$installed/lumorawer.dll"
status=0
run "$work/broken.log" "$installed/lumorawer-doctor.exe" || status=$?
repair=$(grep -E '^ +in cmd, run as administrator: msiexec ' "$work/broken.log.txt" | head -n 1 |
  sed -E 's/^ +in cmd, run as administrator: //')
[ -n "$repair" ] || fail "the doctor gave no repair command for a missing module" "$work/broken.log.txt"
echo "repair: $repair"
read -r -a repair_words <<<"$repair"
status=0
run "$work/repair.log" "${repair_words[@]}" /qn || status=$?
[ "$status" -eq 0 ] || fail "the doctor's repair command exited with $status" "$work/repair.log.txt"
[ -f "$installed/lumorawer.dll" ] || fail "the doctor's repair command did not put lumorawer.dll back"

rm -f "$installed/dorederevoziva.exe"
status=0
run "$work/remove.log" msiexec /x "$(windows_path "$msi")" /qn || status=$?
[ "$status" -eq 0 ] || fail "msiexec /x failed with $status" "$work/remove.log.txt"
installed=
[ -z "$(folders)" ] || fail "msiexec /x left $(folders): $(find "$(folders)")"
status=0
run "$work/after.log" "$test_bin/lumorawer-doctor.exe" || status=$?
after="$work/after.log.txt"
grep -qE '^ok +registration\.stale +no entry names a missing file or another copy' "$after" ||
  fail "after removal the doctor found a stale registration" "$after"
if grep -qF "$windows_root" "$after"; then
  fail "after removal the doctor still names $windows_root" "$after"
fi
for key in 'Software\Microsoft\Windows\Windows Error Reporting\RuntimeExceptionHelperModules' \
  'Software\Corvanta\Lumora\6.0\Common'; do
  for view in /reg:32 /reg:64; do
    run "$work/reg.log" reg query "HKLM\\$key" "$view" || true
    if grep -qiE 'lumorawer\.dll|InstallRoot' "$work/reg.log.txt"; then
      fail "after removal HKLM\\$key ($view) still holds a value of the installation" "$work/reg.log.txt"
    fi
  done
done
grep -E '^ok +registration\.stale ' "$after"
echo "removed: no files, no folder, no value left"
