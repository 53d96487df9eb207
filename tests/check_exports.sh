#!/usr/bin/env bash
# The shared library exports the flat interface and the SDK classes, and no
# internal symbol of its own. Weak symbols (template instances of the standard
# library) are not the library's own and are passed over.
set -euo pipefail
lib=$1
here=$(cd "$(dirname "$0")" && pwd)
own=$(nm -D --defined-only "$lib" | awk '$2 ~ /^[TDBR]$/ {print $3}')
bad=$(echo "$own" | grep -v -E '^(t[A-Z][A-Za-z0-9]*_[A-Za-z0-9_]+|tVALIDPACKET|_ZNK?8Tessaron9GridVault.*|_ZTVN8Tessaron9GridVault.*|_ZTIN8Tessaron9GridVault.*|_ZTSN8Tessaron9GridVault.*|zBeaconInterface_[A-Za-z]+|_init|_fini)$' || true)
if [ -n "$bad" ]; then
  echo "internal symbols exported:"; echo "$bad"; exit 1
fi
missing=0
while read -r sym; do
  [ -z "$sym" ] && continue
  case "$sym" in \#*) continue;; esac
  if ! grep -qx -- "$sym" <<<"$own"; then echo "not exported: $sym"; missing=1; fi
done < "$here/exports.txt"
demangled=$(nm -DC --defined-only "$lib" | awk '$2 ~ /^[TDBRV]$/ {sub(/^[0-9a-f]+ [A-Za-z] /, ""); print}')
while IFS= read -r sym; do
  [ -z "$sym" ] && continue
  case "$sym" in \#*) continue;; esac
  if ! grep -qxF -- "$sym" <<<"$demangled"; then echo "class symbol not exported: $sym"; missing=1; fi
done < "$here/class_exports.txt"
[ $missing -eq 0 ] && echo "exports ok: $(echo "$own" | wc -l) symbols"
exit $missing
