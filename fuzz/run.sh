#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for FUZZ_SECONDS (default 60), one after
# the other, or all at once with FUZZ_AT_ONCE=1 (each on a processor of its own, if there are
# enough; FUZZ_NICE, e.g. 19, lowers their priority on a shared machine).
# Usage: fuzz/run.sh [target...]   (default: every target)
# New inputs that reach further go to $BUILD/corpus/<target>/ (the committed seeds under
# fuzz/corpus/ are only read); a crashing input goes to $BUILD/crashes/<target>/. Exits non-zero
# when any target found a crash.
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_PER_TARGET=${FUZZ_SECONDS:-60}
# clang 16 is the first of Debian 12's that compiles this code (with the flag in flags.cmake);
# `make fuzz` installs it (scripts/install-deps fuzz).
BUILD=${FUZZ_BUILD:-build-fuzz}
CC_BIN=${FUZZ_CC:-$(command -v clang-16 || command -v clang)}
CXX_BIN=${FUZZ_CXX:-$(command -v clang++-16 || command -v clang++)}
JOBS=${JOBS:-$(nproc)}

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in fuzz/*_fuzz.cpp; do
    n=$(basename "$f" _fuzz.cpp)
    targets+=("$n")
  done
fi

cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOVU_FUZZ=ON -DTOVU_TESTS=OFF \
  -DCMAKE_C_COMPILER="$CC_BIN" -DCMAKE_CXX_COMPILER="$CXX_BIN" >/dev/null
cmake --build "$BUILD" -j "$JOBS" --target "${targets[@]/#/fuzz_}"

# Runs target $1 to the end; its log tells how it went.
fuzz_one() {
  local t=$1
  mkdir -p "$BUILD/corpus/$t" "$BUILD/crashes/$t"
  nice -n "${FUZZ_NICE:-0}" "$BUILD/fuzz/fuzz_$t" -max_total_time="$SECONDS_PER_TARGET" \
    -timeout=10 -max_len=8192 -print_final_stats=1 -artifact_prefix="$BUILD/crashes/$t/" \
    "$BUILD/corpus/$t" "fuzz/corpus/$t" >"$BUILD/fuzz_$t.log" 2>&1
}

# Tells how target $1 went, from its status $2 and its log; remembers a failure.
failed=()
report() {
  local t=$1 status=$2 log="$BUILD/fuzz_$1.log"
  if [ "$status" -eq 0 ]; then
    grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -1 || true
  else
    echo "!! $t failed; crash inputs in $BUILD/crashes/$t/:"
    ls "$BUILD/crashes/$t/"
    grep -E 'invariant broken|ERROR:|SUMMARY' "$log" | head -5 || true
    failed+=("$t")
  fi
  grep -E 'stat::number_of_executed_units|stat::peak_rss_mb' "$log" || true
}

if [ "${FUZZ_AT_ONCE:-0}" = 1 ]; then
  echo "== ${targets[*]}: ${SECONDS_PER_TARGET}s at once (logs: $BUILD/fuzz_<target>.log)"
  pids=()
  for t in "${targets[@]}"; do
    fuzz_one "$t" &
    pids+=($!)
  done
  for i in "${!targets[@]}"; do
    status=0
    wait "${pids[$i]}" || status=$?
    echo "== ${targets[$i]}"
    report "${targets[$i]}" "$status"
  done
else
  for t in "${targets[@]}"; do
    echo "== $t: ${SECONDS_PER_TARGET}s (log: $BUILD/fuzz_$t.log)"
    status=0
    fuzz_one "$t" || status=$?
    report "$t" "$status"
  done
fi

if [ ${#failed[@]} -ne 0 ]; then
  echo "crashes in: ${failed[*]}"
  exit 1
fi
echo "no crashes in: ${targets[*]}"
