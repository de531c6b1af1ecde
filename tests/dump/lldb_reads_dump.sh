#!/usr/bin/env bash
# End to end: a puppet crashes for real, the module writes its minidump (see
# tests/programs/crash_dump_writer.cpp), and Debian's lldb-14, a debugger
# that knows nothing of this project, must open the dump and name the
# faulting thread and the exception at the crash's own address; and, given
# the puppet's debug information, its backtrace must name the puppet's
# crashing function and line at frame 0 and unwind through main into the
# runtime's start-up code. A wrong module list (no puppet.exe at its base),
# context (the crash's eip and esp) or stack memory (the frames below) in
# the dump fails it.
#
#   lldb_reads_dump.sh EMULATOR CRASH_DUMP_WRITER_EXE PUPPET_SOURCE
set -euo pipefail
emulator=$1
writer=$2
puppet_source=$3
puppet=$(dirname "$writer")/puppet.exe

if ! command -v lldb-14 >/dev/null; then
  echo "lldb-14 is not installed (scripts/install-deps installs it)"
  exit 1
fi

# shellcheck source=tests/dump/crash_dump.sh
source "$(dirname "${BASH_SOURCE[0]}")/crash_dump.sh"
write_crash_dump "$emulator" "$writer"
thread=$(fact thread)
code=$(fact code)
address=$(fact address)
echo "dump $(fact dump): $(fact bytes) bytes; thread $thread, exception $code at $address"

lldb-14 --batch -c "$dump" -o "thread list" </dev/null >"$work/lldb.txt" 2>&1 || true
# lldb prints e.g.
#   * thread #1: tid = 0x0104, 0x00432978 puppet.exe, stop reason = Exception 0xc0000005 encountered at address 0x432978
expected_tid=$(printf 'tid = 0x%04x,' "$thread")
expected_stop="stop reason = Exception $code encountered at address $address"
line=$(grep -F "$expected_tid" "$work/lldb.txt" || true)
if [ -z "$line" ] || [[ "$line" != *"$expected_stop"* ]]; then
  echo "lldb did not report thread $thread with \"$expected_stop\"; it printed:"
  cat "$work/lldb.txt"
  exit 1
fi
echo "lldb: ${line#"${line%%[![:space:]]*}"}"

# The line of the puppet's null write, from its source: the expected frame
# is the program's, not what this project's code says about it.
crash_line=$(grep -n '\*nowhere = 1;' "$puppet_source" | cut -d: -f1)
if [ -z "$crash_line" ]; then
  echo "no null write in $puppet_source"
  exit 1
fi
lldb-14 --batch -o "target symbols add $puppet" -c "$dump" -o "bt" </dev/null >"$work/bt.txt" 2>&1 || true
frames=$(grep -E '^\s*\*? *frame #[0-9]+:' "$work/bt.txt" || true)
frame0=$(grep -E 'frame #0:' <<<"$frames" || true)
# An inlined function shows as e.g.
#   * frame #0: 0x00434e5c puppet.exe`main [inlined] Crash at puppet.cpp:106:12
# and one that is not as "puppet.exe`(anonymous namespace)::Crash() at ...".
if ! grep -qE "puppet\.exe\`.*\bCrash\b.* at puppet\.cpp:$crash_line:" <<<"$frame0"; then
  echo "lldb's frame 0 is not the puppet's Crash at puppet.cpp:$crash_line; it printed:"
  cat "$work/bt.txt"
  exit 1
fi
if ! grep -qE 'puppet\.exe`main at puppet\.cpp:' <<<"$frames" ||
  ! grep -qE 'puppet\.exe`__tmainCRTStartup' <<<"$frames"; then
  echo "lldb did not unwind from Crash through main into the start-up code; it printed:"
  cat "$work/bt.txt"
  exit 1
fi
echo "lldb bt:"
sed 's/^/  /' <<<"$frames"
