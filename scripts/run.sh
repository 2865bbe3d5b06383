#!/usr/bin/env bash
# The main job: builds the hosted tree and boots the firmware against the
# built-in BMC emulator with the built-in machine profile. Extra arguments go
# to `calyra-sim boot`.
#
# The build's output is kept in a log and shown in full when the build fails;
# while it runs, one line tells how far it is (updated in place on a
# terminal, every tenth of the way otherwise).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

log="$(mktemp "${TMPDIR:-/tmp}/calyra-run-build.XXXXXX")"
trap 'rm -f "$log"' EXIT

failed() {
  cat "$log" >&2
  echo "run.sh: $1 failed (output above)" >&2
  exit 1
}

progress() {
  local tty=0 shown=0 last=-1 line done total tenth
  [ -t 2 ] && tty=1
  while IFS= read -r line; do
    printf '%s\n' "$line" >>"$log"
    if [[ "$line" =~ ^\[([0-9]+)/([0-9]+)\] ]]; then
      done=${BASH_REMATCH[1]} total=${BASH_REMATCH[2]}
      if [ "$tty" = 1 ]; then
        printf '\r\033[Krun.sh: building calyra-sim [%d/%d]' "$done" "$total" >&2
        shown=1
      else
        tenth=$(( done * 10 / total ))
        if [ "$tenth" != "$last" ]; then
          echo "run.sh: building calyra-sim [$done/$total]" >&2
          last=$tenth
        fi
      fi
    fi
  done
  if [ "$shown" = 1 ]; then printf '\r\033[K' >&2; fi
}

cmake --preset host >"$log" 2>&1 || failed "configuring the build (cmake --preset host)"
: >"$log"
set +e
cmake --build --preset host -j"$(nproc)" --target calyra-sim 2>&1 | progress
status=${PIPESTATUS[0]}
set -e
[ "$status" -eq 0 ] || failed "building calyra-sim (cmake --build --preset host --target calyra-sim)"
rm -f "$log"
trap - EXIT
exec build/host/tools/calyra-sim/calyra-sim boot "$@"
