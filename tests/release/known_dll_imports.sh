#!/usr/bin/env bash
# The shipped programs import KnownDLLs only: the loader maps those from the
# system directory whatever folder the program is in, and looks for any
# other DLL beside the program first, where whoever can write that folder
# puts one. (ntdll.dll and the api-ms-win-*/ext-ms-win-* API sets are
# resolved by the loader itself.) Anything else is loaded at run time by
# full path from the system directory.
#
#   known_dll_imports.sh FILE...
#
# One "ok:" or "FAIL:" line a file; exit code 1 when any file names a DLL
# outside the list, or cannot be read.
set -uo pipefail
objdump=${LUMORA_OBJDUMP:-i686-w64-mingw32-objdump}
known=" advapi32.dll combase.dll gdi32.dll imagehlp.dll kernel32.dll msvcrt.dll ole32.dll oleaut32.dll psapi.dll
 rpcrt4.dll sechost.dll setupapi.dll shell32.dll shlwapi.dll user32.dll ws2_32.dll ntdll.dll "
known=$(tr '\n' ' ' <<<"$known")

status=0
for file in "$@"; do
  # Into a variable first: a reader that ends early would leave objdump a
  # broken pipe, which pipefail takes for a failure.
  if ! headers=$("$objdump" -p "$file" 2>&1); then
    echo "FAIL: $(basename "$file"): its import tables cannot be read: $headers"
    status=1
    continue
  fi
  names=$(sed -n 's/^[[:space:]]*DLL Name:[[:space:]]*//p' <<<"$headers" | tr '[:upper:]' '[:lower:]' | sort -u)
  other=()
  while IFS= read -r name; do
    [ -n "$name" ] || continue
    case "$name" in
      api-ms-win-*.dll | ext-ms-win-*.dll) continue ;;
    esac
    [[ "$known" == *" $name "* ]] || other+=("$name")
  done <<<"$names"
  if [ "${#other[@]}" -eq 0 ]; then
    echo "ok: $(basename "$file") imports KnownDLLs only: $(tr '\n' ' ' <<<"$names")"
  else
    echo "FAIL: $(basename "$file") imports ${other[*]}, which is no KnownDLL (load it by full path from the system directory)"
    status=1
  fi
done
exit "$status"
