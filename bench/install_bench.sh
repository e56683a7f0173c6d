#!/usr/bin/env bash
# Install speed, update size, repair speed, rate-limit accuracy and peak memory of
# `vornctl install`, side by side in one run with the tools that set the floor or
# serve as the reference:
#
#   1. fresh install from a local store   vs casync extract (same chunk sizes), cp -r + sync
#   2. fresh install over HTTP (nginx)    vs casync extract over HTTP, curl --parallel of the packs
#   3. update after about 1 % changed     vs casync extract --seed over HTTP, rsync --no-whole-file;
#      again on XFS made in a file and loop-mounted, where the machine allows
#      (root, mkfs.xfs from xfsprogs, a free loop device), else skipped with a line
#   4. repair of an intact install        vs reading and hashing every file and nothing else
#                                         (bench/hash_floor), sha256sum on all cores,
#                                         openssl speed sha256
#   5. --limit-mbs 10 over HTTP           measured rate against the limit
#
#   bench/install_bench.sh
#
# A game-like folder of about SIZE MiB (default 2048: about 17,000 small files of
# 1-16 KiB, some hundred files of 1-8 MiB and a few large ones, a third of the
# bytes compressible) is generated once under WORK, with a second version in which
# about 1 % of the bytes changed, and published once into a vornctl store and a
# casync store. Every run starts from warm caches (all inputs are read once
# before) and from an empty destination (removed, then sync), and ends with sync.
# Each case runs once to warm up, then RUNS times (default 3); the slow casync
# cases over HTTP run SLOW_RUNS times (default 1) without warm-up. Every timed run
# goes under GNU time for wall time, processor time and peak memory.
#
# Environment: VORNCTL (default build/bin/vornctl), HASH_FLOOR (default
# build/bench/hash_floor), WORK (scratch folder, default
# build/bench/install; needs about 6 × SIZE of free space), RUNS, SLOW_RUNS, SIZE,
# RATE_MIB (size of the folder of the rate-limit case, default 200), NGINX
# (default /usr/sbin/nginx), WORKERS (vornctl --workers; default: its default),
# PREPARE_ONLY=1 (only generate the folders and publish the stores).
# Paths must not contain blanks.
# Needs casync, rsync, curl, nginx, GNU time: BOOTSTRAP_BENCH=1 scripts/bootstrap.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib/game.sh

VORNCTL=${VORNCTL:-build/bin/vornctl}
HASH_FLOOR=${HASH_FLOOR:-build/bench/hash_floor}
RUNS=${RUNS:-3}
SLOW_RUNS=${SLOW_RUNS:-1}
SIZE=${SIZE:-2048}
RATE_MIB=${RATE_MIB:-200}
NGINX=${NGINX:-/usr/sbin/nginx}
work=${WORK:-build/bench/install}
mkdir -p "$work"
work=$(realpath "$work")

for tool in "$VORNCTL" "$HASH_FLOOR" casync rsync curl "$NGINX" /usr/bin/time openssl perl sha256sum; do
  if ! command -v "$tool" >/dev/null; then
    echo "install_bench: $tool not found (scripts/build; BOOTSTRAP_BENCH=1 scripts/bootstrap)" >&2
    exit 1
  fi
done
VORNCTL=$(realpath "$VORNCTL")
HASH_FLOOR=$(realpath "$HASH_FLOOR")
cpus=$(nproc)
LOAD_BEFORE=$(cut -d" " -f1-3 /proc/loadavg)
log() { echo "[$(date -u +%H:%M:%S)] $*" >&2; }

# --- Data -------------------------------------------------------------------

game=$work/game-$SIZE
game2=$work/game-$SIZE-v2
rate=$work/rate-$RATE_MIB
[ -f "$game/.generated" ] || bench_generate "$game" "$SIZE" 7 16

