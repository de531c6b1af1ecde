# Sourced by the release cases that stop at their first failure.
# fail MESSAGE [FILE...]: says what failed, shows each file that tells why,
# and ends the case.
fail() {
  echo "$1"
  shift
  for file in "$@"; do
    echo "--- $(basename "$file"):"
    cat "$file"
  done
  exit 1
}
