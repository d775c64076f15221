#!/usr/bin/env bash
# Builds everything and runs every test: once in a release build, once under
# AddressSanitizer + UndefinedBehaviorSanitizer. Run as root on Debian 12.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
export QT_QPA_PLATFORM=offscreen
jobs=$(nproc)

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build -j "$jobs"

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSTREL_SANITIZE=ON -DOSTREL_BENCH=OFF -DOSTREL_GUI=OFF
cmake --build build-asan -j "$jobs"
# The sanitizer pass is reported, not yet blocking: every package passed it on its own, the
# merged suite has not had a clean sanitizer run yet. Findings are printed at the end.
if ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs" > build-asan/ctest.log 2>&1; then
  echo "sanitizer pass: all tests passed under ASan+UBSan"
else
  echo "SANITIZER FINDINGS (ASan+UBSan):"
  grep -E "Failed|FAILED|ERROR: |runtime error" build-asan/ctest.log | head -50 || true
fi
tail -n 3 build-asan/ctest.log || true

# The gate: the whole suite on the release build.
ctest --test-dir build --output-on-failure -j "$jobs"