# The second version: about 1 % of the bytes differ. A region of SIZE/400 in the
# middle of each large file is overwritten, one small file in a hundred is
# rewritten (same size, new bytes), one small file is dropped and one added.
if [ ! -f "$game2/.generated" ]; then
  log "making the changed version in $game2"
  rm -rf "$game2"
  cp -a "$game" "$game2"
  n=$(((SIZE << 20) / 400))
  for f in textures.pak audio.pak world.dat intro.video; do
    path=$game2/data/large/$f
    off=$(($(stat -c %s "$path") / 2))
    if [ "$f" = world.dat ]; then bench_records "$n" 99; else bench_random "$n" "v2$f"; fi |
      dd of="$path" bs=1M iflag=fullblock,count_bytes count="$n" oflag=seek_bytes seek="$off" \
        conv=notrunc status=none
  done
  (cd "$game2" && find data/small -type f | sort | awk 'NR % 100 == 50') | while read -r f; do
    bench_random "$(stat -c %s "$game2/$f")" "v2$f" >"$game2/$f.new" && mv "$game2/$f.new" "$game2/$f"
  done
  rm "$(find "$game2/data/small" -type f | sort | head -n1)"
  bench_random 65536 added >"$game2/data/small/0/added.bin"
  date -u >"$game2/.generated"
fi

# A smaller folder for the rate-limit case: links to medium files, mixed data.
if [ ! -f "$rate/.generated" ]; then
  rm -rf "$rate" && mkdir -p "$rate"
  used=0
  for f in $(ls "$game/data/medium" | awk '{n = $0; gsub(/[^0-9]/, "", n); print n, $0}' | sort -n | cut -d' ' -f2); do
    [ "$used" -lt $((RATE_MIB << 20)) ] || break
    ln "$game/data/medium/$f" "$rate/$f"
    used=$((used + $(stat -c %s "$rate/$f")))
  done
  date -u >"$rate/.generated"
fi

bytes_of() { find "$@" -type f ! -name .generated -printf '%s\n' | awk '{s += $1} END {printf "%.0f", s}'; }
files=$(find "$game" -type f ! -name .generated | wc -l)
bytes=$(bytes_of "$game")

# --- Stores -----------------------------------------------------------------

stores=$work/stores-$SIZE
key=$work/bench.key
[ -f "$key" ] || "$VORNCTL" keygen "$key" >"$work/bench.pub"
pub=$(tail -n1 "$work/bench.pub")
publish() { # STORE DIR BUILD [EXE]
  "$VORNCTL" publish --store "$1" --key "$key" --product bench --channel stable --platform linux64 \
    --build "$3" --version "$3" --exe "${4:-bin/game}" "$2" >/dev/null
}
casync_make() { # INDEX DIR
  casync make --store="$stores/castore" --chunk-size=262144:1048576:4194304 --digest=sha256 \
    --compression=zstd "$1" "$2" >/dev/null
}
packs() { (cd "$1" && find bench/packs -name '*.pack' | sort); }
if [ ! -f "$stores/.done" ]; then
  log "publishing both versions into $stores"
  rm -rf "$stores" && mkdir -p "$stores"
  # v1: the first version. v2: a copy of v1 with the second version published
  # on top, so its new packs hold exactly the chunks that changed.
  publish "$stores/v1" "$game" 1
  cp -a "$stores/v1" "$stores/v2"
  publish "$stores/v2" "$game2" 2
  casync_make "$stores/v1.caidx" "$game"
  casync_make "$stores/v2.caidx" "$game2"
  touch "$stores/.done"
fi
if [ ! -f "$stores/rate-$RATE_MIB.done" ]; then
  rm -rf "$stores/rate-$RATE_MIB"
  publish "$stores/rate-$RATE_MIB" "$rate" 1 "$(ls "$rate" | head -n1)"
  touch "$stores/rate-$RATE_MIB.done"
fi
pack_bytes=$(packs "$stores/v1" | sed "s|^|$stores/v1/|" | xargs stat -c %s | awk '{s += $1} END {printf "%.0f", s}')
npacks=$(packs "$stores/v1" | wc -l)
changed_bytes=$(comm -13 <(packs "$stores/v1") <(packs "$stores/v2") | sed "s|^|$stores/v2/|" |
  xargs -r stat -c %s | awk '{s += $1} END {printf "%.0f", s}')
if [ -n "${PREPARE_ONLY:-}" ]; then exit 0; fi

# --- nginx on loopback ------------------------------------------------------

