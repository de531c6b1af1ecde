#!/usr/bin/env bash
# The installer fragment, for real under Wine: msiexec installs the MSI built
# from packaging/lumorawer.wxs; the installed doctor must then find a healthy
# machine (the module, its per-machine registration as REG_DWORD, the
# installation directory from InstallRoot) and its simulated crash of
# tavi.exe, a real crash played through the shared host code, must be
# claimed, dumped and given the reporter's line under the installed folder;
# msiexec /x must then take the files, the folders (Corvanta's too) and both
# values away, and a doctor outside it must find no stale registration.
#
# Then two more installations, each removed to nothing after:
#   - an upgrade: an older version (one built here from the same files, each
#     a byte longer, at a lower version) installed first, then this MSI over
#     it: one product registered, of this version, this MSI's files, the WER
#     value in both views;
#   - a folder of the customer's choice (INSTALLROOT=C:\...): the files
#     there, InstallRoot naming it, the installed doctor finding no FAIL;
# and one that fails: this MSI with a deferred action added that fails after
# every value is written must leave nothing behind (the rollback, the 64-bit
# view's WER value included).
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
    [ -z "${older_msi:-}" ] || "$emulator" msiexec /x "$(windows_path "$older_msi")" /qn </dev/null >/dev/null 2>&1 || true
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
vendor_folders() { find "$prefix/drive_c" -maxdepth 2 -path '*/Program Files*/Corvanta' -print 2>/dev/null; }
# no_values_left LABEL: neither view holds a value of an installation.
no_values_left() {
  local key view
  for key in "$wer_list" "$suite_key"; do
    for view in /reg:32 /reg:64; do
      run "$work/reg.log" reg query "HKLM\\$key" "$view" || true
      if grep -qiE 'lumorawer\.dll|InstallRoot' "$work/reg.log.txt"; then
        fail "after $1 HKLM\\$key ($view) still holds a value of the installation" "$work/reg.log.txt"
      fi
    done
  done
}
# wer_value_in_both_views WINDOWS_DLL_PATH
wer_value_in_both_views() {
  local view
  for view in /reg:32 /reg:64; do
    run "$work/reg.log" reg query "HKLM\\$wer_list" /v "$1" "$view" ||
      fail "the WER list ($view) does not name $1" "$work/reg.log.txt"
    grep -qE 'REG_DWORD +0x0' "$work/reg.log.txt" || fail "the WER value of $1 ($view) is not REG_DWORD 0" "$work/reg.log.txt"
  done
}
# install_root_value: the InstallRoot that msiexec wrote, or nothing
install_root_value() {
  run "$work/root.log" reg query "HKLM\\$suite_key" /v InstallRoot || true
  sed -nE 's/^ +InstallRoot +REG_SZ +//p' "$work/root.log.txt"
}
# products: the installed products of this name, as "version", one a line
products() {
  run "$work/uninstall.log" reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' /s /reg:32 || true
  awk '/^HKEY/ { name = ""; version = "" }
       /DisplayName +REG_SZ +Lumora crash handling module/ { name = 1 }
       /DisplayVersion +REG_SZ/ { version = $NF }
       /^$/ { if (name) print version; name = "" }
       END { if (name) print version }' "$work/uninstall.log.txt"
}
wer_list='Software\Microsoft\Windows\Windows Error Reporting\RuntimeExceptionHelperModules'
suite_key='Software\Corvanta\Lumora\6.0\Common'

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
expect '^ +host: reporter: \[dorederevoziva\] result: all checks passed'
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
[ -z "$(vendor_folders)" ] || fail "msiexec /x left the empty folder $(vendor_folders)"
status=0
run "$work/after.log" "$test_bin/lumorawer-doctor.exe" || status=$?
after="$work/after.log.txt"
grep -qE '^ok +registration\.stale +no entry names a missing file or another copy' "$after" ||
  fail "after removal the doctor found a stale registration" "$after"
if grep -qF "$windows_root" "$after"; then
  fail "after removal the doctor still names $windows_root" "$after"
fi
no_values_left removal
grep -E '^ok +registration\.stale ' "$after"
echo "removed: no files, no folder, no value left"

version=$(msiinfo export "$msi" Property | tr -d '\r' | sed -n 's/^ProductVersion\t//p')

# The upgrade. The older version is this one's first field below it, built
# by the release's own MSI build from the same programs made a byte longer,
# so that the files the upgrade leaves tell which package they came from.
IFS=. read -r major minor patch _ <<<"$version"
if [ "$patch" -gt 0 ]; then older="$major.$minor.$((patch - 1)).0"
elif [ "$minor" -gt 0 ]; then older="$major.$((minor - 1)).0.0"
else older="$((major - 1)).0.0.0"; fi
mkdir "$work/older"
for file in lumorawer.dll lumorawer-doctor.exe; do
  cp "$test_bin/$file" "$work/older/$file"
  printf '\0' >>"$work/older/$file"
done
older_msi="$work/older/lumorawer-$older-x86.msi"
cmake -DVERSION="$older" -DDLL="$work/older/lumorawer.dll" -DDOCTOR="$work/older/lumorawer-doctor.exe" \
  -DEPOCH=0 -DOUTPUT="$older_msi" -P "$here/cmake/msi_build.cmake" >"$work/older.log" 2>&1 ||
  fail "could not build the older MSI ($older)" "$work/older.log"
run "$work/older-install.log" msiexec /i "$(windows_path "$older_msi")" /qn ||
  fail "msiexec /i of the older version $older failed" "$work/older-install.log.txt"
