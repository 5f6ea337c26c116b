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
# lines: its compiles and links take a fifth less without the rest.
dev_flags=()
if [ "${CI:-}" = true ]; then dev_flags=(-DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1); fi
cmake --preset dev "${dev_flags[@]}"
cmake --build --preset dev --target quorvel_tests

# The dev suites mostly wait on desktops, servers and child processes: the
# sanitize build takes the processor time they leave, at the lowest priority
# so that it takes none they want. Its output follows theirs. In a session of
# its own (so that it can be stopped as a whole) the kernel would share the
# processor between the sessions whatever their priority: the session's own
# priority is lowered too.
step sanitize build, beside the dev suites
cmake --preset sanitize
sanitize_log=build/sanitize/build.log
setsid nice -n 19 bash -c 'echo 19 > /proc/self/autogroup 2>/dev/null || true
    status=0; cmake --build --preset sanitize --target quorvel_tests || status=$?
    echo "sanitize build ended at $(date -u +%T) with status $status"; exit $status' > "$sanitize_log" 2>&1 &
sanitize_build=$!
trap 'kill -- -"$sanitize_build" 2>/dev/null || true' EXIT

step page suites
(cd ui && ../scripts/with-node.sh npx vitest run)
step dev suites
scripts/with-desktop.sh ctest --preset dev

step sanitize build: waiting for it to finish
build_status=0
wait "$sanitize_build" || build_status=$?
trap - EXIT
cat "$sanitize_log"
[ "$build_status" -eq 0 ] || exit "$build_status"
step sanitize suites
scripts/with-desktop.sh ctest --preset sanitize
step fuzzing
# No toolkit in the fuzzer: leaks are looked for too.
ASAN_OPTIONS=detect_leaks=1:halt_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    build/sanitize/tests/fuzz/fuzz_readers --seconds 30
step done
