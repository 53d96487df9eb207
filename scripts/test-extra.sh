#!/usr/bin/env bash
# The threaded code once more under ThreadSanitizer, then a short run of every
# fuzz target. Called by test.sh after the release and ASan/UBSan runs.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)

threaded='^(PacketQueue|Mutex|Thread|LinkRegistry|LinkEngine|LinkIO|LinkCreate)'
cmake -S "$root" -B "$root/build-tsan" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DGV_SANITIZE=thread -DGV_BENCH=OFF -DGV_TEST_AREAS=common >/dev/null
cmake --build "$root/build-tsan" --target test_common
(cd "$root/build-tsan" && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest --output-on-failure -j "$jobs" -R "$threaded" --no-tests=ignore)

if [ -x "$root/fuzz/run.sh" ]; then
  "$root/fuzz/run.sh"
fi
