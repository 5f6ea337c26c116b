#!/usr/bin/env bash
# Sets up, builds the agent and its page (not the benchmarks: see the README)
# and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset release
cmake --build --preset release --target quorvel-desktop
exec build/release/quorvel-desktop
