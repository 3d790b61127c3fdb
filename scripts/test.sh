#!/usr/bin/env bash
# Installs what is missing, builds keltra from scratch and runs every test:
# the normal Release build (library, programs, runner, install, docs), a second
# build of the library and its tests under AddressSanitizer and
# UndefinedBehaviorSanitizer, one under ThreadSanitizer (the tests that run
# code in more than one thread; without run-time dispatch, whose IFUNC
# resolvers ThreadSanitizer cannot run), and one on
# kissfft instead of FFTW (the configuration without GPL code).
# Usage: scripts/test.sh
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
jobs="$(nproc)"

"$repo/scripts/install_deps.sh"

build="$repo/build-test"
asan="$repo/build-asan"
tsan="$repo/build-tsan"
kissfft="$repo/build-kissfft"
rm -rf "$build" "$asan" "$tsan" "$kissfft"

echo "== Release build and all tests" >&2
cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release
cmake --build "$build" -j "$jobs"
ctest --test-dir "$build" --output-on-failure -j "$jobs"

# The sanitizer builds compile at -O1 with line tables only (-g1): their
# reports keep file and line, and a test file compiles in less than half the
# time it takes at -O2 -g.
sanitized=(-DCMAKE_BUILD_TYPE=RelWithDebInfo
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG"
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG")

echo "== Library tests under AddressSanitizer and UndefinedBehaviorSanitizer" >&2
cmake -S "$repo" -B "$asan" "${sanitized[@]}" \
  -DKELTRA_SANITIZE=ON -DKELTRA_BUILD_PROGRAMS=OFF \
  -DKELTRA_BUILD_TOOLS=OFF -DKELTRA_BUILD_EXAMPLES=OFF
cmake --build "$asan" -j "$jobs"
ctest --test-dir "$asan" --output-on-failure -j "$jobs" -L library

echo "== Library tests under ThreadSanitizer" >&2
cmake -S "$repo" -B "$tsan" "${sanitized[@]}" \
  -DKELTRA_SANITIZE=thread -DKELTRA_RUNTIME_DISPATCH=OFF -DKELTRA_BUILD_PROGRAMS=OFF \
  -DKELTRA_BUILD_TOOLS=OFF -DKELTRA_BUILD_EXAMPLES=OFF
cmake --build "$tsan" -j "$jobs"
ctest --test-dir "$tsan" --output-on-failure -j "$jobs" -L library

echo "== Library tests on kissfft (no FFTW)" >&2
cmake -S "$repo" -B "$kissfft" -DCMAKE_BUILD_TYPE=Release \
  -DKELTRA_FFT=kissfft -DKELTRA_BUILD_PROGRAMS=OFF \
  -DKELTRA_BUILD_TOOLS=OFF -DKELTRA_BUILD_EXAMPLES=OFF
cmake --build "$kissfft" -j "$jobs"
ctest --test-dir "$kissfft" --output-on-failure -j "$jobs" -L library
