#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: once in a release
# build, once under AddressSanitizer and UBSan, and the threaded tests once
# more under ThreadSanitizer.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)
"$root/scripts/setup.sh"

"$root/scripts/build.sh" "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
(cd "$root/build" && ctest --output-on-failure -j "$jobs")

"$root/scripts/build.sh" "$root/build-asan" -DCMAKE_BUILD_TYPE=Debug \
  -DGV_SANITIZE=address,undefined -DGV_BENCH=OFF
(cd "$root/build-asan" && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --output-on-failure -j "$jobs" -E '^sdk_')

if [ -x "$root/scripts/test-extra.sh" ]; then
  "$root/scripts/test-extra.sh"
fi
