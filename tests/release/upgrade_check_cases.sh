#!/usr/bin/env bash
# The release's upgrade check (check_upgrade.sh) against MSIs built here by
# the release's own MSI build, each at a version of its own, held against one
# shipped 6.0.0.0: it must pass a newer version and a rebuild, and refuse,
# naming why, a new version that kept the product code, one that changed the
# fourth field only, an older one and a rebuild under another code.
#
#   upgrade_check_cases.sh SHIPPING_BIN_DIR
set -euo pipefail
bin=$1
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# shellcheck source=tests/release/fail.sh
source "$(dirname "${BASH_SOURCE[0]}")/fail.sh"
upgrade_code=$(sed -nE 's/^set\(LUMORA_MSI_UPGRADE_CODE ([0-9A-F-]+)\)$/\1/p' "$here/cmake/msi_codes.cmake")
code_of() { cmake -DVERSION="$1" -P "$here/cmake/msi_codes.cmake"; }
shipped_code=$(code_of 6.0.0.0)
echo "6.0.0.0 $shipped_code" >"$work/shipped.txt"

# version | product code (empty: made from the version) | expected: ok, or a part of the failure
cases="6.0.1.0||ok
6.0.0.0||ok
7.0.0.0||ok
6.0.1.0|$shipped_code|and the product code $shipped_code did not
6.0.0.1||in its fourth field only
5.9.0.0||is older than the shipped 6.0.0.0
6.0.0.0|0F0E0D0C-0B0A-4908-8706-050403020100|6.0.0.0 shipped with the product code"
count=0
while IFS='|' read -r version code expected; do
  msi="$work/lumorawer-$version-$count-x86.msi"
  cmake -DVERSION="$version" ${code:+-DPRODUCT_CODE="$code"} -DDLL="$bin/lumorawer.dll" \
    -DDOCTOR="$bin/lumorawer-doctor.exe" -DEPOCH=0 -DOUTPUT="$msi" -P "$here/cmake/msi_build.cmake" \
    >"$work/build.txt" 2>&1 || fail "could not build the MSI of $version" "$work/build.txt"
  status=0
  bash "$here/tests/release/check_upgrade.sh" "$msi" "$work/shipped.txt" "$upgrade_code" >"$work/check.txt" 2>&1 || status=$?
  label="$version${code:+ with product code $code}"
  if [ "$expected" = ok ]; then
    [ "$status" -eq 0 ] || fail "the check refused $label" "$work/check.txt"
  else
    [ "$status" -ne 0 ] || fail "the check passed $label" "$work/check.txt"
    grep -qF -- "$expected" "$work/check.txt" || fail "the check refused $label, but not because: $expected" "$work/check.txt"
  fi
  echo "$label: $(head -1 "$work/check.txt")"
  count=$((count + 1))
done <<<"$cases"
