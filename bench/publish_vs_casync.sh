#!/usr/bin/env bash
# Publish speed and peak memory: `vornctl publish` against `casync make` on the
# same folder with the same chunk sizes, side by side in one run.
#
#   bench/publish_vs_casync.sh [FOLDER]
#
# Without FOLDER a game-like folder of about SIZE_MIB MiB (default 1024) is
# generated once under WORK/game: many small files, some
# medium ones and a few large ones, mixing incompressible data (like packed
# textures and audio) with compressible data (like code, text and levels).
#
# Environment: VORNCTL (default build/bin/vornctl), WORK (scratch folder,
# default build/bench/publish), RUNS (default 3), SIZE_MIB, LEVEL (vornctl
# --level; default: its default). Paths must not contain blanks.
# Needs hyperfine, casync and GNU time: BOOTSTRAP_BENCH=1 scripts/bootstrap.
set -euo pipefail
cd "$(dirname "$0")/.."

VORNCTL=${VORNCTL:-build/bin/vornctl}
RUNS=${RUNS:-3}
SIZE_MIB=${SIZE_MIB:-1024}
work=${WORK:-build/bench/publish}
mkdir -p "$work"
work=$(realpath "$work")

for tool in "$VORNCTL" hyperfine casync /usr/bin/time; do
  if ! command -v "$tool" >/dev/null; then
    echo "publish_vs_casync: $tool not found (scripts/build; BOOTSTRAP_BENCH=1 scripts/bootstrap)" >&2
    exit 1
  fi
done
VORNCTL=$(realpath "$VORNCTL")

# The seeded byte and record generators are shared with the install benchmark.
# shellcheck source=lib/game.sh
. bench/lib/game.sh
random() { bench_random "$@"; }
records() { bench_records "$@"; }

generate() {
  local dir=$1 total=$((SIZE_MIB << 20))
  echo "generating a folder of about $SIZE_MIB MiB in $dir" >&2
  rm -rf "$dir"
  mkdir -p "$dir/bin" "$dir/data/small" "$dir/data/medium" "$dir/data/large"
  random $((24 << 20)) exe >"$dir/bin/game" && chmod +x "$dir/bin/game"
  records $((8 << 20)) 1 >"$dir/bin/engine.dat"
  # Many small files: 6 % of the folder, 1 to 32 KiB each.
  local budget=$((total * 6 / 100)) used=0 i=0
  while [ "$used" -lt "$budget" ]; do
    local n=$(((RANDOM % 32 + 1) << 10)) sub="$dir/data/small/$((i % 40))"
    mkdir -p "$sub"
    if ((i % 2)); then random "$n" "s$i" >"$sub/asset$i.bin"; else records "$n" "$i" >"$sub/asset$i.txt"; fi
    used=$((used + n)) i=$((i + 1))
  done
  # Medium files: 30 %, 1 to 8 MiB, two in three incompressible.
  budget=$((total * 30 / 100)) used=0 i=0
  while [ "$used" -lt "$budget" ]; do
    local n=$(((RANDOM % 8 + 1) << 20))
    if ((i % 3)); then random "$n" "m$i" >"$dir/data/medium/part$i.pak"; else records "$n" "$i" >"$dir/data/medium/level$i.dat"; fi
    used=$((used + n)) i=$((i + 1))
  done
  # The rest in four large files: two packed archives, one level file, one video.
  local rest=$((total - (total * 36 / 100) - (32 << 20)))
  random $((rest * 3 / 10)) L1 >"$dir/data/large/textures.pak"
  random $((rest * 3 / 10)) L2 >"$dir/data/large/audio.pak"
  records $((rest * 2 / 10)) 77 >"$dir/data/large/world.dat"
  random $((rest * 2 / 10)) L3 >"$dir/data/large/intro.video"
  date -u >"$dir/.generated"
}

folder=${1:-}
if [ -z "$folder" ]; then
  folder=$work/game
  [ -f "$folder/.generated" ] || generate "$folder"
