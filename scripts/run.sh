#!/usr/bin/env bash
# Installs what is missing, builds, and runs the tool with the arguments given.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh" "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >&2
exec "$root/build/tool/flasher" "$@"
