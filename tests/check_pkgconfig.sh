#!/usr/bin/env bash
# Installs the SDK into a scratch prefix and builds a small program against the
# installed headers with nothing but what pkg-config reports.
set -euo pipefail
src=$1 bin=$2 cxx=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$bin" --prefix "$work/prefix" >/dev/null
export PKG_CONFIG_PATH="$work/prefix/lib/pkgconfig:$work/prefix/lib/x86_64-linux-gnu/pkgconfig"
"$cxx" -std=c++20 -o "$work/client" "$src/tests/pkgconfig_client.cc" \
  $(pkg-config --cflags --libs gridvault) -Wl,-rpath,"$work/prefix/lib" \
  -Wl,-rpath,"$work/prefix/lib/x86_64-linux-gnu"
"$work/client"
