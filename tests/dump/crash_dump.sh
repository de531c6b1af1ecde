# Sourced by the scripts that hand a real dump to a reader that knows nothing
# of this project: a puppet crashes, the module writes its minidump
# (tests/programs/crash_dump_writer.cpp), and the facts a reader must find in
# it are read back. After write_crash_dump EMULATOR WRITER:
#   $work   a scratch folder, removed at exit
#   $dump   the dump file, which exists and is not empty
#   fact K  the writer's value for K (name, thread, code, address, bytes, dump)
# Any failure prints what the writer said and exits 1.

write_crash_dump() {
  local emulator=$1 writer=$2
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  mkdir "$work/dumps"
  # Wine's drive Z: is the root of the Linux file system.
  local windows_folder="Z:${work//\//\\}\\dumps"
  # The Windows side writes to files, never to this script's pipes: a Wine
  # process that outlived the run would otherwise hold the test runner's
  # output.
  local status=0
  "$emulator" "$writer" "$windows_folder" </dev/null >"$work/writer.txt" 2>&1 || status=$?
  if [ "$status" -ne 0 ]; then
    echo "the module wrote no dump (exit code $status):"
    cat "$work/writer.txt"
    exit 1
  fi
  tr -d '\r' <"$work/writer.txt" >"$work/facts.txt"
  local name
  name=$(fact name)
  dump="$work/dumps/$name"
  if [ -z "$name" ] || [ ! -s "$dump" ]; then
    echo "no dump file where the module said it wrote one:"
    cat "$work/facts.txt"
    exit 1
  fi
}

fact() { sed -n "s/^$1=//p" "$work/facts.txt"; }
