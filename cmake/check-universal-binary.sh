#!/bin/sh
# Checks a universal macOS helper: it has a slice for each architecture
# named, and it runs and refuses a request it must refuse.
# Usage: check-universal-binary.sh HELPER ARCHITECTURE...
set -eu
helper=$1
shift
archs=$(lipo -archs "$helper")
for arch in "$@"; do
  case " $archs " in
    *" $arch "*) ;;
    *) echo "$helper has no $arch slice (it has: $archs)" >&2; exit 1 ;;
  esac
done
response=$(printf '%s\n' '{"op":"tokens","module":"relative/module.dylib"}' | "$helper")
case "$response" in
  '{"failed":{"code":"module",'*) echo "$helper ($archs) answers: $response" ;;
  *) echo "unexpected answer: $response" >&2; exit 1 ;;
esac
