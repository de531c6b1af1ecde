#!/usr/bin/env bash
# The release's signing step (scripts/sign-release) with a throw-away
# certificate in a PKCS#12 file, as a release engineer gives the real one:
# it must make the signed zip and MSI and pass every check of them (their
# signatures, their contents and debug links, the crash cases and the doctor
# with the signed files). A wrong password must stop it with nothing signed.
#
#   signing_step.sh BUILD_DIR VERSION WORK_DIR
set -euo pipefail
build=$1
version=$2
prefix=${LUMORA_WINEPREFIX:-wine-prefix}
work=$3-${prefix##*/}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
# shellcheck source=tests/release/fail.sh
source "$(dirname "${BASH_SOURCE[0]}")/fail.sh"
rm -rf "$work"
mkdir -p "$work/out" "$work/refused"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Lumora throw-away code signing" \
  -addext "extendedKeyUsage=codeSigning" -keyout "$work/key.pem" -out "$work/certificate.pem" \
  >"$work/openssl.txt" 2>&1 || fail "openssl could not make a certificate" "$work/openssl.txt"
openssl pkcs12 -export -inkey "$work/key.pem" -in "$work/certificate.pem" -out "$work/signing.p12" \
  -passout pass:throw-away >>"$work/openssl.txt" 2>&1 || fail "openssl could not make a PKCS#12 file" "$work/openssl.txt"
export LUMORA_SIGN_PKCS12="$work/signing.p12" LUMORA_SIGN_CA="$work/certificate.pem" SOURCE_DATE_EPOCH=0
name=lumorawer-$version-x86

status=0
LUMORA_SIGN_PASSWORD=wrong "$here/scripts/sign-release" "$build" "$work/refused" "$version" >"$work/refused.txt" 2>&1 ||
  status=$?
[ "$status" -ne 0 ] || fail "signing with a wrong password succeeded" "$work/refused.txt"
[ ! -e "$work/refused/$name-signed.zip" ] || fail "a wrong password still left a signed zip"

status=0
LUMORA_SIGN_PASSWORD=throw-away "$here/scripts/sign-release" "$build" "$work/out" "$version" >"$work/signed.txt" 2>&1 ||
  status=$?
[ "$status" -eq 0 ] || fail "the signing step failed ($status)" "$work/signed.txt"
for file in "$name-signed.zip" "$name-signed.msi" "$name-signed.sha256"; do
  [ -s "$work/out/$file" ] || fail "the signing step made no $file" "$work/signed.txt"
done
(cd "$work/out" && sha256sum -c --quiet "$name-signed.sha256") || fail "$name-signed.sha256 does not match"
grep -E '^(signing:|ok: .*signed|with the signed files)' "$work/signed.txt"
