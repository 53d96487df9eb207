#!/usr/bin/env bash
# Installs what is missing, builds the tool (only what it needs, and nothing
# when it is up to date), and runs it with the arguments given.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh" "$root/build" --target=flasher -DCMAKE_BUILD_TYPE=RelWithDebInfo >&2
exec "$root/build/tool/flasher" "$@"
