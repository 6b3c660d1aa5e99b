#!/usr/bin/env bash
# Builds optimised and runs every benchmark; prints medians of repeated runs. Each benchmark runs in
# a process of its own: after a benchmark that builds and frees large JSON trees, the allocator's
# state slows the next one in the same process by up to half again, which would blur the figures.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
# The benchmarks share the tests' harness, so the tests are configured too, but only the benchmarks
# are built.
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVANE_BUILD_TESTS=ON -DORVANE_BUILD_BENCH=ON
cmake --build build/bench --target orvane_benchmarks
for b in build/bench/bench/bench_*; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  for name in $("$b" --benchmark_list_tests "$@"); do
    "$b" --benchmark_filter="^${name}\$" --benchmark_repetitions="${BENCH_REPETITIONS:-7}" \
         --benchmark_report_aggregates_only=true --benchmark_min_time=0.05 2>/dev/null | grep -E '_(median|mean|cv) '
  done
done
