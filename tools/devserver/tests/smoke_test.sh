#!/usr/bin/env bash
# End-to-end check of the reference server over curl: two builds (the second
# with files changed, added and removed, and a patch), every object of the
# manifest served and intact, the envelope verified, download tokens that run
# out into 403, the sign-in and code exchange, the fault switches and the
# signed self-update feed. Uses ephemeral ports.
#
#   smoke_test.sh <thornvale-devserver> <keys folder>
set -euo pipefail

server=$(realpath "$1")
keys=$(realpath "$2")
work=$(mktemp -d)
pid=
cleanup() {
  if [[ -n $pid ]]; then
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# Debian's interpreter when there is one: wrappers around it can cost most of
# a second per start.
python=python3
[[ -x /usr/bin/python3 ]] && python=/usr/bin/python3

failures=0
check() {  # check <description> <command...>
  local what=$1
  shift
  if "$@"; then
    echo "ok   $what"
  else
    echo "FAIL $what" >&2
    failures=$((failures + 1))
  fi
}
eq() { [[ "$1" == "$2" ]] || { echo "  expected [$2], got [$1]" >&2; return 1; }; }

# Reads a member of the JSON on stdin: jget key [key ...] (list indices as numbers).
jget() {
  "$python" -c '
import json, sys
v = json.load(sys.stdin)
for k in sys.argv[1:]:
    v = v[int(k)] if isinstance(v, list) else v[k]
print(json.dumps(v) if isinstance(v, (dict, list)) or v is None else v)' "$@"
}

# Deterministic incompressible bytes: gen <count> <seed byte in hex>.
gen() {
  head -c "$1" /dev/zero |
    openssl enc -aes-128-ctr -nosalt -K "$(printf '%032x' "0x$2")" -iv 00000000000000000000000000000000
}

sha() { sha256sum "$1" | cut -d' ' -f1; }

# HTTP status of a request: code <curl args...>
code() { curl -s -o /dev/null -w '%{http_code}' "$@"; }

cd "$work"

# --- two builds --------------------------------------------------------------
mkdir -p src1/data src1/bin
gen 6000000 11 > src1/data/world.pak
gen 300000 12 > src1/data/old.dat
printf 'Thornvale game stand-in\n' > src1/bin/Thornvale.exe
: > src1/data/empty.txt
cp -r src1 src2
printf 'PATCHED!' | dd of=src2/data/world.pak bs=1 seek=3000000 conv=notrunc status=none
rm src2/data/old.dat
gen 1500000 13 > src2/data/new.dat
printf 'Thornvale game stand-in, build 2\n' > src2/bin/Thornvale.exe

"$server" make-build --src src1 --store store --build b1 --created 1700000000 > b1.json
"$server" make-build --src src2 --store store --build b2 --from b1 --created 1700000100 > b2.json
check "first build has 4 files" eq "$(jget files < b1.json)" 4
check "second build patches the two changed files" eq "$(jget patches < b2.json)" 2
check "second build stores only new chunks" test "$(jget newChunks < b2.json)" -lt "$(jget chunks < b2.json)"
check "build record saved" eq "$(jget manifestSha256 < store/builds/b2.json)" "$(jget manifestSha256 < b2.json)"
check "a bad build id is refused" bash -c '! "$1" make-build --src src1 --store store --build ../x 2>/dev/null' _ "$server"

# --- serve ---------------------------------------------------------------------
cat > config.json <<'EOF'
{
  "store": "store",
  "accounts": [
    {"id": "acc-1", "email": "player@example.com", "displayName": "Player One", "verified": true, "token": "dev-token-1"}
  ],
  "signin": {"autoApprove": true},
  "downloads": {"tokenRequests": 0, "tokenSeconds": 3600},
  "environments": {
    "production": {
      "channels": [{"channel": "release", "build": "b2", "notes": "Second build"}, {"channel": "beta", "build": "b1"}],
      "news": [
        {"id": "n1", "slug": "first-post", "title": "First", "publish_at": 1700000000000},
        {"id": "n2", "slug": "second-post", "title": "Second", "summary": "More", "publish_at": 1700000500000}
      ],
      "update": {"version": "0.2.0", "notes": "Faster downloads", "pubDate": "2025-06-01T12:00:00Z"}
    },
    "staging": {
      "signin": {"autoApprove": false},
      "channels": [{"channel": "release", "build": "b1"}]
    }
  }
}
EOF
"$server" serve --config config.json --production-port 0 --staging-port 0 --port-file ports.json > serve.log 2>&1 &
pid=$!
for _ in $(seq 200); do
  [[ -s ports.json ]] && break
  kill -0 "$pid" 2>/dev/null || { cat serve.log >&2; exit 1; }
  sleep 0.05
done
[[ -s ports.json ]] || { echo "server did not start" >&2; cat serve.log >&2; exit 1; }
prod=http://127.0.0.1:$(jget production < ports.json)
stag=http://127.0.0.1:$(jget staging < ports.json)
auth=(-H "Authorization: Bearer dev-token-1")
check "a second server on a busy port refuses to start" bash -c \
  '! timeout 10 "$1" serve --config config.json --production-port "${2##*:}" --staging-port 0 2>/dev/null' _ "$server" "$prod"

# --- API -----------------------------------------------------------------------
curl -s "${auth[@]}" "$prod/v1/launcher/status" > status.json
check "status names the account" eq "$(jget account email < status.json)" player@example.com
check "status lists the channels" eq "$(jget channels < status.json)" '["release", "beta"]'
check "status with an unknown token is 401" eq "$(code -H 'Authorization: Bearer nope' "$prod/v1/launcher/status")" 401
check "status without a token is 401" eq "$(code "$prod/v1/launcher/status")" 401
check "unknown channel is 404" eq "$(code "$prod/v1/launcher/channels/nightly")" 404
curl -s "$prod/v1/content/posts?kind=news&limit=5" > news.json
check "news newest first" eq "$(jget posts 0 slug < news.json)" second-post

curl -s "${auth[@]}" "$prod/v1/launcher/channels/release" > channel.json
check "channel names its build" eq "$(jget build < channel.json)" b2
check "channel total bytes" eq "$(jget totalBytes < channel.json)" "$(jget totalBytes < b2.json)"
token=$(jget dlToken < channel.json)
manifest_url=$(jget manifest < channel.json)
base=${manifest_url%%/manifests/*}
dl=(-H "Authorization: Bearer $token")

# --- content -------------------------------------------------------------------
curl -s -f "${dl[@]}" -o manifest.json "$manifest_url"
check "manifest digest matches the channel" eq "$(sha manifest.json)" "$(jget manifestSha256 < channel.json)"
pub=$(cat "$keys/manifest-dev.pub")
check "envelope verifies" "$server" list-objects --manifest manifest.json --public-key "$pub" > objects.txt
"$python" - manifest.json tampered.json <<'EOF'
import json, sys
e = json.load(open(sys.argv[1]))
e["sig"] = ("B" if e["sig"][0] == "A" else "A") + e["sig"][1:]
json.dump(e, open(sys.argv[2], "w"))
EOF
check "tampered envelope is refused" bash -c '"$1" list-objects --manifest tampered.json --public-key "$2" 2>&1 | grep -q "signature does not match"' _ "$server" "$pub"

bad=0
while read -r kind key hash size from; do
  case $kind in
    chunk)
      curl -s -f "${dl[@]}" -o obj "$base/$key" || { echo "  $key not served" >&2; bad=1; continue; }
      zstd -q -d -c obj > raw || { echo "  $key does not decompress" >&2; bad=1; continue; }
      [[ $(sha raw) == "$hash" && $(stat -c %s raw) == "$size" ]] || { echo "  $key damaged" >&2; bad=1; }
      ;;
    patch)
      curl -s -f "${dl[@]}" -o obj "$base/$key" || { echo "  $key not served" >&2; bad=1; continue; }
      [[ $(sha obj) == "$hash" && $(stat -c %s obj) == "$size" ]] || { echo "  $key damaged" >&2; bad=1; }
      ;;
  esac
done < objects.txt
check "every chunk and patch is served intact" eq "$bad" 0

patch_key=$(awk '$1 == "file" { path = $2 } $1 == "patch" && path == "data/world.pak" { print $2 }' objects.txt)
curl -s -f "${dl[@]}" -o patch.zst "$base/$patch_key"
zstd -q -d --long=31 --patch-from=src1/data/world.pak patch.zst -o patched.pak
check "patch rebuilds the new file from the old one" eq "$(sha patched.pak)" "$(sha src2/data/world.pak)"

chunk_key=$(awk '$1 == "chunk" && $4 > 100000 { print $2; exit }' objects.txt)
check "content without a token is 403" eq "$(code "$base/$chunk_key")" 403
check "content with a made-up token is 403" eq "$(code -H 'Authorization: Bearer dl_nope' "$base/$chunk_key")" 403
check "missing object is 404" eq "$(code "${dl[@]}" "$base/chunks/00/$(printf '0%.0s' {1..64}).zst")" 404
check "keys outside the store are 404" eq "$(code --path-as-is "${dl[@]}" "$base/manifests/../../config.json")" 404

# --- download tokens -----------------------------------------------------------
new_token() { curl -s "$prod/v1/launcher/channels/release" | jget dlToken; }
control() { curl -s -f -X POST -H 'Content-Type: application/json' -d "$2" "$prod/_control/$1" > /dev/null; }

control downloads '{"tokenRequests": 2, "tokenSeconds": 3600}'
t=$(new_token)
check "token serves its requests" eq "$(code -H "Authorization: Bearer $t" "$base/$chunk_key") $(code -H "Authorization: Bearer $t" "$base/$chunk_key")" "200 200"
check "token runs out into 403" eq "$(code -H "Authorization: Bearer $t" "$base/$chunk_key")" 403
check "a fresh token works again" eq "$(code -H "Authorization: Bearer $(new_token)" "$base/$chunk_key")" 200

control downloads '{"tokenRequests": 0, "tokenSeconds": 60}'
t=$(new_token)
check "token within its time" eq "$(code -H "Authorization: Bearer $t" "$base/$chunk_key")" 200
control clock '{"advanceSeconds": 61}'
check "token past its time is 403" eq "$(code -H "Authorization: Bearer $t" "$base/$chunk_key")" 403
control downloads '{"tokenRequests": 0, "tokenSeconds": 3600}'

control faults '{"tokensAlwaysExpire": true}'
check "tokens that always expire" eq "$(code -H "Authorization: Bearer $(new_token)" "$base/$chunk_key")" 403
control faults '{"renewalFails": true}'
check "first channel request after the switch" eq "$(code "$prod/v1/launcher/channels/release")" 200
check "renewal fails" eq "$(code "$prod/v1/launcher/channels/release")" 503
control faults '{}'

# --- fault rules ---------------------------------------------------------------
t=$(new_token)
get() { curl -s -o "$1" -w '%{http_code}' -H "Authorization: Bearer $t" "$base/$chunk_key"; }
control faults "{\"rules\": [{\"key\": \"$chunk_key\", \"status\": 404}]}"
check "object answered 404" eq "$(get obj)" 404
control faults "{\"rules\": [{\"key\": \"$chunk_key\", \"status\": 500, \"times\": 1}]}"
check "500 once, then served" eq "$(get obj) $(get obj)" "500 200"
size=$(stat -c %s obj)
control faults "{\"rules\": [{\"key\": \"$chunk_key\", \"truncate\": 10}]}"
get obj > /dev/null
check "truncated body" eq "$(stat -c %s obj)" 10
control faults "{\"rules\": [{\"key\": \"$chunk_key\", \"corrupt\": true}]}"
get obj > /dev/null
check "corrupted body keeps its size" eq "$(stat -c %s obj)" "$size"
check "corrupted body does not decompress" bash -c '! zstd -q -d -c obj > /dev/null 2>&1'
control faults "{\"rules\": [{\"key\": \"$chunk_key\", \"cut\": 100}]}"
check "cut connection is a transfer error" bash -c '! curl -s -f -o /dev/null -H "Authorization: Bearer $1" "$2"' _ "$t" "$base/$chunk_key"
control faults "{\"rules\": [{\"prefix\": \"/v1/\", \"delayMs\": 50}]}"
check "slow reply still answers" eq "$(code "$prod/v1/launcher/channels/release")" 200
control faults '{"statusUnauthorized": true}'
check "status switched to 401" eq "$(code "${auth[@]}" "$prod/v1/launcher/status")" 401
control faults '{}'
check "status back to 200" eq "$(code "${auth[@]}" "$prod/v1/launcher/status")" 200
curl -s "$prod/_control/requests" > log.json
check "request log records content requests" "$python" -c '
import json, sys
log = json.load(open("log.json"))["requests"]
sys.exit(0 if any(r["path"].startswith("/content/chunks/") and r["status"] == 404 for r in log) else 1)'

# --- sign-in -------------------------------------------------------------------
verifier=$("$python" -c 'print("v" * 20 + "erifier-0123456789_abcdefghijklmnopqrstuvwxyzABCDEFG")')
challenge=$("$python" -c '
import base64, hashlib, sys
print(base64.urlsafe_b64encode(hashlib.sha256(sys.argv[1].encode()).digest()).decode().rstrip("="))' "$verifier")
callback=http://127.0.0.1:5555/callback
signin_url() { echo "$1/launcher/signin?challenge=$challenge&redirect_uri=$("$python" -c 'import sys, urllib.parse; print(urllib.parse.quote(sys.argv[1], safe=""))' "$2")&state=st-42"; }
location() { curl -s -o /dev/null -w '%{redirect_url}' "$1"; }
param() { "$python" -c 'import sys, urllib.parse; print(urllib.parse.parse_qs(urllib.parse.urlparse(sys.argv[1]).query)[sys.argv[2]][0])' "$1" "$2"; }
exchange() {
  curl -s -o exchange.json -w '%{http_code}' -X POST -H 'Content-Type: application/json' \
    -d "{\"code\": \"$1\", \"redirectUri\": \"$2\", \"verifier\": \"$3\"}" "$prod/v1/launcher/token"
}

loc=$(location "$(signin_url "$prod" "$callback")")
check "sign-in redirects to the callback" eq "${loc%%\?*}" "$callback"
check "redirect carries the state" eq "$(param "$loc" state)" st-42
code1=$(param "$loc" code)
check "wrong verifier is refused" eq "$(exchange "$code1" "$callback" "${verifier}x")" 400
check "a code is good for one attempt" eq "$(exchange "$code1" "$callback" "$verifier")" 400
code2=$(param "$(location "$(signin_url "$prod" "$callback")")" code)
check "another redirect URI is refused" eq "$(exchange "$code2" http://127.0.0.1:5556/callback "$verifier")" 400
code3=$(param "$(location "$(signin_url "$prod" "$callback")")" code)
check "code exchange gives a token" eq "$(exchange "$code3" "$callback" "$verifier")" 200
account_token=$(jget token < exchange.json)
check "the new token signs in" eq "$(code -H "Authorization: Bearer $account_token" "$prod/v1/launcher/status")" 200
check "sign-out" eq "$(code -X POST -H "Authorization: Bearer $account_token" -H 'Content-Type: application/json' -d '{}' "$prod/v1/auth/signout")" 200
check "signed-out token is 401" eq "$(code -H "Authorization: Bearer $account_token" "$prod/v1/launcher/status")" 401
for bad_uri in https://evil.example/callback http://127.0.0.1:5555/other http://localhost:5555/callback http://127.0.0.1:0/callback; do
  check "redirect URI $bad_uri is refused" eq "$(code "$(signin_url "$prod" "$bad_uri")") $(location "$(signin_url "$prod" "$bad_uri")")" "400 "
done

curl -s "$(signin_url "$stag" "$callback")" > page.html
check "without auto-approve the page asks" grep -q 'value="approve"' page.html
request=$(sed -n 's/.*name="request" value="\([^"]*\)".*/\1/p' page.html)
loc=$(curl -s -o /dev/null -w '%{redirect_url}' -d "request=$request&decision=approve" "$stag/launcher/signin/decision")
check "approving redirects with a code" test -n "$(param "$loc" code)"
curl -s "$(signin_url "$stag" "$callback")" > page.html
request=$(sed -n 's/.*name="request" value="\([^"]*\)".*/\1/p' page.html)
loc=$(curl -s -o /dev/null -w '%{redirect_url}' -d "request=$request&decision=deny" "$stag/launcher/signin/decision")
check "denying redirects with an error" eq "$(param "$loc" error)" access_denied

# --- self-update feed ----------------------------------------------------------
curl -s "$prod/launcher/latest.json" > latest.json
check "feed offers the version" eq "$(jget version < latest.json)" 0.2.0
curl -s -f -o artefact.bin "$(jget platforms windows-x86_64 url < latest.json)"
jget platforms windows-x86_64 signature < latest.json | base64 -d > artefact.minisig
openssl pkey -in "$keys/updater-dev.pem" -pubout -out updater.pub.pem 2>/dev/null
"$python" - artefact.minisig "$(cat "$keys/updater-dev.keyid")" <<'EOF'
import base64, sys
lines = open(sys.argv[1]).read().split("\n")
sig = base64.b64decode(lines[1])
assert sig[:2] == b"ED" and sig[2:10].hex() == sys.argv[2], "algorithm or key id"
open("sig.bin", "wb").write(sig[10:])
comment = lines[2].removeprefix("trusted comment: ")
open("global.msg", "wb").write(sig[10:] + comment.encode())
open("global.sig", "wb").write(base64.b64decode(lines[3]))
EOF
openssl dgst -blake2b512 -binary artefact.bin > artefact.hash
verify() { openssl pkeyutl -verify -pubin -inkey updater.pub.pem -rawin -in "$1" -sigfile "$2" > /dev/null; }
check "artefact signature verifies" verify artefact.hash sig.bin
check "trusted comment signature verifies" verify global.msg global.sig
printf 'x' >> artefact.bin
openssl dgst -blake2b512 -binary artefact.bin > artefact.hash
check "a changed artefact does not verify" bash -c '! openssl pkeyutl -verify -pubin -inkey updater.pub.pem -rawin -in artefact.hash -sigfile sig.bin > /dev/null 2>&1'
# The Linux entry is the launcher executable; Debian's minisign must accept it.
curl -s -f -o launcher.bin "$(jget platforms linux-x86_64 url < latest.json)"
jget platforms linux-x86_64 signature < latest.json | base64 -d > launcher.minisig
base64 -d < "$keys/updater-dev.pub" > updater-dev.minisign.pub
check "minisign accepts the launcher executable" minisign -Vq -p updater-dev.minisign.pub -m launcher.bin -x launcher.minisig
chmod +x launcher.bin
check "the launcher executable runs" eq "$(./launcher.bin)" "Thornvale Launcher 0.2.0 (reference server stand-in)"
check "staging has no feed" eq "$(code "$stag/launcher/latest.json")" 404

if ((failures)); then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "all checks passed"
