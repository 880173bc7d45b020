#!/usr/bin/env bash
# Install engine benchmark. A build of about 2 GB (large incompressible
# archives, compressible data, thousands of small files) and a second build
# with about 10 % changed, served on loopback by nginx (a static server that
# is not ours, over the reference server's store) and by the reference
# server; then, RUNS times each (default 3), interleaved, with medians:
#
#   1. the content path: every chunk object of the first build fetched with
#      one keep-alive `curl --parallel` from the reference server and from
#      nginx (the reference server must keep up);
#   2. a first install against nginx on every core and pinned to 2 cores,
#      and on every core against the reference server, beside the peer
#      pipeline over the same chunk objects from nginx: `curl --parallel`
#      with keep-alive, then `zstd -d` and `sha256sum`, each on every core,
#      and beside writing the build's files to the same disk with a flush
#      (`cp -a` from the page cache, then `sync -f`); every launcher run's
#      peak disk use in its game folder (the blocks of every file in it,
#      sampled every 50 ms) against the build's size;
#   3. the update to the second build from chunks alone and with patches:
#      downloaded bytes against the chunks that really changed, the patched
#      update's time against the chunk-only update's;
#   4. a verify of the intact updated install, on every core and on 2,
#      against 8 parallel `openssl dgst -sha256` over the same files;
#   5. with BIG=1 (about 25 GB more disk, 12 GB of memory while making the
#      builds), a single 3 GB file with its first gigabyte dropped and one
#      appended, updated from chunks and with its patch, for the memory of
#      patching;
#   6. many small files: a build of 20,000 files of 2 to 16 KB (184 MB in 200
#      folders), a first install of it beside `cp -r` of the same tree and a
#      flush of its file system (`sync -f`), a verify of it beside 8 parallel
#      `sha256sum` over the same files, and the write and flush of its swap
#      journal and of its install index (`engine_bench --state-writes`).
#
# Every launcher run reports its peak RSS and the peak of its anonymous
# memory (RssAnon, which leaves out mapped file pages); every peer its peak
# RSS (/usr/bin/time -v).
#
#   bench/engine_bench.sh <build folder> [work folder]
#
# The build folder is one of the `bench` preset (optimised); the script builds
# the reference server and the bench driver in it. The work folder (default:
# a fresh one under /tmp) needs about 15 GB and is removed at the end unless
# KEEP=1; a kept work folder's builds are used again by the next run.
# PERF=1 adds one more first install, patched update and verify each under
# `perf record` (perf.*.data in the work folder) and prints where their CPU
# time went, by phase and thread (bench/perf_phases.py).
# ONLY="install update verify small" (the default) chooses the parts to run; a
# part left out whose install the next part starts from makes it once,
# unmeasured. ONLY=small makes and serves only the build of small files.
# ENGINE_BENCH=<driver> measures another build of the driver, one saved from
# an earlier commit for instance.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath "$1")
cmake --build "$build" --target thornvale-devserver engine_bench -j4 > /dev/null
server=$build/tools/devserver/thornvale-devserver
bench=$(realpath "${ENGINE_BENCH:-$build/bench/engine_bench}")
runs=${RUNS:-3}
only=" ${ONLY:-install update verify small} "
part() { [[ $only == *" $1 "* ]]; }
# The parts over the large builds.
large() { part install || part update || part verify; }

