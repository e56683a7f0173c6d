#!/usr/bin/env bash
# Peak resident memory of the engine against hostile store servers, beside
# the same install from a well-behaved one. Each case is one test of
# install_hostile_test run on its own, so its peak is its own.
#   bench/hostile_store.sh [BUILD_DIR]     (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
prog="$build/tests/install_hostile_test"
[ -x "$prog" ] || {
  echo "hostile_store: $prog missing: run scripts/build" >&2
  exit 1
}
[ -x /usr/bin/time ] || {
  echo "hostile_store: /usr/bin/time missing: BOOTSTRAP_BENCH=1 scripts/bootstrap" >&2
  exit 1
}
peak() {  # peak RSS in KiB and wall seconds of one test
  local out
  out="$(mktemp)"
  /usr/bin/time -f "%M %e" -o "$out" "$prog" --gtest_filter="Hostile.$1" >/dev/null
  cat "$out"
  rm -f "$out"
}
read -r base_kib base_s < <(peak WellBehavedServerInstalls)
printf '%-46s %10s %10s %8s\n' case "peak MiB" "over MiB" seconds
printf '%-46s %10.1f %10s %8s\n' "well-behaved install" "$(echo "$base_kib/1024" | bc -l)" - "$base_s"
# An endless manifest body may cost the decoder's window and its buffers
# beyond a behaving install, never the gigabyte its decoded limit allows.
limit_mib=100
over_limit=0
for t in StalledBodiesFailEveryObject EndlessBodiesStopAtTheLimitOrTheRange \
  EndlessManifestIsRefusedAtItsFirstBytes EndlessManifestFramesStopAtTheDecodedLimit \
  CancellingAStalledDownloadEndsItAtOnce; do
  read -r kib s < <(peak "$t")
  over=$(((kib - base_kib) / 1024))
  mark=""
  if [[ $t == EndlessManifest* ]] && ((over >= limit_mib)); then
    mark="  over the ${limit_mib} MiB allowed"
    over_limit=1
  fi
  printf '%-46s %10.1f %10.1f %8s%s\n' "$t" "$(echo "$kib/1024" | bc -l)" \
    "$(echo "($kib-$base_kib)/1024" | bc -l)" "$s" "$mark"
done
exit "$over_limit"
