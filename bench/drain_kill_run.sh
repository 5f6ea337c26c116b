#!/usr/bin/env bash
# The kill -9 durability run of the upload loop with a long series of kills
# (CI runs the same test with two). Each kill costs about 35 s: every start
# of the agent waits thirty seconds before its first upload pass.
#
#   bench/drain_kill_run.sh [kills]     # default 20
set -euo pipefail
cd "$(dirname "$0")/.."
kills="${1:-20}"
cmake --build --preset dev --target sync_agent_tests
QUORVEL_DRAIN_KILLS="$kills" scripts/with-desktop.sh build/dev/tests/sync/sync_agent_tests \
    --gtest_filter='UploadDurability.*'
