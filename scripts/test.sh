#!/usr/bin/env bash
# Sets up, builds and runs every test suite: the page's, then the native ones
# under a private X server and session bus.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset dev
cmake --build --preset dev
(cd ui && npx vitest run)
scripts/with-desktop.sh ctest --preset dev
