#!/usr/bin/env bash
# Builds the firmware-file, firmware-reply, upgrade-reply and settings-file fuzz
# targets with clang's libFuzzer and the address and undefined-behaviour
# sanitizers, straight from the sources they need, and runs each one briefly in
# a scratch directory.
# Usage: fuzz/build_tool_targets.sh [seconds per target, default 15] [build dir]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-15}
if [[ $# -ge 2 ]]; then
  out=$2
  mkdir -p "$out"
else
  # A scratch directory of our own, removed when every target passed (kept,
  # with the crashing input, when one failed).
  out=$(mktemp -d "${TMPDIR:-/tmp}/gv_tool_fuzz.XXXXXX")
  scratch=$out
fi
cxx=${CXX_FUZZ:-clang++-14}
command -v "$cxx" >/dev/null || cxx=clang++
flags=(-std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
       -I"$root" -I"$root/include")
# The tool's file code reads and writes through the SDK's file layer.
support=("$root/tool/debug_log.cc" "$root/common/file.cc" "$root/common/error.cc"
         "$root/platform/fs.cc" "$root/platform/tool_dir_lock.cc" "$root/platform/tool_files.cc")

"$cxx" "${flags[@]}" -o "$out/bird_file_fuzz" \
  "$root/fuzz/bird_file_fuzz.cc" "$root/tool/bird_file.cc" "$root/tests/sim/bird_builder.cc" \
  "${support[@]}" -lz
"$cxx" "${flags[@]}" -o "$out/bird_reply_fuzz" "$root/fuzz/bird_reply_fuzz.cc" "$root/tool/bird_reply.cc"
"$cxx" "${flags[@]}" -o "$out/upgrade_fuzz" \
  "$root/fuzz/upgrade_fuzz.cc" "$root/tool/upgrade_protocol.cc" "$root/tool/bird_file.cc" \
  "$root/tests/sim/bird_builder.cc" "${support[@]}" -lz
"$cxx" "${flags[@]}" -o "$out/attributes_fuzz" \
  "$root/fuzz/attributes_fuzz.cc" "$root/tool/attributes_file.cc" "${support[@]}" -lz

for target in bird_file_fuzz bird_reply_fuzz upgrade_fuzz attributes_fuzz; do
  corpus="$out/corpus-$target"
  mkdir -p "$corpus"
  echo "fuzz: running $target for ${seconds}s" >&2
  (cd "$out" && "./$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
     -print_final_stats=1 "$corpus" 2>"$target.log") || {
    tail -n 60 "$out/$target.log" >&2
    echo "fuzz: $target failed; inputs and log kept in $out" >&2
    exit 1
  }
  grep -E "stat::number_of_executed_units|stat::average_exec_per_sec|Done" "$out/$target.log" \
    | tail -n 3 >&2 || true
done
if [[ -n "${scratch:-}" ]]; then rm -rf "$scratch"; fi
