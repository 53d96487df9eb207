#!/usr/bin/env bash
# Builds the SDK's fuzz targets with clang's libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer, straight from the few sources each needs, in a
# scratch directory, and runs each one briefly.
# Usage: fuzz/build_sdk_targets.sh [seconds per target, default 15] [scratch dir]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-15}
if [[ $# -ge 2 ]]; then
  out=$2
  mkdir -p "$out"
else
  # A scratch directory of our own, removed when every target passed (kept,
  # with the crashing input, when one failed).
  out=$(mktemp -d "${TMPDIR:-/tmp}/gv-sdk-fuzz.XXXXXX")
  scratch=$out
fi
cxx=${CXX_FUZZ:-clang++-14}
command -v "$cxx" >/dev/null || cxx=clang++
flags=(-std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
       -I"$root" -I"$root/include")

"$cxx" "${flags[@]}" -o "$out/cobs_frame_fuzz" \
  "$root/fuzz/cobs_frame_fuzz.cc" \
  "$root/common/cobs.cc" \
  "$root/common/crc8.cc" \
  "$root/common/packetized_serial.cc" \
  "$root/common/stream.cc" \
  "$root/common/packet.cc" \
  "$root/common/sdk_trace.cc"

"$cxx" "${flags[@]}" -o "$out/sharing_frames_fuzz" \
  "$root/fuzz/sharing_frames_fuzz.cc" \
  "$root/common/sharing_frames.cc" \
  "$root/common/packet.cc"

"$cxx" "${flags[@]}" -o "$out/i2c_reply_fuzz" \
  "$root/fuzz/i2c_reply_fuzz.cc" \
  "$root/sdk/i2c_reply.cc"

for target in udp_reply_fuzz beacon_record_fuzz; do
  "$cxx" "${flags[@]}" -o "$out/$target" \
    "$root/fuzz/$target.cc" \
    "$root/common/discovery_wire.cc" \
    "$root/common/linkspec.cc"
done

# The object layer's parsers need the whole SDK.
sdk_sources=$(ls "$root"/common/*.cc "$root"/sdk/*.cc "$root"/platform/*.cc | grep -v '/platform/hid_')
# shellcheck disable=SC2086
"$cxx" "${flags[@]}" -o "$out/uei_reply_fuzz" "$root/fuzz/uei_reply_fuzz.cc" $sdk_sources \
  $(pkg-config --cflags --libs libusb-1.0 libczmq libzmq) -lpthread

for target in cobs_frame_fuzz udp_reply_fuzz beacon_record_fuzz uei_reply_fuzz i2c_reply_fuzz sharing_frames_fuzz; do
  corpus="$out/corpus-$target"
  mkdir -p "$corpus"
  echo "fuzz: running $target for ${seconds}s in $out" >&2
  "$out/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$out/" "$corpus" 2>"$out/$target.log" || {
      tail -n 60 "$out/$target.log" >&2
      echo "fuzz: $target failed; inputs and log kept in $out" >&2
      exit 1
    }
  grep -E "stat::number_of_executed_units|Done" "$out/$target.log" | tail -n 2 >&2 || true
done
if [[ -n "${scratch:-}" ]]; then rm -rf "$scratch"; fi
