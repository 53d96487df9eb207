#!/usr/bin/env bash
# Configures (when needed) and builds one build directory:
#   build.sh DIR [--target=NAME ...] [cmake options...]
# The configure runs only when DIR has no build tree yet or was configured
# with other options; otherwise CMake's own checks re-run it when a CMake file
# changed. With --target only the named targets (and what they need) are
# built, else everything.
set -euo pipefail
dir=$1; shift
targets=()
options=()
for arg in "$@"; do
  case $arg in
    --target=*) targets+=(--target "${arg#--target=}") ;;
    *) options+=("$arg") ;;
  esac
done
stamp="$dir/.gv-configure-options"
wanted=$(printf '%s\n' ${options[@]+"${options[@]}"})
if [ ! -f "$dir/build.ninja" ] || [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$wanted" ]; then
  cmake -S "$(dirname "$0")/.." -B "$dir" -G Ninja ${options[@]+"${options[@]}"} >/dev/null
  printf '%s' "$wanted" > "$stamp"
fi
cmake --build "$dir" ${targets[@]+"${targets[@]}"}
