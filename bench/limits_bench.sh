#!/usr/bin/env bash
# Hostile-peer benchmark, run by hand: a release build of bench_limits, then
# one run (see bench/limits_bench.cpp for what it does and prints).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build --target bench_limits >/dev/null
./build/bench_limits
