#!/usr/bin/env bash
# Sets up, builds and runs every test suite: the page's, then the native ones
# under a private X server and session bus; then the native suites that look
# after memory and threads in-process once more, built with AddressSanitizer
# and UndefinedBehaviorSanitizer (the sanitize preset names them), and a short
# fuzzing pass of the readers of outside input in that build. Each build makes
# only what its tests run, not the benchmarks.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset dev
cmake --build --preset dev --target quorvel_tests
(cd ui && ../scripts/with-node.sh npx vitest run)
scripts/with-desktop.sh ctest --preset dev

cmake --preset sanitize
cmake --build --preset sanitize --target quorvel_tests
scripts/with-desktop.sh ctest --preset sanitize
# No toolkit in the fuzzer: leaks are looked for too.
ASAN_OPTIONS=detect_leaks=1:halt_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    build/sanitize/tests/fuzz/fuzz_readers --seconds 30
