#!/usr/bin/env bash
# Builds the benchmarks (Release, build-bench/), installs the Node.js peer, runs the
# micro-benchmarks, the end-to-end comparison and one valgrind run. BENCH_REPORTS sets N.
# `make bench` installs what it runs on (scripts/install-deps bench).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BENCH_BUILD:-build-bench}
JOBS=${JOBS:-$(nproc)}

cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DTOVU_TESTS=OFF -DTOVU_BENCH=ON >/dev/null
cmake --build "$BUILD" -j "$JOBS" --target tovu_bench tovu-status-bench tovu-status-memcheck trivial_prompt startup floor_writer floor_two_threads tovu-status-service filter_cost connect_setup
(cd bench/peer && npm ci --no-audit --no-fund --silent)

# An earlier revision, built the same way, for start-up times taken side by side.
baseline=()
if [ -n "${BENCH_BASELINE:-}" ]; then
  base_src="$BUILD/baseline-src"
  rm -rf "$base_src"
  git archive --format=tar --prefix=baseline-src/ "$BENCH_BASELINE" | tar -x -C "$BUILD"
  cmake -S "$base_src" -B "$BUILD/baseline" -DCMAKE_BUILD_TYPE=Release -DTOVU_TESTS=OFF -DTOVU_BENCH=ON >/dev/null
  cmake --build "$BUILD/baseline" -j "$JOBS" --target tovu-status-bench
  baseline=(--baseline "$BUILD/baseline/bench/tovu-status-bench")
fi

echo "== start-up"
"$BUILD/bench/startup" 300 "$BUILD/bench/tovu-status-bench" "$BUILD/bench/trivial_prompt" ${baseline[1]:+"${baseline[1]}"}
echo "== connecting: the TLS context made after the way is open, and while it opens"
bench/connect_setup.sh "$BUILD/bench/connect_setup" 20
echo "== micro-benchmarks"
"$BUILD/bench/tovu_bench" --benchmark_min_time=0.5
echo "== the lockdown's filter"
"$BUILD/bench/filter_cost"
echo "== end to end"
python3 bench/e2e.py --client "$BUILD/bench/tovu-status-bench" --floor "$BUILD/bench/floor_writer" --floor2 "$BUILD/bench/floor_two_threads" \
  --service "$BUILD/tools/status-service/tovu-status-service" \
  --reports "${BENCH_REPORTS:-200000}" --valgrind --memcheck-client "$BUILD/bench/tovu-status-memcheck" --json "$BUILD/e2e.json" "${baseline[@]}"
