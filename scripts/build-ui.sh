#!/usr/bin/env bash
# Builds the page into the directory given (run from ui/ by the build).
set -euo pipefail
out=$1
if [ ! -d node_modules ]; then
    echo "ui/node_modules is missing: run scripts/setup.sh (npm ci) first" >&2
    exit 1
fi
with_node="$(dirname "${BASH_SOURCE[0]}")/with-node.sh"
"$with_node" npx tsc --noEmit
"$with_node" npx vite build --outDir "$out" --emptyOutDir --logLevel warn
