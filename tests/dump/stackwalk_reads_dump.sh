#!/usr/bin/env bash
# End to end, as a crash pipeline of the field reads it: a puppet crashes for
# real, the module writes its minidump (tests/programs/crash_dump_writer.cpp),
# and breakpad's processor, minidump_stackwalk (the prebuilt Linux program of
# the npm package minidump, which scripts/install-deps installs), must read
# it: the crash reason of the puppet's null write, the crashed thread, its
# frame 0 at the crash's own address in puppet.exe, and an unwind from there
# through kernel32.dll into ntdll.dll. A dump with a wrong exception stream,
# context, module list or stack memory fails it.
#
# Our programs carry a build id (a CodeView record in their debug directory),
# by which a crash pipeline keys their debug files: puppet.exe, a program
# we built, must carry one naming its debug file, and where the dump's module list holds the
# module's CodeView record, the debug file and id breakpad prints for
# puppet.exe must be those (GUID and age, as breakpad writes them). Wine's dbghelp, which
# writes the dump here, records none for any module (the test says so);
# Windows' dbghelp copies the record from the loaded image.
#
#   stackwalk_reads_dump.sh EMULATOR CRASH_DUMP_WRITER_EXE STACKWALK
# Exits with 77 (skipped) only where npm is missing, so the processor could
# not have been installed.
set -euo pipefail
emulator=$1
writer=$2
stackwalk=$3

if [ ! -x "$stackwalk" ]; then
  if ! command -v npm >/dev/null; then
    echo "SKIPPED: npm is missing, so breakpad's minidump_stackwalk (npm package minidump) is not installed"
    exit 77
  fi
  echo "no minidump_stackwalk at $stackwalk (scripts/install-deps installs the npm package minidump)"
  exit 1
fi

# shellcheck source=tests/dump/crash_dump.sh
source "$(dirname "${BASH_SOURCE[0]}")/crash_dump.sh"
write_crash_dump "$emulator" "$writer"
address=$(fact address)
echo "dump $(fact dump): $(fact bytes) bytes; exception $(fact code) at $address"

"$stackwalk" "$dump" >"$work/stack.txt" 2>"$work/stackwalk-log.txt" || {
  echo "minidump_stackwalk could not process the dump:"
  cat "$work/stackwalk-log.txt"
  exit 1
}
fail() {
  echo "$1; minidump_stackwalk printed:"
  cat "$work/stack.txt"
  exit 1
}
grep -qE '^Crash reason: +EXCEPTION_ACCESS_VIOLATION_WRITE$' "$work/stack.txt" ||
  fail "no EXCEPTION_ACCESS_VIOLATION_WRITE"
# The puppet writes through a null pointer.
grep -qE '^Crash address: +0x0$' "$work/stack.txt" || fail "the crash address is not the null write's 0x0"
# Frame 0 is the puppet's, at the module base plus the crash's offset.
base=$(sed -nE 's/^(0x[0-9a-f]+) - 0x[0-9a-f]+ +puppet\.exe .*\(main\).*/\1/p' "$work/stack.txt")
[ -n "$base" ] || fail "puppet.exe is not the main module of the dump"
offset=$(printf '0x%x' $((address - base)))
# The crashed thread's frames, from its heading to the next blank line.
frames=$(sed -n '/^Thread [0-9]* (crashed)$/,/^$/p' "$work/stack.txt")
[ -n "$frames" ] || fail "no crashed thread"
modules=$(sed -nE 's/^ *[0-9]+ +([^ ]+) \+ 0x[0-9a-f]+$/\1/p' <<<"$frames" | uniq | tr '\n' ' ')
grep -qE "^ 0  puppet\.exe \+ $offset$" <<<"$frames" || fail "frame 0 is not puppet.exe + $offset"
grep -qE "eip = $(printf '0x%08x' "$address")" <<<"$frames" || fail "frame 0's eip is not $address"
[[ "$modules" == "puppet.exe kernel32.dll ntdll.dll"* ]] ||
  fail "the crashed thread does not unwind from puppet.exe into kernel32.dll and ntdll.dll (it went: $modules)"
# The build id as breakpad writes a debug id: objdump prints the GUID's
# fields in their printed order, then the age, in hexadecimal.
puppet=$(dirname "$writer")/puppet.exe
i686-w64-mingw32-objdump -p "$puppet" >"$work/puppet-headers.txt"
want_id=$(sed -nE 's/^\(format RSDS signature ([0-9a-f]{32}) age ([0-9a-f]+) .*/\1\2/p' "$work/puppet-headers.txt" |
  tr 'a-f' 'A-F')
want_file=$(sed -nE 's/^\(format RSDS signature .* pdb (.+)\)$/\1/p' "$work/puppet-headers.txt")
[ -n "$want_id" ] || fail "puppet.exe carries no build id (no CodeView record in its debug directory)"
[ "$want_file" = puppet.pdb ] || fail "puppet.exe's build id names \"$want_file\", not its debug file puppet.pdb"
"$stackwalk" -m "$dump" >"$work/machine.txt" 2>/dev/null || fail "minidump_stackwalk -m could not process the dump"
# Module|name|version|debug file|debug id|base|end|main
printed_id=$(awk -F'|' '$1 == "Module" && $2 == "puppet.exe" { print $5 }' "$work/machine.txt")
printed_file=$(awk -F'|' '$1 == "Module" && $2 == "puppet.exe" { print $4 }' "$work/machine.txt")
recorded=$(awk -F'|' '$1 == "Module" && $5 != "" { n++ } END { print n + 0 }' "$work/machine.txt")
if [ -n "$printed_id" ]; then
  [ "$printed_id" = "$want_id" ] && [ "$printed_file" = "$want_file" ] ||
    fail "breakpad names puppet.exe's debug file $printed_file $printed_id, not $want_file $want_id"
  echo "puppet.exe: debug file $printed_file, debug id $printed_id: its build id"
elif [ "$recorded" -eq 0 ]; then
  echo "puppet.exe: build id $want_id; the dump writer recorded no CodeView record for any module (Wine's dbghelp)"
else
  fail "the dump names debug ids for $recorded modules but none for puppet.exe (build id $want_id)"
fi
echo "minidump_stackwalk: $(grep -E '^Crash reason' "$work/stack.txt" | tr -s ' '); $(head -1 <<<"$frames"): $modules"
