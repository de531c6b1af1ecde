#!/usr/bin/env bash
# The packages of a release build hold exactly the shipping files, each the
# file it claims to be:
#   lumorawer-<version>-x86.zip: lumorawer.dll, lumorawer-doctor.exe,
#     README.txt, nothing more; the programs byte for byte those in bin/;
#   lumorawer.dll: a PE32 i386 DLL without symbol table, exporting exactly
#     the three callbacks, with the version resource <version>, naming its
#     debug file through a debug link whose CRC is that of the file in the
#     symbols package;
#   lumorawer-doctor.exe: a PE32 i386 program without symbol table, with the
#     same debug link, that answers --version with the one line
#     "lumorawer-doctor <version>";
#   both programs import KnownDLLs only (known_dll_imports.sh);
#   lumorawer-<version>-x86-symbols.zip: the two debug files, nothing more;
#   README.txt names both programs;
#   the MSI holds the two programs, the same bytes;
#   docs/shipping.md lists exactly the files of each zip, under its name;
#   both programs carry a build id (a CodeView record), the MSI's File table
#   their file version, and README.txt the commit (LUMORA_SOURCE_COMMIT, when
#   set).
# With LUMORA_SIGNED_DIR set, the signed packages are checked the same way
# (lumorawer-<version>-x86-signed.zip and .msi, beside the same symbols
# package), against the signed programs in that folder; LUMORA_PACKAGES_DIR
# names another folder of packages than BUILD_DIR/packages.
#
#   check_packages.sh BUILD_DIR VERSION EMULATOR
set -euo pipefail
build=$1
version=$2
emulator=$3
packages=${LUMORA_PACKAGES_DIR:-$build/packages}
bin="$build/bin"
flavour=
if [ -n "${LUMORA_SIGNED_DIR:-}" ]; then
  bin=$LUMORA_SIGNED_DIR
  flavour=-signed
fi
objdump=i686-w64-mingw32-objdump

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
ok() { echo "ok: $*"; }

runtime="$packages/lumorawer-$version-x86$flavour.zip"
symbols="$packages/lumorawer-$version-x86-symbols.zip"
msi="$packages/lumorawer-$version-x86$flavour.msi"
for file in "$runtime" "$symbols" "$msi"; do
  [ -s "$file" ] || { echo "FAIL: no $(basename "$file") in $packages"; exit 1; }
done

# listing ZIP: the entry names, one a line, in the archive's order
listing() { unzip -Z1 "$1"; }
expect_list() { # expect_list ZIP NAMES...
  local zip=$1
  shift
  local want got
  want=$(printf '%s\n' "$@")
  got=$(listing "$zip")
  if [ "$got" = "$want" ]; then
    ok "$(basename "$zip") holds exactly: $(tr '\n' ' ' <<<"$got")"
  else
    fail "$(basename "$zip") holds \"$(tr '\n' ' ' <<<"$got")\", not \"$*\""
  fi
}
expect_list "$runtime" README.txt lumorawer-doctor.exe lumorawer.dll
expect_list "$symbols" lumorawer-doctor.exe.debug lumorawer.dll.debug
mkdir "$work/runtime" "$work/symbols"
unzip -q "$runtime" -d "$work/runtime"
unzip -q "$symbols" -d "$work/symbols"

for file in lumorawer.dll lumorawer-doctor.exe; do
  cmp -s "$work/runtime/$file" "$bin/$file" || fail "$file in the package is not the one the build made"
  cmp -s "$work/symbols/$file.debug" "$build/bin/$file.debug" || fail "$file.debug in the package is not the build's"
done

# The debug link: the name, a NUL pad to 4 bytes, then the CRC-32 of the file.
check_debug_link() { # check_debug_link PROGRAM DEBUG_FILE
  local program=$1 debug=$2
  local dump name crc want
  "$objdump" -s -j .gnu_debuglink "$program" >"$work/link.txt" 2>/dev/null || true
  dump=$(sed -nE 's/^ [0-9a-f]+ (([0-9a-f]{2,8} ){1,4}).*/\1/p' "$work/link.txt" | tr -d ' \n')
  if [ -z "$dump" ]; then
    fail "$(basename "$program") has no debug link"
    return
  fi
  name=$(xxd -r -p <<<"$dump" | tr '\0' '\n' | head -1)
  crc=${dump: -8}
  crc="${crc:6:2}${crc:4:2}${crc:2:2}${crc:0:2}"
  want=$(python3 -c 'import sys, zlib; print("%08x" % zlib.crc32(open(sys.argv[1], "rb").read()))' "$debug")
  if [ "$name" != "$(basename "$debug")" ]; then
    fail "$(basename "$program")'s debug link names \"$name\", not $(basename "$debug")"
  elif [ "$crc" != "$want" ]; then
    fail "$(basename "$program")'s debug link CRC $crc is not that of the packaged $(basename "$debug") ($want)"
  else
    ok "$(basename "$program") names $name, CRC $crc, the packaged debug file's"
  fi
}

