#!/usr/bin/env bash
# Publish, fresh install, update and repair of two builds at the edges of what
# the engine must handle, beside `cp -r` + `sync` of the same folder as the floor:
#
#   many    FILES files (default 200,000), nearly all of 1-20 KiB: about 2 GiB
#   large   LARGE_GIB GiB (default 10) in seven files: a program, four archives,
#           a level file and a video
#   ref     the 2 GiB game of install_bench.sh (17,334 files): its fresh install
#           only, so that peak memory can be set beside the many-file build's
#           in the same run
#
#   bench/install_scale.sh               # CASES="ref many large" RUNS=1
#   CASES=many bench/install_scale.sh
#
# Per case and run, each step under GNU time (wall, processor time, peak
# resident memory), each ending with sync:
#   1. vornctl publish of version 1 into an empty store
#   2. cp -r of the folder + sync (the floor), then the copy is removed
#   3. vornctl install from the local store into an empty folder
#   4. vornctl publish of version 2 into the same store
#   5. vornctl install of version 2 over the version 1 install (the update)
#   6. vornctl install --repair of the intact install (every file hashed), beside
#      openssl's SHA-256 of every file in one process per core (the floor)
# and then, untimed, the install is compared byte for byte with version 2.
#
# Version 2 of "many" rewrites one small file in a hundred, drops one and adds
# one; version 2 of "large" overwrites a region of a 640th of the size in the
# middle of one archive and of the level file. Both versions are generated once
# under WORK and reused by later runs (version 2 shares unchanged files with
# version 1 as hard links); the stores and installs are removed at the end of
# every run (the encoded manifests are kept in WORK/scale/manifests), and CLEAN=1
# also removes the generated folders. Before each case the script checks the
# free space for the most it holds at once (the data still to generate, the
# store, one install and the update's staged copies of the changed files; the
# copy of step 2 is removed before step 3), and skips the case with a line
# saying so when it is short.
#
# Environment: VORNCTL (default build/bin/vornctl), WORK (default
# build/bench/install, shared with install_bench.sh, whose 2 GiB folder the ref
# case reuses), CASES, RUNS, FILES, LARGE_GIB, VERIFY (default 1; 0 skips the
# comparison), CLEAN, NOFILE (the limit of open files to run with; default:
# the one inherited). A failing step is reported and ends its case; the other
# cases still run, and the script then exits with status 1. Paths must not contain blanks. Needs GNU time and openssl.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib/game.sh

VORNCTL=${VORNCTL:-build/bin/vornctl}
CASES=${CASES:-ref many large}
RUNS=${RUNS:-1}
FILES=${FILES:-200000}
LARGE_GIB=${LARGE_GIB:-10}
VERIFY=${VERIFY:-1}
# The engine holds a bounded number of files open whatever the build's size;
# NOFILE lowers (or raises) the limit to show it.
if [ -n "${NOFILE:-}" ]; then ulimit -n "$NOFILE"; fi
work=${WORK:-build/bench/install}
mkdir -p "$work"
work=$(realpath "$work")

for tool in "$VORNCTL" /usr/bin/time openssl perl; do
  if ! command -v "$tool" >/dev/null; then
    echo "install_scale: $tool not found (scripts/build; BOOTSTRAP_BENCH=1 scripts/bootstrap)" >&2
    exit 1
  fi
done
VORNCTL=$(realpath "$VORNCTL")
cpus=$(nproc)
log() { echo "[$(date -u +%H:%M:%S)] $*" >&2; }

scratch=$work/scale
store=$scratch/store
dest=$scratch/dest
floor=$scratch/floor
out=$scratch/out
cleanup() { rm -rf "$store" "$dest" "$floor"; }
trap cleanup EXIT
rm -rf "$out" "$scratch/manifests" "$scratch/failed.txt" "$scratch/skipped.txt" && mkdir -p "$out"
runs=$scratch/runs.txt
: >"$runs"

key=$work/bench.key
[ -f "$key" ] || "$VORNCTL" keygen "$key" >"$work/bench.pub"
pub=$(tail -n1 "$work/bench.pub")

mib() { awk -v b="$1" 'BEGIN {printf "%.0f", b / 1048576}'; }
bytes_of() { find "$@" -type f ! -name .generated -printf '%s\n' | awk '{s += $1} END {printf "%.0f", s}'; }
free_bytes() { df -P -B1 "$work" | awk 'NR == 2 {print $4}'; }