export PATH=$PATH:/usr/sbin:/sbin
sudo_cmd=()
[[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
if ! command -v nginx > /dev/null; then
  echo "== installing nginx, the static server the launcher is measured against"
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y --no-install-recommends nginx > /dev/null
fi

if [[ ${PERF:-0} == 1 ]] && ! perf --version > /dev/null 2>&1; then
  echo "== installing perf"
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y --no-install-recommends linux-perf > /dev/null
fi

cores=$(nproc)
all_cores=0-$((cores - 1))
two_cores=0
((cores >= 2)) && two_cores=0,1

work=${2:-$(mktemp -d /tmp/tv-engine-bench.XXXXXX)}
mkdir -p "$work"
work=$(realpath "$work")
pids=()
cleanup() {
  for p in "${pids[@]}"; do
    kill "$p" 2> /dev/null || true
    wait "$p" 2> /dev/null || true
  done
  [[ ${KEEP:-0} == 1 ]] || rm -rf "$work"
}
trap cleanup EXIT
cd "$work"
: > results.txt
# A kept work folder's figures of an earlier run.
rm -f -- *.[0-9]*.out *.[0-9]*.err *.[0-9]*.time *.[0-9]*.disk

python=python3
[[ -x /usr/bin/python3 ]] && python=/usr/bin/python3
jget() { "$python" -c 'import json,sys; v=json.load(sys.stdin)
for k in sys.argv[1:]: v=v[k]
print(v)' "$@"; }
free_port() { "$python" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
# Incompressible deterministic bytes: gen <count> <seed>.
gen() {
  head -c "$1" /dev/zero |
    openssl enc -aes-128-ctr -nosalt -K "$(printf '%032x' "$2")" -iv 00000000000000000000000000000000
}
load() { cut -d' ' -f1-3 /proc/loadavg; }
# One figure of one run: record <figure> <measure> <value>.
record() { echo "$1 $2 $3" >> results.txt; }
# Runs a command under /usr/bin/time -v and records its wall seconds, peak
# RSS (MiB), CPU seconds and the load average before it:
# measure <figure> <command...>; the command's stdout goes to
# <figure>.<run>.out, its stderr to <figure>.<run>.err. A command that fails
# is reported, counted and not measured.
measure() {
  local name=$1
  shift
  local f=$name.$run before
  before=$(load | cut -d' ' -f1)
  if ! /usr/bin/time -v -o "$f.time" "$@" > "$f.out" 2> "$f.err"; then
    echo "!! $name, run $run failed: $(grep -h -m2 -E 'signal|Error|error' "$f.time" "$f.err" | tr '\n' ' ')" >&2
    record "$name" failed 1
    return 1
  fi
  record "$name" load "$before"
  record "$name" wall "$(awk -F': ' '/Elapsed \(wall clock\)/ { n = split($2, p, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + p[i]; print s }' "$f.time")"
  record "$name" rss "$(awk -F': ' '/Maximum resident set size/ { printf "%.1f", $2 / 1024 }' "$f.time")"
  record "$name" cpu "$(awk -F': ' '/User time/ { u = $2 } /System time/ { s = $2 } END { print u + s }' "$f.time")"
}
# A launcher run: launcher <figure> <cpus> <nginx|reference> <build> <game dir> [--verify].
# The reference server's channels are named after their builds.
launcher() {
  local name=$1 cpus=$2 via=$3 id=$4 dir=$5
  shift 5
  local from=(--content "$content" --build "$id")
  [[ $via == reference ]] && from=(--api "$api" --channel "$id")
  local before disk_pid=
  before=$(server_cpu "$via")
  # Walking a folder of thousands of small files every 50 ms would take a
  # core from the run it measures: no_disk=1 leaves the sampler out.
  if [[ ${no_disk:-0} != 1 ]]; then
    "$python" "$work/diskpeak.py" "$dir" "$name.$run.disk" &
    disk_pid=$!
  fi
  if ! measure "$name" taskset -c "$cpus" "$bench" "${from[@]}" --dir "$dir" "$@"; then
    [[ -z $disk_pid ]] || kill -TERM "$disk_pid" 2> /dev/null || true
    [[ -z $disk_pid ]] || wait "$disk_pid" 2> /dev/null || true
    return 1
  fi
  if [[ -n $disk_pid ]]; then
    kill -TERM "$disk_pid"
    wait "$disk_pid" || true
  fi
  record "$name" server_cpu "$(awk -v a="$(server_cpu "$via")" -v b="$before" 'BEGIN { print a - b }')"
  local out=$name.$run.out
  record "$name" anon "$(awk -v k="$(jget peakRssAnonKiB < "$out")" 'BEGIN { printf "%.1f", k / 1024 }')"
  record "$name" downloaded "$(jget downloadedBytes < "$out")"
  # The peak, and the growth over what the folder held at the start.
  if [[ -n $disk_pid ]]; then
    record "$name" disk "$(cut -d' ' -f1 "$name.$run.disk")"
    record "$name" disk_growth "$(cut -d' ' -f2 "$name.$run.disk")"
  fi
}
# A launcher run that fails (none should: it is counted in the table) is
# made again from the same start, at most twice more:
# again <shell command that prepares the start> <launcher arguments...>
again() {
  local prepare=$1
  shift
  for _ in 1 2 3; do
    eval "$prepare"
    launcher "$@" && return 0
  done
  return 1
}
# CPU seconds that a server's processes have used so far.
server_cpu() {
  local p=$ref_pid
  [[ $1 == nginx ]] && p="$nginx_pid $(pgrep -P "$nginx_pid" | tr '\n' ' ')"
  local tck
  tck=$(getconf CLK_TCK)
  for x in $p; do cat "/proc/$x/stat" 2> /dev/null || true; done |
    awk -v t="$tck" '{ s += $14 + $15 } END { printf "%.2f", s / t }'
}
settle() {
  sync
  sleep 1
}
# Samples the bytes of disk that a folder's files take (their blocks, so
# that space reserved ahead of writing counts) every 50 ms until it is told
# to stop; then writes the peak and the peak's growth over the first sample.
cat > diskpeak.py << 'EOF'
import os, signal, sys, time
top, out = sys.argv[1], sys.argv[2]
def used(d):
    n = 0
    try:
        with os.scandir(d) as it:
            for e in it:
                try:
                    if e.is_dir(follow_symlinks=False): n += used(e.path)
                    else: n += e.stat(follow_symlinks=False).st_blocks * 512
                except OSError: pass
    except OSError: pass
    return n
stop = False
def on_term(*_):
    global stop
    stop = True
signal.signal(signal.SIGTERM, on_term)
first = used(top)
peak = first
while not stop:
    peak = max(peak, used(top))
    time.sleep(0.05)
peak = max(peak, used(top))
open(out, "w").write(f"{peak} {peak - first}\n")
EOF

# --- the builds -----------------------------------------------------------------
if large && [[ ! -s builds.done ]]; then
  rm -rf src1 src2 b1.json b2.json b2p.json store/manifests/b1.json store/manifests/b2.json store/manifests/b2p.json
  echo "== generating the first build's files"
  mkdir -p src1/Paks src1/Data src1/Small
  for i in 1 2 3; do gen 420000000 "$i" > "src1/Paks/pak$i.pak"; done
  "$python" - << 'EOF'
import random
r = random.Random(7)
words = [bytes(r.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(r.randint(2, 9))) for _ in range(5000)]
def text(n, seed):
    rr = random.Random(seed); out = bytearray()
    while len(out) < n:
        out += b" ".join(rr.choice(words) for _ in range(12)) + b"\n"
    return bytes(out[:n])
open("src1/Data/strings.txt", "wb").write(text(150_000_000, 1))
open("src1/Data/dialogue.txt", "wb").write(text(150_000_000, 2))
with open("src1/Data/table.csv", "wb") as f:
    for i in range(5_000_000):
        f.write(b"%d,%d,%s,%d\n" % (i, i * 7 % 1000, words[i % 5000], i % 97))
for i in range(4000):
    n = r.randint(1_000, 100_000)
    data = r.randbytes(n) if i % 2 else text(n, 100 + i)
    open(f"src1/Small/f{i:04}.bin", "wb").write(data)
EOF

  echo "== changing about 10 % for the second build"
  cp -a src1 src2
  "$python" - << 'EOF'
import os, random
r = random.Random(8)
# Bytes inserted into the middle of one archive.
p = "src2/Paks/pak1.pak"; d = open(p, "rb").read()
open(p, "wb").write(d[:200_000_000] + r.randbytes(1_000_000) + d[200_000_000:])
# A region replaced in another.
with open("src2/Paks/pak2.pak", "r+b") as f:
    f.seek(100_000_000); f.write(r.randbytes(20_000_000))
# The second half of a text file rewritten.
p = "src2/Data/dialogue.txt"; d = open(p, "rb").read()
open(p, "wb").write(d[:75_000_000] + bytes(reversed(d[75_000_000:])))
# A new archive and new small files; some small files removed.
open("src2/Paks/pak4.pak", "wb").write(r.randbytes(100_000_000))
for i in range(300):
    open(f"src2/Small/new{i:03}.bin", "wb").write(r.randbytes(r.randint(1_000, 60_000)))
for i in range(0, 600, 2):
    os.remove(f"src2/Small/f{i:04}.bin")
EOF

  echo "== making the builds"
  "$server" make-build --src src1 --store store --build b1 --created 1700000000 > b1.json
  "$server" make-build --src src2 --store store --build b2 --created 1700000100 > b2.json
  "$server" make-build --src src2 --store store --build b2p --from b1 --created 1700000200 > b2p.json
  echo ok > builds.done
fi
if [[ ${BIG:-0} == 1 && ! -s big.done ]]; then
  rm -rf big1 big2
  echo "== generating a single 3 GB file, and a copy with its first gigabyte dropped and one appended"
  mkdir -p big1/Paks big2/Paks
  gen 3000000000 11 > big1/Paks/huge.pak
  # A patch reaches back at most 2 GiB (the largest zstd window) from the
  # byte it writes, into the old file before it: in a file of 3 GB, only
  # bytes that moved at least 0.86 GB toward the start can come from the old
  # copy. The appended gigabyte is text-like (hexadecimal), so that the patch
  # is smaller than its chunks.
  tail -c +1000000001 big1/Paks/huge.pak > big2/Paks/huge.pak
  head -c 1000000000 < <(gen 500000000 12 | xxd -p) >> big2/Paks/huge.pak
  # make-build holds both copies and the checked result in memory (about
  # 12 GB) and takes minutes for the patch.
  "$server" make-build --src big1 --store store --build g1 --created 1700001000 --jobs 1 > g1.json
  "$server" make-build --src big2 --store store --build g2 --created 1700001100 --jobs 1 > g2.json
  "$server" make-build --src big2 --store store --build g2p --from g1 --created 1700001200 --jobs 1 > g2p.json
  echo ok > big.done
fi
if part small && [[ ! -s small.done ]]; then
  rm -rf small1
  echo "== generating 20,000 small files in 200 folders"
  # Half of them text, half incompressible, of 2 to 16 KB: each one chunk.
  "$python" - << 'EOF'
import os, random
r = random.Random(31)
words = [bytes(r.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(r.randint(2, 9))) for _ in range(5000)]
for d in range(200):
    folder = f"small1/Content/Set{d:03}"
    os.makedirs(folder)
    for i in range(100):
        n = r.randint(2048, 16384)
        if i % 2:
            data = r.randbytes(n)
        else:
            out = bytearray()
            while len(out) < n:
                out += b" ".join(r.choice(words) for _ in range(12)) + b"\n"
            data = bytes(out[:n])
        open(f"{folder}/item{i:03}.dat", "wb").write(data)
EOF
  "$server" make-build --src small1 --store store --build s1 --created 1700002000 > s1.json
  echo ok > small.done
fi
if large; then
  echo "first build: $(jget files < b1.json) files, $(jget totalBytes < b1.json) bytes, $(jget chunks < b1.json) chunks"
  echo "second build: $(jget files < b2.json) files, $(jget totalBytes < b2.json) bytes, $(jget patches < b2p.json) patches"
fi
[[ ! -s small.done ]] || echo "small files: $(jget files < s1.json) files, $(jget totalBytes < s1.json) bytes, $(jget chunks < s1.json) chunks"
[[ ! -s big.done ]] || echo "3 GB file: $(jget chunks < g1.json) chunks, $(jget patches < g2p.json) patch(es)"

# --- the servers ----------------------------------------------------------------------
channels=$(for b in b1 b2 b2p g1 g2 g2p s1; do
  if [[ -s store/manifests/$b.json ]]; then printf '{"channel": "%s", "build": "%s"},' "$b" "$b"; fi
done)
cat > config.json << EOF
{
  "store": "store",
  "accounts": [{"id": "acc-1", "email": "bench@example.com", "verified": true}],
  "downloads": {"tokenRequests": 0, "tokenSeconds": 360000},
  "environments": {
    "production": {"channels": [${channels%,}]},
    "staging": {"channels": []}
  }
}
EOF
rm -f ports.json
"$server" serve --config config.json --production-port 0 --staging-port 0 --port-file ports.json > serve.log 2>&1 &
ref_pid=$!
pids+=("$ref_pid")

# nginx: the store folder under /content/, keep-alive without a request
# limit, no token check.
mkdir -p nginx
nginx_port=$(free_port)
cat > nginx/nginx.conf << EOF
$([[ $(id -u) -eq 0 ]] && echo "user root;")
worker_processes auto;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  tcp_nodelay on;
  keepalive_requests 1000000;
  keepalive_timeout 300s;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:$nginx_port;
    location /content/ { alias $work/store/; }
  }
}
EOF
nginx -e "$work/nginx/error.log" -p "$work/nginx" -c "$work/nginx/nginx.conf" &
nginx_pid=$!
pids+=("$nginx_pid")
content=http://127.0.0.1:$nginx_port/content
first=s1
large && first=b1

for _ in $(seq 200); do
  [[ -s ports.json ]] && curl -sf -o /dev/null "$content/manifests/$first.json" && break
  sleep 0.05
done
api=http://127.0.0.1:$(jget production < ports.json)
ref_token=$(curl -sf "$api/v1/launcher/channels/$first" | jget dlToken)
ref_content=$api/content

# Every object in the page cache, for the launcher and the peers alike, and
# the builds' files for the flushed writes.
find store/chunks -type f -print0 | xargs -0 cat > /dev/null
for d in src1 small1; do
  [[ ! -d $d ]] || find "$d" -type f -print0 | xargs -0 cat > /dev/null
done

changed=0
if large; then
  "$server" list-objects --manifest store/manifests/b1.json > b1.objects
  "$server" list-objects --manifest store/manifests/b2.json > b2.objects
  changed=$(awk 'NR == FNR { if ($1 == "chunk") old[$3] = 1; next }
                 $1 == "chunk" && !($3 in old) && !seen[$3]++ { n += $4 } END { print n + 0 }' b1.objects b2.objects)
  # Curl configurations over the first build's chunk objects: into files for
  # the pipeline, to nowhere for the content path.
  objects() { awk '$1 == "chunk" && !seen[$2]++ { printf "url = \"%s/%s\"\noutput = \"%s\"\n", base, $2, out ? out : "objs/" $3 ".zst" }' base="$1" out="${2:-}" b1.objects; }
  objects "$content" > pipeline.cfg
  objects "$content" /dev/null > fetch-nginx.cfg
  objects "$ref_content" /dev/null > fetch-reference.cfg
  cat > pipeline.sh << EOF
set -e
rm -rf objs plain
mkdir -p objs plain
curl --parallel --parallel-max 8 --no-progress-meter -f -K pipeline.cfg
find objs -name '*.zst' -print0 | xargs -0 -P $cores -n 32 zstd -d -q --output-dir-flat plain
find plain -type f -print0 | xargs -0 -P $cores -n 32 sha256sum > /dev/null
EOF
fi

echo "== load before the runs: $(load) ($cores cores)"

# --- 1 and 2: the content path and first installs ---------------------------------------
for run in $(seq "$runs"); do
  part install || break
  echo "== run $run: content path, pipeline, first installs (load $(load))"
  for via in reference nginx; do
    before=$(server_cpu $via)
    measure fetch-$via curl --parallel --parallel-max 8 --no-progress-meter -f \
      -H "Authorization: Bearer $ref_token" -K fetch-$via.cfg
    record fetch-$via server_cpu "$(awk -v a="$(server_cpu $via)" -v b="$before" 'BEGIN { print a - b }')"
  done
  measure pipeline bash pipeline.sh
  rm -rf objs plain flushed
  settle
  measure flushed bash -c 'cp -a src1 flushed && sync -f flushed'
  rm -rf flushed
  for v in "nginx $all_cores install" "nginx $two_cores install-2" "reference $all_cores install-ref"; do
    read -r via cpus name <<< "$v"
    again "rm -rf game; settle" "$name" "$cpus" "$via" b1 game
  done
done
# The last install is the base of the updates.
if part install; then
  rm -rf game-b1
  mv game game-b1
elif { part update || { part verify && [[ ! -d game-u ]]; }; } && [[ ! -d game-b1 ]]; then
  "$bench" --content "$content" --build b1 --dir game-b1 > /dev/null
fi

# --- 3. updates -------------------------------------------------------------------------
# Each run updates fresh copies of an install: one from chunks only, one with
# patches, and one from chunks only whose changed files were touched, so
# that the install index vouches for none of them and their present copies
# are cut: updates <figure> <install> <chunk-only build> <patched build> <changed files...>.
# The chunk-only copy stays in game-u.
updates() {
  local fig=$1 base=$2 plain=$3 patched=$4
  shift 4
  local touched=("$@")
  for run in $(seq "$runs"); do
    echo "== run $run: $fig (load $(load))"
    again 'rm -rf game-u; cp -a "$base" game-u; settle' "$fig" "$all_cores" nginx "$plain" game-u
    again 'rm -rf game-p; cp -a "$base" game-p; settle' "$fig-p" "$all_cores" nginx "$patched" game-p
    again 'rm -rf game-c; cp -a "$base" game-c; (cd game-c && touch "${touched[@]}"); settle' \
      "$fig-cut" "$all_cores" nginx "$plain" game-c
  done
  rm -rf game-p game-c
}
if part update; then
  updates update game-b1 b2 b2p Paks/pak1.pak Paks/pak2.pak Data/dialogue.txt
elif part verify && [[ ! -d game-u ]]; then
  cp -a game-b1 game-u
  "$bench" --content "$content" --build b2 --dir game-u > /dev/null
fi

# --- 4. verify --------------------------------------------------------------------------
# Eight lists of about equal bytes of the files of a game folder (largest
# files first, each to the lightest list), so that no peer process waits on
# another's share: split8 <game folder> <list prefix>.
split8() {
  find "$1" -path "$1/.thornvale" -prune -o -type f -print0 > "$2.list"
  "$python" - "$2" << 'EOF'
import os, sys
files = [f for f in open(sys.argv[1] + ".list", "rb").read().split(b"\0") if f]
files.sort(key=lambda f: -os.path.getsize(f))
lists = [[0, []] for _ in range(8)]
for f in files:
    l = min(lists, key=lambda x: x[0]); l[0] += os.path.getsize(f); l[1].append(f)
for i, (_, fs) in enumerate(lists):
    open(f"{sys.argv[1]}.{i}", "wb").write(b"\0".join(fs))
EOF
  xargs -0 cat < "$2.list" > /dev/null
}
if part verify; then
  split8 game-u dgst
  cat > dgst.sh << 'EOF'
for i in 0 1 2 3 4 5 6 7; do xargs -0 openssl dgst -sha256 < dgst.$i > /dev/null & done
wait
EOF
fi
for run in $(seq "$runs"); do
  part verify || break
  echo "== run $run: verify (load $(load))"
  measure dgst bash dgst.sh
  again : verify "$all_cores" nginx b2 game-u --verify
  again : verify-2 "$two_cores" nginx b2 game-u --verify
done

# --- profiles -------------------------------------------------------------------------------
prof() {
  local name=$1
  shift
  perf record -k mono -q -F 999 -e cpu-clock -g -o "perf.$name.data" -- \
    "$bench" --content "$content" "$@" > "perf.$name.out"
  echo "-- $name"
  perf script -i "perf.$name.data" -F tid,time,ip,sym,dso 2> /dev/null | "$python" "$root/bench/perf_phases.py" "perf.$name.out"
}
if [[ ${PERF:-0} == 1 ]] && large; then
  echo "== profiles (perf record, cpu-clock, call graphs)"
  rm -rf game game-p
  cp -a game-b1 game-p
  settle
  prof install --build b1 --dir game || echo "!! the profiled install failed"
  prof update-p --build b2p --dir game-p || echo "!! the profiled patched update failed"
  prof verify --build b2 --dir game-u --verify || echo "!! the profiled verify failed"
  rm -rf game game-p
fi

# --- 5. a 3 GB file --------------------------------------------------------------------------
if [[ -s big.done ]]; then
  rm -rf game-b1 game-u
  echo "== 3 GB file: first install (load $(load))"
  run=1
  again "rm -rf game-g1" big-install "$all_cores" nginx g1 game-g1
  updates big-update game-g1 g2 g2p Paks/huge.pak
  rm -rf game-u game-g1
fi

# --- 6. many small files ------------------------------------------------------------------
# Each run: the tree copied and flushed, a first install of it, then over
# the installed files 8 sha256sum processes and a verify, and the write and
# flush of the build's journal and index.
if part small; then
  cat > sums.sh << 'EOF'
for i in 0 1 2 3 4 5 6 7; do xargs -0 sha256sum < sums.$i > /dev/null & done
wait
EOF
  for run in $(seq "$runs"); do
    echo "== run $run: many small files (load $(load))"
    rm -rf flushed-s
    settle
    measure flushed-small bash -c 'cp -r small1 flushed-s && sync -f flushed-s'
    rm -rf flushed-s
    no_disk=1 again "rm -rf game-s; settle" small-install "$all_cores" nginx s1 game-s
    [[ -s sums.0 ]] || split8 game-s sums
    measure sums-small bash sums.sh
    no_disk=1 again : small-verify "$all_cores" nginx s1 game-s --verify
    if measure small-state "$bench" --state-writes --dir game-s; then
      for k in indexRead journalWrite indexWrite; do
        record "small-$k" wall "$(jget "${k}Seconds" < small-state.$run.out)"
      done
      record small-journalWrite bytes "$(jget journalBytes < small-state.$run.out)"
      record small-indexWrite bytes "$(jget indexBytes < small-state.$run.out)"
    fi
  done
  if [[ ${PERF:-0} == 1 ]]; then
    rm -rf game-s
    settle
    prof small-install --build s1 --dir game-s || echo "!! the profiled install of small files failed"
    prof small-verify --build s1 --dir game-s --verify || echo "!! the profiled verify of small files failed"
  fi
  rm -rf game-s
fi

echo "== load after the runs: $(load)"
echo
total_of() { if [[ -s $1 ]]; then jget totalBytes < "$1"; else echo 0; fi; }
"$python" - "$changed" "$(total_of b1.json)" "$(total_of b2.json)" "$cores" "$(total_of s1.json)" << 'EOF'
import collections, statistics, sys
changed, total1, total2, cores, total_small = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], int(sys.argv[5])
v = collections.defaultdict(list)
for line in open("results.txt"):
    fig, what, val = line.split()
    v[fig, what].append(float(val))
def med(fig, what): return statistics.median(v[fig, what]) if v[fig, what] else None
def ratio(a, b):
    # Run by run, so that a drift of the machine's speed cancels out.
    r = [x / y for x, y in zip(v[a, "wall"], v[b, "wall"]) if y > 0]
    return statistics.median(r) if r else None
def fmt(x, d=2): return "" if x is None else f"{x:.{d}f}"
rows = []
def row(label, fig, figure="", goal=""):
    if not v[fig, "wall"]: return
    w = v[fig, "wall"]
    total = total1 if fig in ("install", "install-2", "install-ref", "pipeline", "flushed", "fetch-nginx", "fetch-reference") else \
        total2 if fig in ("verify", "verify-2", "dgst") else \
        total_small if fig in ("flushed-small", "small-install", "sums-small", "small-verify") else None
    mb = f"{total / med(fig, 'wall') / 1e6:.0f}" if total and med(fig, 'wall') else ""
    if v[fig, "failed"]:
        figure += f" ({len(v[fig, 'failed']):.0f} failed runs left out)"
    rows.append(f"| {label} | {fmt(med(fig, 'wall'))} ({fmt(min(w))}–{fmt(max(w))}) | {mb} | {fmt(med(fig, 'cpu'), 1)} | "
                f"{fmt(med(fig, 'rss'), 0)} | {fmt(med(fig, 'anon'), 0)} | {fmt(med(fig, 'server_cpu'), 1)} | "
                f"{fmt(med(fig, 'load'), 1)} | {figure} | {goal} |")
x = lambda r: "" if r is None else f"{r:.2f}x"
row("content path: all chunk objects from the reference server (curl --parallel, keep-alive)", "fetch-reference",
    f"{x(ratio('fetch-reference', 'fetch-nginx'))} nginx's time", "about 1x")
row("content path: the same from nginx", "fetch-nginx")
row(f"peer: nginx, curl --parallel + zstd -d + sha256sum ({cores} ways)", "pipeline")
row("peer: the first build's files written to the same disk and flushed (cp -a from the page cache, sync -f)", "flushed")
def disk(fig, total):
    d = med(fig, "disk")
    return "" if d is None else f"; peak disk {d / 1e6:.0f} MB = {d / total:.2f}x the build"
def got(fig):
    d = med(fig, "downloaded")
    return "" if d is None else f"; downloaded {d:.0f}"
row(f"first install, nginx, {cores} cores", "install",
    f"{x(ratio('install', 'pipeline'))} the peer's time; {x(ratio('install', 'flushed'))} the flushed write's{disk('install', total1)}{got('install')}",
    "<= 1.5x the peer, <= 1.3x the flushed write, disk <= 1.15x")
row("first install, nginx, pinned to 2 cores", "install-2",
    f"{x(ratio('install-2', 'install'))} the {cores}-core time", ">= 2x")
row(f"first install, reference server, {cores} cores", "install-ref", f"{x(ratio('install-ref', 'install'))} the nginx install's time", "about 1x")
dl = med("update", "downloaded")
def growth(fig):
    g = med(fig, "disk_growth")
    return "" if g is None else f"; the folder grew by {g / 1e6:.0f} MB at its peak"
row("update from chunks only, nginx", "update", ("" if dl is None else f"downloaded {dl:.0f} = {dl / changed:.3f}x the changed chunks") + growth("update"), "<= 1.02x")
dlp = med("update-p", "downloaded")
row("update from chunks only, the changed files touched (their present copies cut)", "update-cut",
    f"{x(ratio('update-cut', 'update'))} the chunk-only time")
row("update with patches, nginx", "update-p", ("" if dlp is None else f"{x(ratio('update-p', 'update'))} the chunk-only time; downloaded {dlp:.0f} = {dlp / changed:.2f}x the changed chunks") + growth("update-p"),
    "<= 1.0x, RssAnon < 128 MiB")
row("peer: 8 parallel openssl dgst -sha256", "dgst")
row(f"verify, {cores} cores", "verify", f"{x(ratio('verify', 'dgst'))} the peer's time", "<= 1.25x")
row("verify, pinned to 2 cores", "verify-2", f"{x(ratio('verify-2', 'verify'))} the {cores}-core time")
row("3 GB file: first install, nginx", "big-install")
row("3 GB file: update from chunks only", "big-update")
row("3 GB file: update from chunks only, the file touched (its present copy cut)", "big-update-cut",
    f"{x(ratio('big-update-cut', 'big-update'))} the chunk-only time")
row("3 GB file: update with its patch", "big-update-p", f"{x(ratio('big-update-p', 'big-update'))} the chunk-only time", "<= 1.5x, RssAnon < 128 MiB")
row("many small files: peer: the tree copied and flushed (cp -r from the page cache, sync -f)", "flushed-small")
row(f"many small files: first install, nginx, {cores} cores", "small-install",
    f"{x(ratio('small-install', 'flushed-small'))} the flushed copy's time{got('small-install')}", "<= 2x")
row("many small files: peer: 8 parallel sha256sum over the installed files", "sums-small")
row(f"many small files: verify, {cores} cores", "small-verify", f"{x(ratio('small-verify', 'sums-small'))} the peer's time", "<= 1.5x")
def size(fig):
    b = med(fig, "bytes")
    return "" if b is None else f"{b:,.0f} bytes"
row("many small files: the install index read (load_install_index)", "small-indexRead", size("small-indexWrite"))
row("many small files: the swap journal written and flushed (save_journal)", "small-journalWrite", size("small-journalWrite"))
row("many small files: the install index written and flushed (save_install_index)", "small-indexWrite", size("small-indexWrite"))
print("| run | seconds, median (min–max) | MB/s | CPU s | peak RSS MiB | peak RssAnon MiB | server CPU s | load | figure | goal |")
print("|---|---|---|---|---|---|---|---|---|---|")
print("\n".join(rows))
EOF

echo
echo "Phases of each launcher run (run 1): seconds from the start, and the CPU seconds of the whole process in each"
for f in install install-2 install-ref update update-cut update-p verify verify-2 big-install big-update big-update-cut big-update-p small-install small-verify; do
  if [[ -s $f.1.out ]]; then
    printf '%13s: %s\n' "$f" "$("$python" "$root/bench/perf_phases.py" --summary "$f.1.out")"
  fi
done