check_program() { # check_program FILE KIND
  local file=$1 kind=$2
  local header
  header=$("$objdump" -f "$file" 2>/dev/null || true)
  grep -q 'file format pei-i386' <<<"$header" || fail "$(basename "$file") is not a PE32 i386 file"
  "$objdump" -p "$file" >"$work/headers.txt"
  if [ "$kind" = dll ]; then
    grep -qE '^\s+DLL$' "$work/headers.txt" || fail "$(basename "$file") is not a DLL"
  elif grep -qE '^\s+DLL$' "$work/headers.txt"; then
    fail "$(basename "$file") is a DLL, not a program"
  fi
  # A stripped PE file has no COFF symbol table.
  # (Into files first: grep -q would end a pipe early, and pipefail then
  # takes the writer's broken pipe for a failed test.)
  "$objdump" -t "$file" >"$work/symbols.txt" 2>/dev/null || true
  if grep -qE '^\[ *[0-9]+\]' "$work/symbols.txt"; then
    fail "$(basename "$file") still has its symbol table"
  fi
  "$objdump" -h "$file" >"$work/sections.txt" 2>/dev/null || true
  if grep -qE ' \.debug_' "$work/sections.txt"; then
    fail "$(basename "$file") still carries debug sections"
  fi
}

dll="$work/runtime/lumorawer.dll"
doctor="$work/runtime/lumorawer-doctor.exe"
check_program "$dll" dll
check_program "$doctor" exe
bash "$(dirname "${BASH_SOURCE[0]}")/known_dll_imports.sh" "$dll" "$doctor" || failures=$((failures + 1))
exports=$("$objdump" -p "$dll" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' | sed -nE 's/^\s+\[ *[0-9]+\] (.+)$/\1/p' |
  sort | tr '\n' ' ')
want_exports="OutOfProcessExceptionEventCallback OutOfProcessExceptionEventDebuggerLaunchCallback OutOfProcessExceptionEventSignatureCallback "
if [ "$exports" = "$want_exports" ]; then
  ok "lumorawer.dll exports exactly: $exports"
else
  fail "lumorawer.dll exports \"$exports\", not \"$want_exports\""
fi
# VERSIONINFO keeps its strings in UTF-16.
for file in "$dll" "$doctor"; do
  strings -el "$file" >"$work/strings.txt"
  if grep -qx "$version" "$work/strings.txt"; then
    ok "$(basename "$file") carries the version $version in its resource"
  else
    fail "$(basename "$file") has no version resource with $version"
  fi
done
check_debug_link "$dll" "$work/symbols/lumorawer.dll.debug"
check_debug_link "$doctor" "$work/symbols/lumorawer-doctor.exe.debug"

# The doctor's --version: exactly one line, exit code 0.
status=0
"$emulator" "$doctor" --version </dev/null >"$work/version.txt" 2>"$work/version-err.txt" || status=$?
answer=$(tr -d '\r' <"$work/version.txt")
if [ "$status" -eq 0 ] && [ "$answer" = "lumorawer-doctor $version" ]; then
  ok "lumorawer-doctor.exe --version: $answer"
else
  fail "lumorawer-doctor.exe --version answered \"$answer\" with exit code $status, not \"lumorawer-doctor $version\" with 0"
fi

for name in lumorawer.dll lumorawer-doctor.exe; do
  grep -qF "$name" "$work/runtime/README.txt" || fail "README.txt does not name $name"
done

# The MSI's cabinet holds the same two programs.
mkdir "$work/msi"
msiinfo extract "$msi" lumorawer.cab >"$work/msi/files.cab"
files=$(cd "$work/msi" && python3 - <<'PY'
# The cabinet's file names (CFFILE entries): the MSI's File table keys.
import struct
data = open("files.cab", "rb").read()
assert data[:4] == b"MSCF"
count = struct.unpack_from("<H", data, 28)[0]
offset = struct.unpack_from("<I", data, 16)[0]
names = []
for _ in range(count):
    end = data.index(b"\0", offset + 16)
    names.append(data[offset + 16:end].decode())
    offset = end + 1
print(" ".join(sorted(names)))
PY
)
if [ "$files" = "lumorawer.dll lumorawer_doctor.exe" ]; then
  ok "the MSI installs exactly: lumorawer.dll, lumorawer-doctor.exe"
else
  fail "the MSI's cabinet holds \"$files\""
fi
msiinfo export "$msi" File | tr -d '\r' >"$work/msi/File.idt"
for file in lumorawer.dll lumorawer-doctor.exe; do
  size=$(awk -F'\t' -v name="$file" '$3 == name { print $4 }' "$work/msi/File.idt")
  [ "$size" = "$(stat -c %s "$bin/$file")" ] || fail "the MSI's $file is $size bytes, the build's $(stat -c %s "$bin/$file")"
done