# --- Data -------------------------------------------------------------------

# Each maker prints nothing and leaves DIR/.generated when complete.
make_ref() { [ -f "$1/.generated" ] || bench_generate "$1" 2048 7 16; }
make_many() { [ -f "$1/.generated" ] || bench_generate_many "$1" "$FILES"; }
make_large() { [ -f "$1/.generated" ] || bench_generate_large "$1" "$LARGE_GIB"; }

# Version 2 of DIR in DIR2: hard links to every file, then the changed files
# written anew (so the links to version 1 stay intact).
make_many_v2() {
  local v1=$1 v2=$2
  [ -f "$v2/.generated" ] && return
  log "making the changed version in $v2"
  rm -rf "$v2" && cp -al "$v1" "$v2" && rm "$v2/.generated"
  # One process rewrites them all, from one seeded stream: removed first, so
  # that version 1's file behind the link stays as it was.
  (cd "$v2" && find data -type f | sort | awk 'NR % 100 == 50' |
    perl -e 'open(my $rnd, "<&=", 3) or die; binmode $rnd;
      while (my $f = <STDIN>) {
        chomp $f; my $n = -s $f;
        read($rnd, my $buf, $n) == $n or die "short stream";
        unlink $f or die; open(my $out, ">", $f) or die; binmode $out; print $out $buf; close $out;
      }' 3< <(bench_random $((FILES / 100 * (20 << 10))) v2))
  rm "$(find "$v2/data" -type f | sort | head -n1)"
  bench_random 65536 added >"$v2/data/0/added.bin"
  date -u >"$v2/.generated"
}
make_large_v2() {
  local v1=$1 v2=$2
  [ -f "$v2/.generated" ] && return
  log "making the changed version in $v2"
  rm -rf "$v2" && cp -al "$v1" "$v2" && rm "$v2/.generated"
  local n=$(((LARGE_GIB << 30) / 640)) f path
  for f in pack1.pak world.dat; do
    path=$v2/data/$f
    cp "$v1/data/$f" "$path.new"
    if [ "$f" = world.dat ]; then bench_records "$n" 99; else bench_random "$n" "v2$f"; fi |
      dd of="$path.new" bs=1M iflag=fullblock,count_bytes count="$n" oflag=seek_bytes \
        seek=$(($(stat -c %s "$path.new") / 2)) conv=notrunc status=none
    mv "$path.new" "$path"
  done
  date -u >"$v2/.generated"
}
# The files of "large" that version 2 changes: one archive and the level file.
v2_changed=$(((LARGE_GIB << 30) / 5 + (LARGE_GIB << 30) / 20))
# Bytes that version 2 still has to generate.
v2_pending() { # CASE V2
  [ -f "$2/.generated" ] && { echo 0; return; }
  case $1 in
    many) echo $((FILES / 100 * 20 << 10)) ;;
    large) echo "$v2_changed" ;;
  esac
}

# --- Measuring --------------------------------------------------------------

# timed CASE STEP COMMAND: runs COMMAND && sync under GNU time; its output goes
# to out/CASE-STEP and a line "CASE STEP wall peak_kib user sys" to runs.txt.
# A failing step is reported with its last line of errors, and fails.
timed() {
  local c=$1 s=$2 cmd=$3
  log "$c $s: $cmd"
  if ! /usr/bin/time -f '%e %M %U %S' -o "$scratch/time.txt" sh -c "$cmd && sync" \
    >"$out/$c-$s" 2>"$out/$c-$s.err"; then
    cat "$out/$c-$s.err" >&2
    echo "$c $s failed after $(tail -n1 "$scratch/time.txt" | awk '{printf "%s s, at a peak of %d MiB", $1, $2 / 1024}'):" \
      "$(grep -v '^Command exited' "$out/$c-$s.err" | tail -n1)" >>"$scratch/failed.txt"
    return 1
  fi
  echo "$c $s $(tail -n1 "$scratch/time.txt")" >>"$runs"
}
vinstall="$VORNCTL install --product bench --channel stable --platform linux64 --keys $pub --source $store --dir $dest --progress none"
fresh() { rm -rf "$dest" "$floor" "$store"; sync; }