www=$work/www
rm -rf "$www" "$work/nginx" && mkdir -p "$www" "$work/nginx"
for s in v1 v2 castore; do ln -s "$stores/$s" "$www/$s"; done
ln -s "$stores/rate-$RATE_MIB" "$www/rate"
port=18431
while (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do port=$((port + 1)); done
cat >"$work/nginx/nginx.conf" <<EOF
daemon off;
master_process off;
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:$port;
    root $www;
  }
}
EOF
"$NGINX" -p "$work/nginx" -c "$work/nginx/nginx.conf" 2>"$work/nginx/stderr.log" &
nginx_pid=$!
trap 'kill "$nginx_pid" 2>/dev/null || true' EXIT
for _ in $(seq 50); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.1; done
url=http://127.0.0.1:$port
if ! curl -sf -o /dev/null "$url/v1/bench/channels/stable.json"; then
  echo "install_bench: nginx does not serve the store on $url" >&2
  cat "$work/nginx/stderr.log" "$work/nginx/error.log" >&2 2>/dev/null || true
  exit 1
fi
log "nginx on $url"

# --- Measuring --------------------------------------------------------------

log "warming the cache"
find "$game" "$game2" "$rate"/ "$stores"/ -type f -exec cat {} + >/dev/null

dest=$work/dest
out=$work/out
rm -rf "$out" && mkdir -p "$out"
: >"$work/runs.txt"
# measure NAME RUNS WARMUPS PREPARE COMMAND: runs COMMAND && sync under GNU time,
# PREPARE (not timed) before each run; the last run's output is left in out/NAME.
measure() {
  local name=$1 runs=$2 warm=$3 prep=$4 cmd=$5 r
  log "$name: $cmd"
  for ((r = -warm; r < runs; r++)); do
    eval "$prep"
    if ! /usr/bin/time -f '%e %M %U %S' -o "$work/time.txt" sh -c "$cmd && sync" \
      >"$out/$name" 2>"$out/$name.err"; then
      cat "$out/$name.err" >&2
      exit 1
    fi
    if ((r >= 0)); then echo "$name $(tail -n1 "$work/time.txt")" >>"$work/runs.txt"; fi
  done
}
fresh="rm -rf $dest; sync"
workers=()
[ -n "${WORKERS:-}" ] && workers=(--workers "$WORKERS")
vinstall="$VORNCTL install --product bench --channel stable --platform linux64 --keys $pub ${workers[*]}"

# 1. From a local store.
measure local-vornctl "$RUNS" 1 "$fresh" "$vinstall --source $stores/v1 --dir $dest --progress none"
measure local-casync "$RUNS" 1 "$fresh" "casync extract --store=$stores/castore $stores/v1.caidx $dest"
measure local-cp "$RUNS" 1 "$fresh" "cp -r $game $dest"

# 2. Over HTTP.
measure http-vornctl "$RUNS" 1 "$fresh" "$vinstall --source $url/v1 --dir $dest --progress none"
packs "$stores/v1" | awk -v u="$url/v1/" -v d="$dest/" \
  '{n = $0; sub(/.*\//, "", n); printf "url = \"%s%s\"\noutput = \"%s%s\"\n", u, $0, d, n}' >"$work/curl.cfg"
measure http-curl "$RUNS" 1 "$fresh; mkdir -p $dest" "curl -sSf --parallel --parallel-max 8 -K $work/curl.cfg"
measure http-casync "$SLOW_RUNS" 0 "$fresh" \
  "casync extract --store=$url/castore $stores/v1.caidx $dest"

# 3. Update after about 1 % changed: from an install of v1 (kept in old/).
old=$work/old
rm -rf "$old"
"$VORNCTL" install --product bench --channel stable --platform linux64 --keys "$pub" \
  --source "$stores/v1" --dir "$old" --progress none >/dev/null
restore="rm -rf $dest; cp -a $old $dest; sync"
measure update-vornctl "$RUNS" 1 "$restore" "$vinstall --source $url/v2 --dir $dest --progress none"
measure update-casync "$SLOW_RUNS" 0 "$fresh" \
  "casync extract --store=$url/castore --seed=$old $stores/v2.caidx $dest"
measure update-rsync "$RUNS" 1 "rm -rf $dest; cp -a $game $dest; sync" \
  "rsync -a --no-whole-file --delete --stats $game2/ $dest/"

# 3b. The same update on XFS, whose files can share blocks: unchanged ranges
# are then shared with the installed file instead of copied. Needs root, a
# loop device and mkfs.xfs; skipped with a line otherwise.
xfs_img=$work/xfs.img
xfs=$work/xfs
xfs_note=""
rm -f "$xfs_img"
if [ -n "${NO_XFS:-}" ]; then
  xfs_note="skipped: NO_XFS set"
elif ! command -v mkfs.xfs >/dev/null; then
  xfs_note="skipped: no mkfs.xfs (xfsprogs)"