fi
folder=$(realpath "$folder")
exe=$(cd "$folder" && find . -type f -perm -u+x -print -quit | sed 's|^\./||')
[ -n "$exe" ] || exe=$(cd "$folder" && find . -type f -print -quit | sed 's|^\./||')

files=$(find "$folder" -type f | wc -l)
bytes=$(find "$folder" -type f -printf '%s\n' | awk '{s += $1} END {print s}')
echo "folder: $files files, $((bytes >> 20)) MiB; $(nproc) logical processors" >&2
find "$folder" -type f -exec cat {} + >/dev/null  # warm the cache

key=$work/bench.key
[ -f "$key" ] || "$VORNCTL" keygen "$key" >/dev/null
level=()
[ -n "${LEVEL:-}" ] && level=(--level "$LEVEL")

vorn_cmd="$VORNCTL publish --store $work/vstore --key $key --product bench --channel stable \
--platform linux64 --build 1 --version 1 --exe $exe ${level[*]} $folder"
# Same chunk sizes as vornctl's defaults (256 KiB / 1 MiB / 4 MiB), the same
# digest (SHA-256) and the same codec (Zstandard).
casync_cmd="casync make --store=$work/cstore --chunk-size=262144:1048576:4194304 \
--digest=sha256 --compression=zstd $work/game.caidx $folder"
clean="rm -rf $work/vstore $work/cstore $work/game.caidx; sync"

hyperfine --warmup 1 --runs "$RUNS" --prepare "$clean" --time-unit second \
  --export-markdown "$work/hyperfine.md" \
  -n "vornctl publish" "$vorn_cmd" -n "casync make" "$casync_cmd" >&2

# Publishing the same folder again into the filled store: every chunk is
# already there, so this is the floor of a publish after a small change.
hyperfine --warmup 1 --runs "$RUNS" --time-unit second \
  --setup "$clean; $vorn_cmd >/dev/null; $casync_cmd" \
  --export-markdown "$work/hyperfine-again.md" \
  -n "vornctl publish again" "$vorn_cmd" -n "casync make again" "$casync_cmd" >&2

# One more run of each under GNU time for peak memory and the store's size.
peak() {
  eval "$clean"
  /usr/bin/time -f '%M' -o "$work/time.txt" "$@" >/dev/null 2>"$work/stderr.txt" || {
    cat "$work/stderr.txt" >&2
    exit 1
  }
  echo $(($(tail -n1 "$work/time.txt") >> 10))
}
vorn_mem=$(peak $vorn_cmd)
vorn_store=$(du -sb "$work/vstore" | cut -f1)
casync_mem=$(peak $casync_cmd)
casync_store=$(du -sb "$work/cstore" "$work/game.caidx" | awk '{s += $1} END {print s}')
eval "$clean"

mean() { awk -v name="\`$1\`" -F'|' 'index($2, name) {gsub(/ /, "", $3); print $3}' "$work"/hyperfine*.md; }
vorn_s=$(mean "vornctl publish" | sed 's/±.*//')
casync_s=$(mean "casync make" | sed 's/±.*//')

{
  echo "Folder: $files files, $((bytes >> 20)) MiB; $(nproc) logical processors; $RUNS runs after one warm-up."
  echo
  echo "| Tool | Time (s) | Again, store filled (s) | Peak RSS (MiB) | Store size (MiB) |"
  echo "|---|---|---|---|---|"
  echo "| vornctl publish | $(mean "vornctl publish") | $(mean "vornctl publish again") | $vorn_mem | $((vorn_store >> 20)) |"
  echo "| casync make | $(mean "casync make") | $(mean "casync make again") | $casync_mem | $((casync_store >> 20)) |"
  echo
  awk -v a="$vorn_s" -v b="$casync_s" 'BEGIN {printf "vornctl publish is %.2fx as fast as casync make.\n", b / a}'
} | tee "$work/result.md"
