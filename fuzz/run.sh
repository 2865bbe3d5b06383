#!/bin/bash
# Builds the JSON fuzz target with clang-14 (libFuzzer, ASan, UBSan) from the
# firmware sources and runs it for SECONDS (default 20) on a seed corpus made
# from the test documents. Exit status non-zero on any finding.
set -euo pipefail
SECONDS_TO_RUN="${1:-20}"
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
OUT="${FUZZ_OUT:-$ROOT/build/fuzz}"
mkdir -p "$OUT/corpus" "$OUT/artifacts"
cp -n "$ROOT"/tests/json/corpus/*.json "$OUT/corpus/" 2>/dev/null || true

clang++-14 -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -DCALYRA_HOSTED=1 -I"$ROOT/platform/include" -I"$ROOT/Library/OrvikCJsonLib" -I"$ROOT/Library/OrvikRedfishLib" \
  "$ROOT/fuzz/JsonFuzzer.cpp" \
  "$ROOT"/Library/OrvikCJsonLib/*.cpp "$ROOT/Library/OrvikRedfishLib/JsonLookup.cpp" \
  "$ROOT/platform/lib/MemoryAllocationLib.cpp" "$ROOT/platform/lib/MemoryLib.cpp" \
  -o "$OUT/json_fuzzer"

"$OUT/json_fuzzer" -max_total_time="$SECONDS_TO_RUN" -max_len=65536 -timeout=10 -rss_limit_mb=2048 \
  -artifact_prefix="$OUT/artifacts/" -print_final_stats=1 "$OUT/corpus"
