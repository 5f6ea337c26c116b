#!/usr/bin/env bash
# Runs a command with the Node.js the page is built with first on PATH: the
# project's own in .node/ when scripts/setup.sh fetched one (the system's was
# too old for the page's tools), the system's otherwise.
set -euo pipefail
node_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/.node"
if [ -x "$node_dir/bin/node" ]; then
    export PATH="$node_dir/bin:$PATH"
fi
exec "$@"
