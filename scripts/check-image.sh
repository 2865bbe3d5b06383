#!/usr/bin/env bash
# Checks that a file is a PE32+ EFI boot-service driver image (subsystem 11)
# that real firmware can load: x64, with base relocations (firmware places an
# image wherever it has pages, never at its link-time base) and page-aligned
# sections (firmware that protects images maps code and data by page).
set -euo pipefail
img="$1"
readobj="$(command -v llvm-readobj-14 || command -v llvm-readobj)"
hdr="$("$readobj" --file-headers "$img")"
# Here-strings, not "echo | grep -q": grep -q stops reading at its first match,
# and under pipefail the writer's SIGPIPE would fail a check that matched.
has() { grep -Eq "$1" <<<"$hdr"; }
has 'Magic: 0x20B' || { echo "check-image: $img is not PE32+"; exit 1; }
has 'Subsystem: IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER \(0xB\)' || { echo "check-image: $img is not an EFI boot-service driver"; exit 1; }
has 'Machine: IMAGE_FILE_MACHINE_AMD64' || { echo "check-image: $img is not an x64 image"; exit 1; }
has 'SectionAlignment: (4096|8192|16384|32768|65536)$' || { echo "check-image: $img has sections that are not page-aligned"; exit 1; }
relocs="$("$readobj" --coff-basereloc "$img" | grep -c 'Type: DIR64' || true)"
[ "$relocs" -gt 0 ] || { echo "check-image: $img has no base relocations; firmware cannot place it"; exit 1; }
echo "check-image: $img is PE32+, subsystem 11 (EFI boot-service driver), x64, page-aligned, $relocs base relocations"
