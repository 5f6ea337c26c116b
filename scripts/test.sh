#!/usr/bin/env bash
# Sets up, builds and runs every test suite: the page's, then the native ones
# under a private X server and session bus; then the native suites that look
# after memory and threads in-process once more, built with AddressSanitizer
# and UndefinedBehaviorSanitizer (the sanitize preset names them), and a short
# fuzzing pass of the readers of outside input in that build. Each build makes
# only what its tests run, not the benchmarks.
set -euo pipefail
cd "$(dirname "$0")/.."
step() { echo "==> $*"; }

step setup
scripts/setup.sh
step dev build
# A CI run reads no debugger, and line tables keep its reports' files and
# lines: as in the sanitize build, compiles and links take less without the rest.
dev_flags=()
if [ "${CI:-}" = true ]; then dev_flags=(-DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1); fi
cmake --preset dev "${dev_flags[@]}"
cmake --build --preset dev --target quorvel_tests

step page suites
(cd ui && ../scripts/with-node.sh npx vitest run)
step dev suites
scripts/with-desktop.sh ctest --preset dev

step sanitize build
cmake --preset sanitize
cmake --build --preset sanitize --target quorvel_tests
step sanitize suites
scripts/with-desktop.sh ctest --preset sanitize
step fuzzing
# No toolkit in the fuzzer: leaks are looked for too. Each target is one
# process on one core, so the targets run side by side where there are cores.
export ASAN_OPTIONS=detect_leaks=1:halt_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
fuzz=build/sanitize/tests/fuzz/fuzz_readers
"$fuzz" --list | xargs -P "$(nproc)" -I{} "$fuzz" --seconds 30 --only {}
step done