# run_case CASE V1 [V2]: every step above; without V2 the steps up to the fresh install.
run_case() {
  local c=$1 v1=$2 v2=${3:-} r
  log "warming the cache"
  find "$v1" ${v2:+"$v2"} -type f -exec cat {} + >/dev/null
  for ((r = 0; r < RUNS; r++)); do
    fresh
    run_steps "$c" "$v1" "$v2" || break
  done
  fresh
}

# run_steps CASE V1 V2: one run of the steps; fails at the first failing step.
run_steps() {
  local c=$1 v1=$2 v2=$3
  {
    timed "$c" publish "$VORNCTL publish --store $store --key $key --product bench --channel stable --platform linux64 --build 1 --version 1 --exe bin/game $v1 >/dev/null"
    timed "$c" cp "cp -r $v1 $floor"
    rm -rf "$floor" && sync
    timed "$c" install "$vinstall"
  } || return 1
  if [ -z "$v2" ]; then
    mkdir -p "$scratch/manifests/$c" && cp "$store"/bench/manifests/*.vbm "$scratch/manifests/$c/"
    return 0
  fi
  {
    timed "$c" publish2 "$VORNCTL publish --store $store --key $key --product bench --channel stable --platform linux64 --build 2 --version 2 --exe bin/game $v2 >/dev/null"
    # The encoded manifests stay for `manifest_bench --levels FILE`.
    mkdir -p "$scratch/manifests/$c" && cp "$store"/bench/manifests/*.vbm "$scratch/manifests/$c/"
    timed "$c" update "$vinstall"
    timed "$c" repair "$vinstall --repair"
    # At least four openssl processes per core, so that a build of a few large
    # files still keeps every core hashing.
    local per=$(($(find "$v2" -type f | wc -l) / (4 * cpus) + 1))
    timed "$c" sha256 "find $dest -path $dest/.vorn-launcher -prune -o -type f -print0 | xargs -0 -P$cpus -n $((per < 1000 ? per : 1000)) openssl dgst -sha256 >/dev/null"
  } || return 1
  if [ "$VERIFY" = 1 ]; then
    log "$c: comparing the install with version 2"
    if ! diff -r -q --exclude=.vorn-launcher --exclude=.generated "$v2" "$dest" >"$scratch/diff.txt"; then
      echo "install_scale: the install of $c differs from version 2:" >&2
      head -n 20 "$scratch/diff.txt" >&2
      echo "$c: the install differs from version 2 ($(wc -l <"$scratch/diff.txt") files)" >>"$scratch/failed.txt"
      return 1
    fi
  fi
}

# room CASE BYTES_PENDING SIZE CHANGED: whether the free space holds the data
# still to be generated, a store and an install of SIZE (the store counted as
# if nothing compressed), the CHANGED bytes that the update stages as whole
# files, and 2 GiB to spare.
room() {
  local need=$(($2 + 2 * $3 + $4 + (2 << 30))) have
  have=$(free_bytes)
  if ((have < need)); then
    echo "install_scale: skipping $1: it needs $(mib "$need") MiB of free space, $(mib "$have") MiB are free" | tee -a "$scratch/skipped.txt" >&2
    return 1
  fi
}

load_before=$(cut -d" " -f1-3 /proc/loadavg)
declare -A desc
for c in $CASES; do
  case $c in
    ref)
      d=$work/game-2048
      pending=0
      [ -f "$d/.generated" ] || pending=$((2 << 30))
      room ref "$pending" $((2 << 30)) 0 || continue
      make_ref "$d"
      run_case ref "$d"
      ;;
    many)
      d=$work/many-$FILES
      pending=$(v2_pending many "$d-v2")
      [ -f "$d/.generated" ] || pending=$((pending + FILES * (21 << 9)))
      room many "$pending" $((FILES * (21 << 9))) $((FILES / 100 * (20 << 10))) || continue
      make_many "$d"
      make_many_v2 "$d" "$d-v2"
      run_case many "$d" "$d-v2"
      ;;
    large)
      d=$work/large-$LARGE_GIB
      pending=$(v2_pending large "$d-v2")
      [ -f "$d/.generated" ] || pending=$((pending + (LARGE_GIB << 30)))
      room large "$pending" $((LARGE_GIB << 30)) $((v2_changed)) || continue
      make_large "$d"
      make_large_v2 "$d" "$d-v2"
      run_case large "$d" "$d-v2"
      ;;
    *)
      echo "install_scale: unknown case $c (ref, many, large)" >&2
      exit 2
      ;;
  esac
  desc[$c]="$(find "$d" -type f ! -name .generated | wc -l) files, $(mib "$(bytes_of "$d")") MiB"
done
if [ "${CLEAN:-0}" = 1 ]; then
  log "removing the generated folders"
  rm -rf "$work/many-$FILES" "$work/many-$FILES-v2" "$work/large-$LARGE_GIB" "$work/large-$LARGE_GIB-v2"
fi

# --- Report -----------------------------------------------------------------

# stat CASE STEP FIELD: mean (min-max) over the runs; FIELD 3 wall, 4 peak
# (the highest, in MiB), 7 user + sys.
stat() {
  awk -v c="$1" -v s="$2" -v f="$3" '$1 == c && $2 == s {
    v = (f == 7) ? $5 + $6 : $f; t += v; n++
    if (n == 1 || v < lo) lo = v; if (n == 1 || v > hi) hi = v
  } END {
    if (!n) { print "-"; exit }
    if (f == 4) { printf "%d", hi / 1024; exit }
    if (n == 1 || lo == hi) printf "%.2f", t / n; else printf "%.2f (%.2f–%.2f)", t / n, lo, hi
  }' "$runs"
}
mean() { awk -v c="$1" -v s="$2" '$1 == c && $2 == s {t += $3; n++} END {printf "%.3f", n ? t / n : 0}' "$runs"; }
peak() { awk -v c="$1" -v s="$2" '$1 == c && $2 == s && $4 > p {p = $4} END {printf "%d", p}' "$runs"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", b ? a / b : 0}'; }
jsonnum() { grep -o "\"$2\":[0-9.]*" "$out/$1" | tail -n1 | cut -d: -f2; }
row() { echo "| $1 | $(stat "$2" "$3" 3) | $(stat "$2" "$3" 7) | $(stat "$2" "$3" 4) | ${4:-} |"; }

{
  echo "$cpus logical processors; load before the run: $load_before; runs per case: $RUNS; every step ends with sync."
  echo "Open files allowed: $(ulimit -n)."
  if [ -f "$scratch/skipped.txt" ]; then cat "$scratch/skipped.txt"; fi
  if [ -f "$scratch/failed.txt" ]; then sed 's/^/Failed: /' "$scratch/failed.txt"; fi
  for c in $CASES; do
    grep -q "^$c " "$runs" || continue
    [ -n "${desc[$c]:-}" ] || continue
    echo
    echo "**$c**: ${desc[$c]}"
    echo
    echo "| Step | Time (s) | CPU user+sys (s) | Peak RSS (MiB) | Notes |"
    echo "|---|---|---|---|---|"
    row "\`vornctl publish\`, empty store" "$c" publish
    row "\`cp -r\` + \`sync\`" "$c" cp
    if grep -q "^$c install " "$runs"; then
      row "\`vornctl install\`, fresh" "$c" install "$(ratio "$(mean "$c" install)" "$(mean "$c" cp)")× cp"
    else
      echo "| \`vornctl install\`, fresh | failed | | | see above |"
    fi
    grep -q "^$c update " "$runs" || continue
    row "\`vornctl publish\` of version 2" "$c" publish2
    row "\`vornctl install\`, update" "$c" update \
      "$(mib "$(jsonnum "$c-update" downloaded)") MiB read from the store, $(mib "$(jsonnum "$c-update" copied)") MiB copied from the old files"
    row "\`vornctl install --repair\`" "$c" repair "$(ratio "$(mean "$c" sha256)" "$(mean "$c" repair)")× the speed of openssl"
    row "\`openssl dgst -sha256\` of every file, $cpus processes" "$c" sha256
  done
  if grep -q "^ref install " "$runs" && grep -q "^many install " "$runs"; then
    echo
    echo "Peak memory of the fresh install, $FILES files against 17,334: $(peak many install) KiB against $(peak ref install) KiB, $(ratio "$(peak many install)" "$(peak ref install)")× (budget: at most 1.3×)."
  fi
} | tee "$scratch/result.md"
[ ! -f "$scratch/failed.txt" ]
