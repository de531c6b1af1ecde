#!/usr/bin/env bash
# An MSI can upgrade every one that shipped before it, and none of them is
# left beside it. Held against each shipped version (one "version product
# code" a line in SHIPPED; # starts a comment):
#   - the same version must have the same product code (a rebuild);
#   - another version must have another product code (a major upgrade: one
#     product code is one product, and two versions of it would not replace
#     each other);
#   - another version must differ in its first three fields: Windows
#     Installer compares only those, so 6.0.0.1 neither upgrades 6.0.0.0 nor
#     is refused by it, and both would stay installed;
#   - another version must be newer than every shipped one;
# and the MSI itself: its upgrade code is the shipped line's (UPGRADE_CODE),
# its Upgrade table finds every older version for removal and detects newer
# ones, and RemoveExistingProducts comes right after InstallValidate.
#
#   check_upgrade.sh MSI SHIPPED UPGRADE_CODE
set -euo pipefail
msi=$1
shipped=$2
upgrade_code=$3
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

table() { msiinfo export "$msi" "$1" | tr -d '\r' | tail -n +4; }
property() { table Property | awk -F'\t' -v name="$1" '$1 == name { print $2 }'; }
version=$(property ProductVersion)
code=$(property ProductCode | tr -d '{}')
[ "$(property UpgradeCode | tr -d '{}')" = "$upgrade_code" ] ||
  fail "the upgrade code is $(property UpgradeCode), not {$upgrade_code}"

# first_three VERSION: the fields Windows Installer compares, as one number
first_three() {
  local major minor build
  IFS=. read -r major minor build _ <<<"$1"
  echo $(((major << 32) + (minor << 16) + ${build:-0}))
}
while read -r shipped_version shipped_code; do
  case "$shipped_version" in '' | '#'*) continue ;; esac
  if [ "$shipped_version" = "$version" ]; then
    [ "$shipped_code" = "$code" ] ||
      fail "$version shipped with the product code $shipped_code; this build of it has $code"
    continue
  fi
  [ "$shipped_code" != "$code" ] ||
    fail "the version changed from $shipped_version to $version, and the product code $code did not"
  if [ "$(first_three "$version")" -eq "$(first_three "$shipped_version")" ]; then
    fail "$version differs from the shipped $shipped_version in its fourth field only, which Windows Installer ignores"
  elif [ "$(first_three "$version")" -lt "$(first_three "$shipped_version")" ]; then
    fail "$version is older than the shipped $shipped_version"
  fi
done <"$shipped"

# Upgrade rows: UpgradeCode VersionMin VersionMax Language Attributes Remove ActionProperty
upgrade=$(table Upgrade)
# Attributes: 2 only detects, 256 includes the minimum, 512 the maximum.
bit() { echo "int(\$5 / $1) % 2"; }
older=$(awk -F'\t' -v v="$version" "\$3 == v && \$2 != \"\" && $(bit 2) == 0 && $(bit 512) == 0 { print \$7 }" <<<"$upgrade")
newer=$(awk -F'\t' -v v="$version" "\$2 == v && \$3 == \"\" && $(bit 2) == 1 && $(bit 256) == 0 { print \$7 }" <<<"$upgrade")
[ -n "$older" ] || fail "the Upgrade table removes no version below $version"
[ -n "$newer" ] || fail "the Upgrade table detects no version above $version"
sequence() { table InstallExecuteSequence | awk -F'\t' -v name="$1" '$1 == name { print $3 }'; }
[ -n "$(sequence FindRelatedProducts)" ] || fail "FindRelatedProducts is not in the sequence"
validate=$(sequence InstallValidate)
remove=$(sequence RemoveExistingProducts)
if [ -z "$remove" ]; then
  fail "RemoveExistingProducts is not in the sequence"
else
  # Nothing of this version may run between InstallValidate and the removal.
  between=$(table InstallExecuteSequence | awk -F'\t' -v a="$validate" -v b="$remove" '$3 > a && $3 < b { print $1 }')
  [ "$remove" -gt "$validate" ] && [ -z "$between" ] ||
    fail "RemoveExistingProducts ($remove) is not right after InstallValidate ($validate)${between:+: $between between}"
fi

if [ "$failures" -ne 0 ]; then
  exit 1
fi
echo "ok: $(basename "$msi") ($version, product code $code) upgrades every shipped version and is none of them"