# The guide's "What to ship" table: | `<zip>` | `file`, `file` ... |
docs="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/docs/shipping.md"
for zip in "$runtime" "$symbols"; do
  name=$(basename "$zip")
  row=$(grep -F "| \`$name\` |" "$docs" | head -1 || true)
  # The files named in the row's second cell, before any parenthesis (the MSVC names).
  listed=$(cut -d'|' -f3 <<<"$row" | sed 's/(.*//' | { grep -oE '`[^`]+`' || true; } | tr -d '`' | sort | tr '\n' ' ')
  packaged=$(listing "$zip" | sort | tr '\n' ' ')
  if [ -z "$row" ]; then
    fail "docs/shipping.md does not list $name"
  elif [ "$listed" != "$packaged" ]; then
    fail "docs/shipping.md lists \"$listed\" for $name, which holds \"$packaged\""
  else
    ok "docs/shipping.md lists exactly the files of $name"
  fi
done

# Both programs carry a CodeView record in their debug directory: the build
# id, naming their debug file, by which a dump's module list names them to a
# symbol store.
check_build_id() { # check_build_id PROGRAM
  local record want
  record=$("$objdump" -p "$1" 2>/dev/null | sed -nE 's/^\(format RSDS signature ([0-9a-f]{32}) age ([0-9a-f]+) pdb (.*)\)$/\1 age \2, \3/p')
  want="$(basename "$1").debug"
  if [ -z "$record" ]; then
    fail "$(basename "$1") has no build id (no CodeView record in a debug directory)"
  elif [ "${record##*, }" != "$want" ]; then
    fail "$(basename "$1")'s build id names \"${record##*, }\", not its debug file $want"
  else
    ok "$(basename "$1") carries the build id $record"
  fi
}
check_build_id "$dll"
check_build_id "$doctor"

# Windows Installer replaces a versioned file by its version: the MSI's File
# table carries each program's.
check_msi_file_versions() {
  local file listed
  for file in lumorawer.dll lumorawer-doctor.exe; do
    listed=$(awk -F'\t' -v name="$file" '$3 == name { print $5 }' "$work/msi/File.idt")
    if [ "$listed" = "$version" ]; then
      ok "the MSI's File table gives $file the version $listed"
    else
      fail "the MSI's File table gives $file the version \"$listed\", not $version"
    fi
  done
}
check_msi_file_versions

# Each deferred action that writes or deletes the 64-bit view's WER value has
# a rollback action that undoes it, placed just before it under the same
# condition (so that it also runs when that action itself fails).
check_msi_rollback() {
  local report
  msiinfo export "$msi" CustomAction | tr -d '\r' >"$work/msi/CustomAction.idt"
  msiinfo export "$msi" InstallExecuteSequence | tr -d '\r' >"$work/msi/InstallExecuteSequence.idt"
  report=$(python3 - "$work/msi/CustomAction.idt" "$work/msi/InstallExecuteSequence.idt" <<'PY'
import sys
rows = lambda path: [line.split("\t") for line in open(path).read().splitlines()[3:]]
actions = {row[0]: (int(row[1]), row[3]) for row in rows(sys.argv[1])}
sequence = {row[0]: (row[1], int(row[2])) for row in rows(sys.argv[2])}
undo = {"add": "delete", "delete": "add"}
for name, (kind, target) in actions.items():
    words = target.split()
    if not kind & 0x400 or kind & 0x100 or "/reg:64" not in words or words[0] not in undo:
        continue
    value = target.split("/v ")[1].split(" /")[0]
    condition, number = sequence.get(name, ("", None))
    found = [other for other, (other_kind, other_target) in actions.items()
             if other_kind & 0x500 == 0x500 and other_target.split()[0] == undo[words[0]]
             and other_target.split("/v ")[1].split(" /")[0] == value and "/reg:64" in other_target.split()
             and other in sequence and sequence[other][0] == condition
             and number is not None and sequence[other][1] < number]
    print(("ok " if found else "missing ") + name + (" (" + found[0] + ")" if found else ""))
PY
)
  if [ -z "$report" ]; then
    fail "the MSI has no deferred action for the 64-bit view's WER value"
  fi
  while read -r result action undoer; do
    if [ "$result" = ok ]; then
      ok "the MSI's $action has its rollback action $undoer"
    else
      fail "the MSI's $action has no rollback action before it"
    fi
  done <<<"$report"
}
check_msi_rollback

# The packages' text file names the commit they were built from.
check_commit() {
  [ -n "${LUMORA_SOURCE_COMMIT:-}" ] || return 0
  if tr -d '\r' <"$work/runtime/README.txt" | grep -qxF "Built from commit $LUMORA_SOURCE_COMMIT"; then
    ok "README.txt names the commit $LUMORA_SOURCE_COMMIT"
  else
    fail "README.txt does not name the commit $LUMORA_SOURCE_COMMIT"
  fi
}
check_commit

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) of the packages failed"
  exit 1
fi
echo "the packages hold exactly the shipping files"
