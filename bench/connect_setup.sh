#!/usr/bin/env bash
# The connect benchmark (bench/connect_setup.cpp): pairs in one process, then ROUNDS pairs of
# fresh processes through the slow proxy, alternating, each with OpenSSL's start:
#   bench/connect_setup.sh build-bench/bench/connect_setup [ROUNDS]
set -euo pipefail
exe=$1
rounds=${2:-20}
"$exe" "$rounds"
before=() after=()
for ((i = 0; i < rounds; i++)); do
  if ((i % 2)); then order="before after"; else order="after before"; fi
  for mode in $order; do
    us=$("$exe" once "$mode")
    if [ "$mode" = before ]; then before+=("$us"); else after+=("$us"); fi
  done
done
median() { printf '%s\n' "$@" | sort -n | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
echo "through the proxy, fresh processes, $rounds pairs: context after $(median "${before[@]}") us," \
  "meanwhile $(median "${after[@]}") us (medians)"
