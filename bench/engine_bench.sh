#!/usr/bin/env bash
# Install engine benchmark: a build of about 2 GB (large incompressible
# archives, compressible data, thousands of small files) served by the
# reference server on loopback, then
#   1. a first install, side by side with a reference pipeline over the same
#      chunk objects (one `curl --parallel`, `zstd -d`, `openssl dgst -sha256`);
#   2. an update after about 10 % of the content changed (bytes inserted and
#      replaced, files added and removed), without patches and with them:
#      downloaded bytes against the chunks that really changed;
#   3. a verify of the intact install against `openssl dgst -sha256` over the
#      same files;
# with the peak RSS of every run (/usr/bin/time -v).
#
#   bench/engine_bench.sh <build folder> [work folder]
#
# The build folder is one of the `bench` preset (optimised); the script builds
# the reference server and the bench program in it. The work folder (default:
# a fresh one under /tmp) needs about 10 GB and is removed at the end unless
# KEEP=1.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath "$1")
cmake --build "$build" --target thornvale-devserver tv_install -j4 > /dev/null
server=$build/tools/devserver/thornvale-devserver
bench=$build/bench/engine_bench
cmake --build "$build" --target engine_bench > /dev/null
work=${2:-$(mktemp -d /tmp/tv-engine-bench.XXXXXX)}
mkdir -p "$work"
work=$(realpath "$work")
pid=
cleanup() {
  if [[ -n $pid ]]; then
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  [[ ${KEEP:-0} == 1 ]] || rm -rf "$work"
}
trap cleanup EXIT
cd "$work"

