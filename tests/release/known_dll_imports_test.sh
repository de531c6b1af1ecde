#!/usr/bin/env bash
# The release check's import rule at work: the built module passes it, and a
# copy of it whose import table names another DLL (the bytes of one import's
# name replaced, as a static link of that DLL would put it there) fails it,
# naming that DLL.
#
#   known_dll_imports_test.sh MODULE
set -euo pipefail
module=$1
# Of its own: the same build's cases run in more than one prefix at once.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
here=$(dirname "${BASH_SOURCE[0]}")
# shellcheck source=tests/release/fail.sh
source "$here/fail.sh"
rule="$here/known_dll_imports.sh"

# planted NAME: a copy of the module importing NAME where it imports
# SHLWAPI.dll (a shorter name is padded with zeros, which end it).
planted() {
  local name=$1 copy="$work/planted-$1"
  python3 - "$module" "$copy" "$name" <<'PY'
import sys
data = open(sys.argv[1], "rb").read()
old = b"SHLWAPI.dll\0"
new = sys.argv[3].encode().ljust(len(old), b"\0")
assert len(new) == len(old) and data.count(old) == 1, "one import named SHLWAPI.dll, and a name that fits"
open(sys.argv[2], "wb").write(data.replace(old, new))
PY
  echo "$copy"
}

# expect VERDICT FILE...: the rule's exit code (pass or fail) and, for a
# failure, the DLL it must name.
expect() {
  local verdict=$1 named=$2
  shift 2
  local status=0
  bash "$rule" "$@" >"$work/rule.txt" 2>&1 || status=$?
  if [ "$verdict" = pass ] && [ "$status" -ne 0 ]; then
    fail "the rule refused $*" "$work/rule.txt"
  elif [ "$verdict" = fail ] && [ "$status" -ne 1 ]; then
    fail "the rule let $* pass (exit code $status)" "$work/rule.txt"
  elif [ -n "$named" ] && ! grep -q "^FAIL: .* imports .*\b$named\b" "$work/rule.txt"; then
    fail "the rule did not name $named" "$work/rule.txt"
  fi
  local file names=""
  for file in "$@"; do names+="$(basename "$file") "; done
  echo "$verdict: $names— $(tr '\n' ' ' <"$work/rule.txt")"
}

expect pass "" "$module"
# The name is compared without case, as the loader does.
expect pass "" "$(planted Shlwapi.DLL)"
# A DLL that is no KnownDLL, as a static link of version.dll would name it.
expect fail version.dll "$(planted VERSION.dll)"
# A name that only begins like a KnownDLL's.
expect fail ole32x.dll "$(planted ole32x.dll)"
# One bad file among good ones fails the check.
expect fail bcrypt.dll "$module" "$(planted bcrypt.dll)"
# An unreadable file is no pass.
echo "not a PE file" >"$work/not-a-program.dll"
expect fail "" "$work/not-a-program.dll"
echo "the import rule refuses every planted import"