installed="$(folders)/lumora6"
[ "$(products | tr '\n' ' ')" = "$older " ] || fail "after installing $older the products are: $(products | tr '\n' ' ')"
run "$work/upgrade.log" msiexec /i "$(windows_path "$msi")" /qn ||
  fail "msiexec /i of $version over $older failed" "$work/upgrade.log.txt"
[ "$(products | tr '\n' ' ')" = "$version " ] ||
  fail "after the upgrade from $older the products are \"$(products | tr '\n' ' ')\", not $version alone"
root=$(folders)
[ "$root/lumora6" = "$installed" ] || fail "the upgrade moved the installation from $installed to $root/lumora6"
for file in lumorawer.dll lumorawer-doctor.exe; do
  cmp -s "$installed/$file" "$test_bin/$file" || fail "after the upgrade $file is not this version's"
done
windows_root="C:\\${root#"$prefix/drive_c/"}"
windows_root=${windows_root//\//\\}
wer_value_in_both_views "$windows_root\\lumora6\\lumorawer.dll"
[ "$(install_root_value)" = "$windows_root" ] || fail "after the upgrade InstallRoot is \"$(install_root_value)\", not $windows_root"
echo "upgraded from $older to $version: one product, this version's files, the WER value in both views"
run "$work/upgrade-remove.log" msiexec /x "$(windows_path "$msi")" /qn ||
  fail "msiexec /x after the upgrade failed" "$work/upgrade-remove.log.txt"
installed=
[ -z "$(folders)$(vendor_folders)" ] || fail "removal after the upgrade left $(folders) $(vendor_folders)"
[ -z "$(products)" ] || fail "removal after the upgrade left the products $(products | tr '\n' ' ')"
no_values_left "the removal of the upgrade"
echo "removed after the upgrade: no product, no files, no folder, no value left"

# A folder of the customer's choice, outside Program Files.
chosen_windows='C:\Lumora Suite'
chosen="$prefix/drive_c/Lumora Suite"
[ ! -e "$chosen" ] || fail "the prefix already has $chosen"
run "$work/chosen-install.log" msiexec /i "$(windows_path "$msi")" /qn "INSTALLROOT=$chosen_windows" ||
  fail "msiexec /i INSTALLROOT=$chosen_windows failed" "$work/chosen-install.log.txt"
installed="$chosen/lumora6"
[ -z "$(folders)$(vendor_folders)" ] || fail "INSTALLROOT=$chosen_windows still put $(folders) $(vendor_folders)"
installed_files=$(cd "$installed" 2>/dev/null && ls | tr '\n' ' ')
[ "$installed_files" = "lumorawer-doctor.exe lumorawer.dll " ] ||
  fail "$chosen_windows\\lumora6 holds \"$installed_files\", not the DLL and the doctor"
[ "$(install_root_value)" = "$chosen_windows" ] ||
  fail "InstallRoot is \"$(install_root_value)\", not the chosen $chosen_windows"
wer_value_in_both_views "$chosen_windows\\lumora6\\lumorawer.dll"
cp "$test_bin/dorederevoziva.exe" "$installed/"
status=0
run "$work/chosen-doctor.log" "$installed/lumorawer-doctor.exe" || status=$?
doctor="$work/chosen-doctor.log.txt"
chosen_re=$(sed -E 's/[][\\.*^$()+?{}|]/\\&/g' <<<"$chosen_windows\\lumora6")
expect '^result: 0 FAIL'
expect "^ok +install\.directory +$chosen_re \\(from InstallRoot in HKLM\\)"
expect "^ok +install\.reporter +$chosen_re\\\\dorederevoziva\.exe "
grep -E '^(ok|warn) +install\.(directory|writable|reporter) ' "$doctor"
rm -f "$installed/dorederevoziva.exe"
run "$work/chosen-remove.log" msiexec /x "$(windows_path "$msi")" /qn ||
  fail "msiexec /x of the installation in $chosen_windows failed" "$work/chosen-remove.log.txt"
installed=
[ ! -e "$chosen" ] || fail "msiexec /x left $chosen: $(find "$chosen")"
no_values_left "the removal from $chosen_windows"
echo "installed to $chosen_windows and removed: no files, no folder, no value left"

# A failure late in the installation rolls back everything: a deferred action
# that fails (reg.exe asked for a key that is not there) added after the last
# write, into a copy of this MSI.
failing="$work/failing.msi"
cp "$msi" "$failing"
msibuild "$failing" \
  -q "INSERT INTO \`CustomAction\` (\`Action\`, \`Type\`, \`Source\`, \`Target\`) VALUES ('FailLate', 3106, 'SystemFolder', '\"[SystemFolder]reg.exe\" query \"HKLM\\Software\\No key of Lumora\"')" \
  -q "INSERT INTO \`InstallExecuteSequence\` (\`Action\`, \`Sequence\`) VALUES ('FailLate', 5001)" >"$work/failing.txt" 2>&1 ||
  fail "could not add the failing action" "$work/failing.txt"
if run "$work/failing-install.log" msiexec /i "$(windows_path "$failing")" /qn; then
  installed="$(folders)/lumora6"
  fail "the installation with a failing action succeeded" "$work/failing-install.log.txt"
fi
[ -z "$(folders)$(vendor_folders)" ] || fail "the failed installation left $(folders) $(vendor_folders)"
[ -z "$(products)" ] || fail "the failed installation left the products $(products | tr '\n' ' ')"
no_values_left "the failed installation"
echo "a failed installation rolled back: no product, no files, no folder, no value left"
