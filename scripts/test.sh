#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: once in a release
# build, once under AddressSanitizer and UBSan, a short run of every fuzz
# target, and the threaded suites once more under ThreadSanitizer.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)
"$root/scripts/setup.sh"

"$root/scripts/build.sh" "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
(cd "$root/build" && ctest --output-on-failure -j "$jobs")

# The pkg-config and export checks look at the shipped library, not at code
# the sanitizers could say anything about.
"$root/scripts/build.sh" "$root/build-asan" -DCMAKE_BUILD_TYPE=Debug \
  -DGV_SANITIZE=address,undefined -DGV_BENCH=OFF
(cd "$root/build-asan" && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --output-on-failure -j "$jobs" -E '^sdk_')

"$root/fuzz/run.sh"
"$root/fuzz/build_tool_targets.sh"
"$root/fuzz/build_sdk_targets.sh"

threaded='^(PacketQueue|Mutex|Thread|LinkRegistry|LinkEngine|LinkIO|LinkCreate|LinkFaults|SocketStream|SerialStream|UsbStream|PacketizedSerial|Beacon|Discovery|Multicast|SdkLinkStream|SdkLinkShared|Transports/Sdk|DownloadCommands|FlasherEntityTest|UpdateConnectedTest|UpdateUsbTest|RouterScan|DeviceReads|DiscoverUsb|RecoveryTest|ImxRecoveryTest|Sharing)'
"$root/scripts/build.sh" "$root/build-tsan" -DCMAKE_BUILD_TYPE=Debug \
  -DGV_SANITIZE=thread -DGV_BENCH=OFF -DGV_TEST_AREAS='common;sdk;tool'
(cd "$root/build-tsan" && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$root/tests/tsan.supp" \
  ctest --output-on-failure -j "$jobs" -R "$threaded")
