#!/usr/bin/env bash
# Checks that a file is a PE32+ EFI boot-service driver image (subsystem 11).
set -euo pipefail
img="$1"
readobj="$(command -v llvm-readobj-14 || command -v llvm-readobj)"
hdr="$("$readobj" --file-headers "$img")"
echo "$hdr" | grep -q 'Magic: 0x20B' || { echo "check-image: $img is not PE32+"; exit 1; }
echo "$hdr" | grep -Eq 'Subsystem: IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER \(0xB\)' || { echo "check-image: $img is not an EFI boot-service driver"; exit 1; }
echo "check-image: $img is PE32+, subsystem 11 (EFI boot-service driver)"