python=python3
[[ -x /usr/bin/python3 ]] && python=/usr/bin/python3
jget() { "$python" -c 'import json,sys; v=json.load(sys.stdin)
for k in sys.argv[1:]: v=v[k]
print(v)' "$@"; }
# Incompressible deterministic bytes: gen <count> <seed>.
gen() {
  head -c "$1" /dev/zero |
    openssl enc -aes-128-ctr -nosalt -K "$(printf '%032x' "$2")" -iv 00000000000000000000000000000000
}
# Wall seconds and peak RSS (MiB) of a command: measure <name> <command...>;
# the command's stdout goes to <name>.out.
measure() {
  local name=$1
  shift
  /usr/bin/time -v -o "$name.time" "$@" > "$name.out"
  local wall rss
  wall=$(awk -F': ' '/Elapsed \(wall clock\)/ { n = split($2, p, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + p[i]; print s }' "$name.time")
  rss=$(awk -F': ' '/Maximum resident set size/ { printf "%.1f", $2 / 1024 }' "$name.time")
  echo "$wall $rss"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
mbps() { awk -v n="$1" -v s="$2" 'BEGIN { printf "%.0f", n / s / 1e6 }'; }

# --- the builds -----------------------------------------------------------------
echo "== generating the first build's files"
mkdir -p src1/Paks src1/Data src1/Small
for i in 1 2 3; do gen 420000000 "$i" > "src1/Paks/pak$i.pak"; done
"$python" - <<'EOF'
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
"$python" - <<'EOF'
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
total=$(jget totalBytes < b1.json)
echo "first build: $(jget files < b1.json) files, $total bytes, $(jget chunks < b1.json) chunks"
echo "second build: $(jget files < b2.json) files, $(jget totalBytes < b2.json) bytes, $(jget patches < b2p.json) patches"

cat > config.json <<'EOF'
{
  "store": "store",
  "accounts": [{"id": "acc-1", "email": "bench@example.com", "verified": true}],
  "downloads": {"tokenRequests": 0, "tokenSeconds": 36000},
  "environments": {
    "production": {
      "channels": [{"channel": "first", "build": "b1"}, {"channel": "update", "build": "b2"},
                   {"channel": "patched", "build": "b2p"}]
    },
    "staging": {"channels": []}
  }
}
EOF
"$server" serve --config config.json --production-port 0 --staging-port 0 --port-file ports.json > serve.log 2>&1 &
pid=$!
for _ in $(seq 200); do
  [[ -s ports.json ]] && break
  sleep 0.05
done
api=http://127.0.0.1:$(jget production < ports.json)
# Every object in the page cache, for the engine and the pipeline alike.
cat store/chunks/*/* > /dev/null

# --- 1. first install against the reference pipeline --------------------------------
echo "== reference pipeline"
curl -s "$api/v1/launcher/channels/first" > channel.json
token=$(jget dlToken < channel.json)
manifest_url=$(jget manifest < channel.json)
base=${manifest_url%%/manifests/*}
curl -s -f -H "Authorization: Bearer $token" -o b1.envelope "$manifest_url"
"$server" list-objects --manifest b1.envelope > b1.objects
awk '$1 == "chunk" && !seen[$2]++ { printf "url = \"%s/%s\"\noutput = \"objs/%s.zst\"\n", base, $2, $3 }' \
  base="$base" b1.objects > curl.cfg
mkdir -p objs plain
# "Connection: close": the reference server answers a request on a reused
# connection only after a delayed acknowledgement (about 40 ms), which would
# make the pipeline's many small transfers wait for nothing.
cat > pipeline.sh <<EOF
set -e
curl --parallel --parallel-max 8 --no-progress-meter -f -H "Connection: close" -H "Authorization: Bearer $token" -K curl.cfg
zstd -d -q objs/*.zst --output-dir-flat plain
openssl dgst -sha256 plain/* > digests.txt
EOF
read -r ref_s ref_rss < <(measure pipeline bash pipeline.sh)
rm -rf objs plain
echo "pipeline: ${ref_s} s, ${ref_rss} MiB"

echo "== first install"
read -r first_s first_rss < <(measure first "$bench" --api "$api" --channel first --dir game)
cat first.out

# A second copy of the first build, with its times, for the patched update.
cp -a game game-p

# --- 2. updates ---------------------------------------------------------------------------
echo "== update without patches"
read -r upd_s upd_rss < <(measure update "$bench" --api "$api" --channel update --dir game)
cat update.out
curl -s "$api/v1/launcher/channels/update" > channel2.json
curl -s -f -H "Authorization: Bearer $(jget dlToken < channel2.json)" -o b2.envelope "$(jget manifest < channel2.json)"
"$server" list-objects --manifest b2.envelope > b2.objects
changed=$(awk 'NR == FNR { if ($1 == "chunk") old[$3] = 1; next }
               $1 == "chunk" && !($3 in old) && !seen[$3]++ { n += $4 } END { print n + 0 }' b1.objects b2.objects)
upd_dl=$(jget downloadedBytes < update.out)

echo "== update with patches"
read -r updp_s updp_rss < <(measure update-p "$bench" --api "$api" --channel patched --dir game-p)
cat update-p.out
updp_dl=$(jget downloadedBytes < update-p.out)

# --- 3. verify ------------------------------------------------------------------------------
echo "== verify"
read -r ver_s ver_rss < <(measure verify "$bench" --api "$api" --channel update --dir game --verify)
cat verify.out
total2=$(jget totalBytes < verify.out)
find game -path game/.thornvale -prune -o -type f -print0 | sort -z > files.list
read -r dgst_s dgst_rss < <(measure dgst bash -c 'xargs -0 openssl dgst -sha256 < files.list')

first_total=$(jget totalBytes < first.out)
echo
echo "| run | seconds | MB/s | peak RSS MiB | figure | goal |"
echo "|---|---|---|---|---|---|"
echo "| first install | $first_s | $(mbps "$first_total" "$first_s") | $first_rss | $(ratio "$first_s" "$ref_s")x the pipeline's time | <= 1.25x |"
echo "| reference pipeline | $ref_s | $(mbps "$first_total" "$ref_s") | $ref_rss | | |"
echo "| update, chunks only | $upd_s | | $upd_rss | downloaded $upd_dl / changed chunks $changed = $(ratio "$upd_dl" "$changed")x | <= 1.02x |"
echo "| update with patches | $updp_s | | $updp_rss | downloaded $updp_dl = $(ratio "$updp_dl" "$changed")x the changed chunks | |"
echo "| verify | $ver_s | $(mbps "$total2" "$ver_s") | $ver_rss | $(ratio "$dgst_s" "$ver_s")x openssl's speed | >= 0.9x |"
echo "| openssl dgst -sha256 | $dgst_s | $(mbps "$total2" "$dgst_s") | $dgst_rss | | |"
