#!/usr/bin/env bash
# Signing, proven with Debian's osslsigncode and a throw-away certificate made
# here: the signed DLL and doctor must verify against that certificate, and
# the signed files must still do their work. A copy of the tests' folder
# (hard links) gets the signed DLL and doctor in place of the built ones, and
# from it run the end-to-end crash cases (real crashes through the stand-in
# host, the reporter confirming) and the doctor's cases that read the module
# (its module check and a healthy setup); the signed doctor's own module line
# must name the signed DLL as a DLL with the three callbacks. A signature
# that broke the PE file (its certificate table past the image) fails it.
#
#   signed_module.sh EMULATOR SHIPPING_BIN_DIR TEST_BIN_DIR WORK_DIR [SIGNED_DIR CA_FILE]
# With SIGNED_DIR, the files signed there (scripts/sign-release) are taken
# instead, and verified against CA_FILE.
set -euo pipefail
emulator=$1
bin=$2
test_bin=$3
signed_dir=${5:-}
ca_file=${6:-}
# One build folder's cases run in more than one prefix at once (scripts/test):
# each prefix signs in a folder of its own.
prefix=${LUMORA_WINEPREFIX:-wine-prefix}
work=$4-${prefix##*/}

for tool in osslsigncode openssl; do
  if ! command -v "$tool" >/dev/null; then
    echo "$tool is not installed (scripts/install-deps installs it)"
    exit 1
  fi
done
rm -rf "$work"
mkdir -p "$work/signed"
# shellcheck source=tests/release/fail.sh
source "$(dirname "${BASH_SOURCE[0]}")/fail.sh"

if [ -n "$signed_dir" ]; then
  for file in lumorawer.dll lumorawer-doctor.exe; do
    cp "$signed_dir/$file" "$work/signed/$file"
  done
  certificate=$ca_file
else
  # A code-signing certificate that lives for this run only.
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Lumora throw-away code signing" \
    -addext "extendedKeyUsage=codeSigning" -keyout "$work/key.pem" -out "$work/certificate.pem" \
    >"$work/openssl.txt" 2>&1 || fail "openssl could not make a certificate" "$work/openssl.txt"
  for file in lumorawer.dll lumorawer-doctor.exe; do
    osslsigncode sign -certs "$work/certificate.pem" -key "$work/key.pem" -h sha256 \
      -n "Lumora crash handling module" -in "$bin/$file" -out "$work/signed/$file" \
      >"$work/sign.txt" 2>&1 || fail "osslsigncode could not sign $file" "$work/sign.txt"
  done
  certificate="$work/certificate.pem"
fi
for file in lumorawer.dll lumorawer-doctor.exe; do
  osslsigncode verify -CAfile "$certificate" -in "$work/signed/$file" >"$work/verify.txt" 2>&1 ||
    fail "the signed $file does not verify" "$work/verify.txt"
  grep -q '^Signature verification: ok' "$work/verify.txt" || fail "no verified signature on $file" "$work/verify.txt"
  if cmp -s "$bin/$file" "$work/signed/$file"; then
    fail "signing left $file as it was"
  fi
  echo "$file: signed, $(stat -c %s "$work/signed/$file") bytes, signature verified"
done
# The unsigned file fails the same verification: the check above is a check.
if osslsigncode verify -CAfile "$certificate" -in "$bin/lumorawer.dll" >"$work/unsigned.txt" 2>&1; then
  fail "the unsigned DLL verified" "$work/unsigned.txt"
fi

cp -al "$test_bin" "$work/tests"
for file in lumorawer.dll lumorawer-doctor.exe; do
  rm -f "$work/tests/$file"
  cp "$work/signed/$file" "$work/tests/$file"
done

# Each case in a process of its own, as ctest runs them.
run_cases() { # run_cases PROGRAM FILTER
  local program=$1 filter=$2 cases suite name count=0
  cases=$("$emulator" "$work/tests/$program" --gtest_list_tests "--gtest_filter=$filter" </dev/null 2>/dev/null | tr -d '\r')
  while IFS= read -r line; do
    if [[ "$line" =~ ^([A-Za-z0-9_]+)\.$ ]]; then
      suite=${BASH_REMATCH[1]}
    elif [[ "$line" =~ ^\ +([A-Za-z0-9_]+) ]]; then
      name="$suite.${BASH_REMATCH[1]}"
      local status=0
      "$emulator" "$work/tests/$program" "--gtest_filter=$name" </dev/null >"$work/case.txt" 2>&1 || status=$?
      [ "$status" -eq 0 ] || fail "with the signed files, $name failed ($status)" "$work/case.txt"
      grep -q '^\[  PASSED  \] 1 test' <(tr -d '\r' <"$work/case.txt") || fail "$name did not run" "$work/case.txt"
      count=$((count + 1))
    fi
  done <<<"$cases"
  [ "$count" -gt 0 ] || fail "no case of $program matches $filter"
  echo "with the signed files: $count cases of $program passed ($filter)"
}
run_cases lumora_e2e_tests.exe 'CrashFlow.*'
run_cases lumora_doctor_tests.exe 'Doctor.HealthySetupIsAllOkAndExitsZero:Doctor.SimulatedSuiteCrash*'

status=0
"$emulator" "$work/tests/lumorawer-doctor.exe" </dev/null >"$work/doctor.txt" 2>&1 || status=$?
tr -d '\r' <"$work/doctor.txt" >"$work/doctor-lines.txt"
grep -qE '^ok +module +.*\\lumorawer\.dll: PE32 \(i386\) DLL, exports the three callbacks, version 6' \
  "$work/doctor-lines.txt" || fail "the signed doctor's module check did not pass the signed DLL" "$work/doctor-lines.txt"
grep -E '^ok +module ' "$work/doctor-lines.txt"
