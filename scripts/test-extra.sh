#!/usr/bin/env bash
# A short run of every fuzz target, then the threaded code once more under
# ThreadSanitizer. Called by test.sh after the release and ASan/UBSan runs.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)

for script in run.sh build_tool_targets.sh build_sdk_targets.sh; do
  if [ -x "$root/fuzz/$script" ]; then
    "$root/fuzz/$script"
  fi
done

threaded='^(PacketQueue|Mutex|Thread|LinkRegistry|LinkEngine|LinkIO|LinkCreate)'
cmake -S "$root" -B "$root/build-tsan" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DGV_SANITIZE=thread -DGV_BENCH=OFF -DGV_TEST_AREAS=common >/dev/null
cmake --build "$root/build-tsan" --target test_common
(cd "$root/build-tsan" && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest --output-on-failure -j "$jobs" -R "$threaded" --no-tests=ignore)
