#!/usr/bin/env bash
# End to end: a puppet crashes for real, the module writes its minidump (see
# tests/programs/crash_dump_writer.cpp), and Debian's lldb-14, a debugger
# that knows nothing of this project, must open the dump and name the
# faulting thread and the exception at the crash's own address.
#
#   lldb_reads_dump.sh EMULATOR CRASH_DUMP_WRITER_EXE
set -euo pipefail
emulator=$1
writer=$2

if ! command -v lldb-14 >/dev/null; then
  echo "lldb-14 is not installed (scripts/install-deps installs it)"
  exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/dumps"
# Wine's drive Z: is the root of the Linux file system.
windows_folder="Z:${work//\//\\}\\dumps"

# The Windows side writes to files, never to this script's pipes: a Wine
# process that outlived the run would otherwise hold the test runner's output.
status=0
"$emulator" "$writer" "$windows_folder" </dev/null >"$work/writer.txt" 2>&1 || status=$?
if [ "$status" -ne 0 ]; then
  echo "the module wrote no dump (exit code $status):"
  cat "$work/writer.txt"
  exit 1
fi
tr -d '\r' <"$work/writer.txt" >"$work/facts.txt"
fact() { sed -n "s/^$1=//p" "$work/facts.txt"; }
name=$(fact name)
thread=$(fact thread)
code=$(fact code)
address=$(fact address)
dump="$work/dumps/$name"
if [ -z "$name" ] || [ ! -s "$dump" ]; then
  echo "no dump file where the module said it wrote one:"
  cat "$work/facts.txt"
  exit 1
fi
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
