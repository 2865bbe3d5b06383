#!/usr/bin/env bash
# Builds and runs every test: the hosted tree (plain and with sanitizers), the
# freestanding driver image and its header check, and a short fuzz run.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="$(nproc)"

scripts/setup.sh

echo "== hosted build and tests"
cmake --preset host >/dev/null
cmake --build --preset host -j"$jobs"
ctest --preset host -j"$jobs" --timeout 600
# What the whole boots in real firmware saw, one line per boot (absent where
# the OVMF tests were skipped).
grep -hE '^ovmf-(whole-boot|linux-handoff)' build/host/Testing/Temporary/LastTest.log 2>/dev/null || true

echo "== hosted build with AddressSanitizer and UBSan"
cmake --preset host-asan >/dev/null
cmake --build --preset host-asan -j"$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --preset host-asan -j"$jobs" --timeout 600 -LE 'ovmf|slow'

echo "== UEFI driver image"
cmake --preset uefi >/dev/null
cmake --build --preset uefi -j"$jobs"
for image in Calyra.efi Calyra-usbnet.efi CalyraBoard.efi; do
  scripts/check-image.sh "build/uefi/$image"
done

if [ -x fuzz/run.sh ]; then
  # Every target briefly: CALYRA_FUZZ_SECONDS is the budget of all of them
  # together (at least a second each); fuzz/run.sh SECONDS runs each at length.
  echo "== fuzzing (short)"
  fuzz/run.sh --budget "${CALYRA_FUZZ_SECONDS:-20}"
fi
echo "== all tests passed"