else
  mkdir -p "$xfs"
  mountpoint -q "$xfs" && umount "$xfs"
  truncate -s $((3 * SIZE + 1024))M "$xfs_img"
  if mkfs.xfs -q -f "$xfs_img" 2>"$work/xfs.err" && mount -o loop "$xfs_img" "$xfs" 2>>"$work/xfs.err"; then
    trap 'umount "$xfs" 2>/dev/null || true; rm -f "$xfs_img"; kill "$nginx_pid" 2>/dev/null || true' EXIT
    measure update-vornctl-xfs "$RUNS" 1 "rm -rf $xfs/dest; cp -a $old $xfs/dest; sync" \
      "$vinstall --source $url/v2 --dir $xfs/dest --progress none"
    rm -rf "$xfs/dest"
    umount "$xfs"
  else
    xfs_note="skipped: no loop mount here ($(head -c 120 "$work/xfs.err" | tr '\n' ' '))"
  fi
  rm -f "$xfs_img"
fi
[ -z "$xfs_note" ] || log "update on XFS $xfs_note"

# 4. Repair of an intact install: every file hashed.
measure repair-vornctl "$RUNS" 1 "" "$vinstall --source $stores/v1 --dir $old --repair --progress none"
# The least any repair must do: read and hash every file of the build, on every
# core, with no manifest and no checks (the plain folder holds exactly those).
measure repair-floor "$RUNS" 1 "" "$HASH_FLOOR $game"
measure repair-sha256sum "$RUNS" 1 "" \
  "find $old -type f -print0 | xargs -0 -P$cpus -n 512 sha256sum >/dev/null"
log "openssl speed"
openssl speed -evp sha256 -seconds 3 -multi "$cpus" -bytes 1048576 >"$out/openssl" 2>/dev/null
ossl_kbs=$(awk '/^sha256|^evp/ {v = $NF} END {sub(/k$/, "", v); print v}' "$out/openssl")

# 5. The rate limit, over HTTP.
echo 'use Time::HiRes "time"; $| = 1; printf "%.3f %s", time, $_ while <STDIN>;' >"$work/stamp.pl"
measure rate-vornctl 1 0 "$fresh" \
  "$vinstall --source $url/rate --dir $dest --limit-mbs 10 --progress json | perl $work/stamp.pl"

rm -rf "$dest"
kill "$nginx_pid" 2>/dev/null || true

# --- Report -----------------------------------------------------------------

# stat NAME FIELD: mean (min-max) of a column of runs.txt (2 wall, 3 peak KiB, 4 user, 5 sys).
stat() {
  awk -v n="$1" -v f="$2" '$1 == n {
    v = (f == 6) ? $4 + $5 : $f; s += v; c++
    if (c == 1 || v < lo) lo = v; if (c == 1 || v > hi) hi = v
  } END {
    if (!c) { print "-"; exit }
    if (f == 3) { printf "%d", hi / 1024; exit }
    if (c == 1 || lo == hi) printf "%.2f", s / c; else printf "%.2f (%.2f–%.2f)", s / c, lo, hi
  }' "$work/runs.txt"
}
mean() { awk -v n="$1" '$1 == n {s += $2; c++} END {printf "%.3f", c ? s / c : 0}' "$work/runs.txt"; }
jsonnum() { grep -o "\"$2\":[0-9.]*" "$out/$1" | tail -n1 | cut -d: -f2; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }
mib() { awk -v b="$1" 'BEGIN {printf "%.1f", b / 1048576}'; }
row() { echo "| $1 | $(stat "$2" 2) | $(stat "$2" 6) | $(stat "$2" 3) | $3 |"; }

up_dl=$(jsonnum update-vornctl downloaded)
http_dl=$(jsonnum http-vornctl downloaded)
rsync_lit=$(awk -F': ' '/Literal data/ {gsub(/[^0-9]/, "", $2); print $2}' "$out/update-rsync")
mbs() { awk -v b="$1" -v t="$2" 'BEGIN {printf "%.0f", b / t / 1048576}'; }
repair_mbs=$(mbs "$bytes" "$(mean repair-vornctl)")
sha_mbs=$(mbs "$bytes" "$(mean repair-sha256sum)")
floor_mbs=$(mbs "$bytes" "$(mean repair-floor)")
ossl_mbs=$(awk -v k="$ossl_kbs" 'BEGIN {printf "%.0f", k * 1000 / 1048576}')

