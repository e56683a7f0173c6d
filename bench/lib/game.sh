# Shared helpers of the benchmark scripts: a reproducible, game-like folder.
# Source it; it defines bench_random, bench_records, bench_small_files,
# bench_generate, bench_generate_many and bench_generate_large.

# Bytes: N from a seeded stream, so every run of the generator makes the same data.
# (The producers end on SIGPIPE when head has enough.)
bench_random() { (openssl enc -aes-128-ctr -nosalt -pass "pass:$2" -pbkdf2 </dev/zero 2>/dev/null || true) | head -c "$1"; }

# Compressible about 4:1, like level or script data: numbered records.
bench_records() {
  (awk -v n="$1" -v s="$2" 'BEGIN {
    srand(s);
    while (size < n) {
      line = sprintf("entity %d kind=%d pos=(%.2f,%.2f,%.2f) flags=%x name=obj_%d\n",
                     i++, int(rand() * 40), rand() * 4096, rand() * 4096, rand() * 512,
                     int(rand() * 65536), int(rand() * 5000));
      printf "%s", line; size += length(line);
    }
  }' || true) | head -c "$1"
}

# bench_small_files DIR BUDGET MAX_KIB DIRS [COUNT]
# Small files of 1 to MAX_KIB KiB in DIR/0 .. DIR/(DIRS-1), alternately
# incompressible (.bin) and compressible (.txt), until they hold BUDGET bytes
# or, when COUNT is given, until there are COUNT of them. They are cut from two
# seeded streams by one process (a process per file would take minutes for
# tens of thousands of files).
bench_small_files() {
  local dir=$1 budget=$2 max=$3 dirs=$4 count=${5:-0}
  local stream=$((budget + (max << 10)))
  ((count > 0)) && stream=$((count * (max << 10)))
  mkdir -p "$dir"
  perl -e '
    my ($dir, $budget, $max, $dirs, $count) = @ARGV;
    open(my $rnd, "<&=", 3) or die; open(my $rec, "<&=", 4) or die;
    binmode $rnd; binmode $rec; srand(1);
    for (my ($used, $i) = (0, 0); $count ? $i < $count : $used < $budget; $i++) {
      my $n = (int(rand($max)) + 1) << 10;
      my $sub = "$dir/" . ($i % $dirs);
      mkdir $sub;
      my ($in, $name) = $i % 2 ? ($rnd, "asset$i.bin") : ($rec, "asset$i.txt");
      read($in, my $buf, $n) == $n or die "short stream";
      open(my $out, ">", "$sub/$name") or die; binmode $out; print $out $buf; close $out;
      $used += $n;
    }' "$dir" "$budget" "$max" "$dirs" "$count" \
    3< <(bench_random "$stream" small) \
    4< <(bench_records "$stream" 5)
}

# bench_generate DIR SIZE_MIB [SMALL_PERCENT [SMALL_MAX_KIB]]
# A folder of about SIZE_MIB MiB: SMALL_PERCENT (default 6) of it in small files of
# 1 to SMALL_MAX_KIB (default 32) KiB, half of them compressible; 30 % in files of
# 1 to 8 MiB, two in three incompressible; a 24 MiB program, an 8 MiB engine data
# file, and the rest in four large files (two packed archives, one level file,
# one video). Incompressible data stands for packed textures, audio and video;
# compressible data for code, text and levels. File sizes come from a seeded
# $RANDOM, so the same arguments always make the same folder.
bench_generate() {
  local dir=$1 total=$(($2 << 20)) small_pct=${3:-6} small_max=${4:-32}
  echo "generating a folder of about $2 MiB in $dir" >&2
  rm -rf "$dir"
  mkdir -p "$dir/bin" "$dir/data/small" "$dir/data/medium" "$dir/data/large"
  RANDOM=1
  bench_random $((24 << 20)) exe >"$dir/bin/game" && chmod +x "$dir/bin/game"
  bench_records $((8 << 20)) 1 >"$dir/bin/engine.dat"
  local budget=$((total * small_pct / 100))
  bench_small_files "$dir/data/small" "$budget" "$small_max" 40
  local used i
  budget=$((total * 30 / 100)) used=0 i=0
  while [ "$used" -lt "$budget" ]; do
    local n=$(((RANDOM % 8 + 1) << 20))
    if ((i % 3)); then bench_random "$n" "m$i" >"$dir/data/medium/part$i.pak"; else bench_records "$n" "$i" >"$dir/data/medium/level$i.dat"; fi
    used=$((used + n)) i=$((i + 1))
  done
  local rest=$((total - (total * (small_pct + 30) / 100) - (32 << 20)))
  bench_random $((rest * 3 / 10)) L1 >"$dir/data/large/textures.pak"
  bench_random $((rest * 3 / 10)) L2 >"$dir/data/large/audio.pak"
  bench_records $((rest * 2 / 10)) 77 >"$dir/data/large/world.dat"
  bench_random $((rest * 2 / 10)) L3 >"$dir/data/large/intro.video"
  date -u >"$dir/.generated"
}

# bench_generate_many DIR COUNT [MAX_KIB]
# A build of COUNT files, nearly all small: a 24 MiB program and COUNT - 1 files
# of 1 to MAX_KIB (default 20) KiB, half of them compressible, 500 to a folder.
# 200,000 files make about 2 GiB.
bench_generate_many() {
  local dir=$1 count=$2 max=${3:-20}
  echo "generating $count files in $dir" >&2
  rm -rf "$dir"
  mkdir -p "$dir/bin"
  bench_random $((24 << 20)) exe >"$dir/bin/game" && chmod +x "$dir/bin/game"
  bench_small_files "$dir/data" $((count * (max << 10))) "$max" $(((count + 499) / 500)) $((count - 1))
  date -u >"$dir/.generated"
}

# bench_generate_large DIR SIZE_GIB
# A build of a few large files: a 24 MiB program, four packed archives of a fifth
# of the size each, a level file of a twentieth (compressible) and a video of the
# rest.
bench_generate_large() {
  local dir=$1 total=$(($2 << 30))
  echo "generating $2 GiB of large files in $dir" >&2
  rm -rf "$dir"
  mkdir -p "$dir/bin" "$dir/data"
  bench_random $((24 << 20)) exe >"$dir/bin/game" && chmod +x "$dir/bin/game"
  local i
  for i in 0 1 2 3; do bench_random $((total / 5)) "P$i" >"$dir/data/pack$i.pak"; done
  bench_records $((total / 20)) 77 >"$dir/data/world.dat"
  bench_random $((total - 4 * (total / 5) - total / 20 - (24 << 20))) V >"$dir/data/intro.video"
  date -u >"$dir/.generated"
}
