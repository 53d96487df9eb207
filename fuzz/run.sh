#!/usr/bin/env bash
# Builds the boot-ROM reply fuzz targets with clang's libFuzzer and
# AddressSanitizer (straight from the sources they need) and runs each one
# briefly. Usage: fuzz/run.sh [seconds per target, default 20] [build dir]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-20}
out=${2:-$root/build-fuzz}
mkdir -p "$out"
cxx=${CXX_FUZZ:-clang++-14}
command -v "$cxx" >/dev/null || cxx=clang++
flags=(-std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
       -I"$root" -I"$root/include" $(pkg-config --cflags hidapi-hidraw))

"$cxx" "${flags[@]}" -o "$out/isp_reply_fuzz" \
  "$root/fuzz/isp_reply_fuzz.cc" \
  "$root/tool/recovery/nxp_serial_loader.cc" \
  "$root/tool/number_parse.cc" \
  "$root/tool/debug_log.cc"

"$cxx" "${flags[@]}" -o "$out/sdp_status_fuzz" \
  "$root/fuzz/sdp_status_fuzz.cc" \
  "$root/tool/recovery/imx_serial_loader.cc" \
  "$root/tool/recovery/sdp_transports.cc" \
  "$root/tool/recovery/sdp_wire.cc" \
  "$root/platform/hid_hidapi.cc" \
  "$root/platform/hid_serial_port.cc" \
  "$root/tool/debug_log.cc" \
  $(pkg-config --libs hidapi-hidraw)

for target in isp_reply_fuzz sdp_status_fuzz; do
  corpus="$out/corpus-$target"
  mkdir -p "$corpus"
  echo "fuzz: running $target for ${seconds}s" >&2
  "$out/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 "$corpus" 2>"$out/$target.log" || {
      tail -n 60 "$out/$target.log" >&2
      exit 1
    }
  grep -E "stat::number_of_executed_units|Done" "$out/$target.log" | tail -n 2 >&2 || true
done