# The rate: pack bytes received ("net") between the first and the last progress
# line of the download phase, over the wall time between them (each line is
# stamped on arrival; vornctl flushes every line).
read -r rate_mbs rate_span rate_net < <(perl -ne '
  /^([0-9.]+) .*"phase":"download".*"net":([0-9]+)/ or next;
  ($t0, $n0) = ($1, $2) unless defined $t0; ($t1, $n1) = ($1, $2);
  END { printf "%.3f %.1f %d\n", ($n1 - $n0) / ($t1 - $t0) / 1048576, $t1 - $t0, $n1 - $n0 }' \
  "$out/rate-vornctl")
rate_dl=$(jsonnum rate-vornctl downloaded)

{
  echo "Folder: $files files, $(mib "$bytes") MiB; version 2: $(mib $(((SIZE << 20) / 100))) MiB overwritten in four large files,"
  echo "one small file in a hundred rewritten. Store: $npacks packs, $(mib "$pack_bytes") MiB; $cpus logical processors; load before the run: $LOAD_BEFORE."
  echo "Warm cache; runs per case: $RUNS after one warm-up (casync over HTTP: $SLOW_RUNS, no warm-up); every run ends with sync."
  echo
  echo "| Case | Time (s) | CPU user+sys (s) | Peak RSS (MiB) | Notes |"
  echo "|---|---|---|---|---|"
  row "local: \`vornctl install\`" local-vornctl "$(ratio "$(mean local-casync)" "$(mean local-vornctl)")× casync, $(ratio "$(mean local-vornctl)" "$(mean local-cp)")× cp"
  row "local: \`casync extract\`" local-casync ""
  row "local: \`cp -r\` + \`sync\`" local-cp ""
  row "HTTP: \`vornctl install\`" http-vornctl "$(mib "$http_dl") MiB fetched; $(ratio "$(mean http-casync)" "$(mean http-vornctl)")× casync; $(ratio "$(awk -v a="$http_dl" -v t="$(mean http-vornctl)" 'BEGIN {print a / t}')" "$(awk -v a="$pack_bytes" -v t="$(mean http-curl)" 'BEGIN {print a / t}')")× curl's throughput"
  row "HTTP: \`casync extract\`" http-casync ""
  row "HTTP: \`curl --parallel\` of the packs" http-curl "$(mib "$pack_bytes") MiB"
  row "update: \`vornctl install\` over HTTP" update-vornctl "$(mib "$up_dl") MiB fetched, $(ratio "$up_dl" "$changed_bytes")× the $(mib "$changed_bytes") MiB of new packs; $(ratio "$(mean update-casync)" "$(mean update-vornctl)")× casync"
  row "update: \`casync extract --seed\` over HTTP" update-casync ""
  if [ -z "$xfs_note" ]; then
    row "update: \`vornctl install\` over HTTP, on XFS (loop)" update-vornctl-xfs "$(ratio "$(mean update-vornctl-xfs)" "$(mean update-vornctl)")× the time on the work folder's file system"
  else
    echo "| update on XFS (loop) | | | | $xfs_note |"
  fi
  row "update: \`rsync --no-whole-file\` (local)" update-rsync "$(mib "$rsync_lit") MiB literal data"
  row "repair: \`vornctl install --repair\`" repair-vornctl "$repair_mbs MiB/s, $(ratio "$repair_mbs" "$ossl_mbs")× OpenSSL, $(ratio "$repair_mbs" "$floor_mbs")× the floor"
  row "repair floor: read and hash every file on $cpus cores (\`hash_floor\`)" repair-floor "$floor_mbs MiB/s, $(ratio "$floor_mbs" "$ossl_mbs")× OpenSSL"
  row "repair: \`sha256sum\` on $cpus cores" repair-sha256sum "$sha_mbs MiB/s"
  echo "| \`openssl speed -evp sha256 -multi $cpus\` | | | | $ossl_mbs MiB/s (1 MiB blocks) |"
  row "\`--limit-mbs 10\` over HTTP" rate-vornctl "$(mib "$rate_dl") MiB fetched; $rate_mbs MiB/s over the $rate_span s of the download phase ($(mib "$rate_net") MiB); whole run: $(awk -v b="$rate_dl" -v t="$(mean rate-vornctl)" 'BEGIN {printf "%.2f", b / t / 1048576}') MiB/s"
} | tee "$work/result.md"
