#!/usr/bin/env bash
# The main job: builds the hosted tree and boots the firmware against the
# built-in BMC emulator with the built-in machine profile. Extra arguments go
# to `calyra-sim boot`.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset host >/dev/null
cmake --build --preset host -j"$(nproc)" --target calyra-sim >/dev/null
exec build/host/tools/calyra-sim/calyra-sim boot "$@"
