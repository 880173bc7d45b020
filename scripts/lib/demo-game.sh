# Shared by scripts/demo and scripts/demo-window: two builds of a stand-in
# game and the reference server that offers them. Sourced, not run.

# Deterministic incompressible bytes: noise <bytes> <seed>.
noise() {
  head -c "$1" /dev/zero |
    openssl enc -aes-128-ctr -nosalt -K "$(printf '%032x' "$2")" -iv 00000000000000000000000000000000
}
# Overwrites <bytes> at <offset> of a file with fresh noise: overwrite <file> <offset> <bytes> <seed>.
overwrite() {
  noise "$3" "$4" | dd of="$1" bs=1M seek="$2" oflag=seek_bytes conv=notrunc status=none
}

# make_demo_builds <server program> [scale]: in the current folder, the game
# sources src-1 and src-2 and the server's store with builds 1.0.0 and 1.0.1
# (about 300 MB; every size divided by <scale>, default 1). The game is a
# script that prints where it runs and, when THORNVALE_DEMO_LOG names a file,
# appends the same line there.
make_demo_builds() {
  local server=$1 scale=${2:-1}
  local paks=src-1/Thornvale/Content/Paks
  mkdir -p "$paks" src-1/Thornvale/Binaries/Win64 src-1/Thornvale/Content/Movies \
    src-1/Engine/Extras/Redist/en-us src-1/Thornvale/Config
  noise $((160000000 / scale)) 1 > "$paks/pakchunk0-Windows.pak"
  noise $((90000000 / scale)) 2 > "$paks/pakchunk1-Windows.pak"
  noise $((30000000 / scale)) 3 > src-1/Thornvale/Content/Movies/Intro.bk2
  noise $((12000000 / scale)) 4 > src-1/Thornvale/Content/Movies/Credits.bk2
  cat > src-1/Thornvale/Binaries/Win64/Thornvale.exe <<'GAME'
#!/bin/sh
line="Thornvale 1.0.0 running on $THORNVALE_API ($THORNVALE_CHANNEL)"
echo "$line"
if [ -n "$THORNVALE_DEMO_LOG" ]; then echo "$line" >> "$THORNVALE_DEMO_LOG"; fi
GAME
  printf '#!/bin/sh\nexit 0\n' > src-1/Engine/Extras/Redist/en-us/UEPrereqSetup_x64.exe
  printf '[Display]\nQuality=High\n' > src-1/Thornvale/Config/DefaultGame.ini
  "$server" make-build --src src-1 --store store --build 1.0.0 > build-1.0.0.json

  cp -r src-1 src-2
  paks=src-2/Thornvale/Content/Paks
  overwrite "$paks/pakchunk0-Windows.pak" $((20000000 / scale)) 65536 11
  overwrite "$paks/pakchunk0-Windows.pak" $((95000000 / scale)) 65536 12
  overwrite "$paks/pakchunk1-Windows.pak" $((60000000 / scale)) $((4000000 / scale)) 13
  rm src-2/Thornvale/Content/Movies/Credits.bk2
  # A renamed movie with bytes inserted in its middle: no earlier copy of it
  # to patch from, so all but the chunks around the insertion are reused from
  # the installed build.
  local movies=src-2/Thornvale/Content/Movies half=$((15000000 / scale))
  { head -c "$half" "$movies/Intro.bk2"; noise $((100000 / scale)) 15; tail -c +$((half + 1)) "$movies/Intro.bk2"; } \
    > "$movies/Intro-1080p.bk2"
  rm "$movies/Intro.bk2"
  noise $((25000000 / scale)) 14 > "$paks/pakchunk2-Windows.pak"
  sed -i 's/1\.0\.0/1.0.1/' src-2/Thornvale/Binaries/Win64/Thornvale.exe
  printf '[Display]\nQuality=Epic\n' > src-2/Thornvale/Config/DefaultGame.ini
  "$server" make-build --src src-2 --store store --build 1.0.1 --from 1.0.0 > build-1.0.1.json
}

# Fails when something answers on the dev build's ports, which would answer
# in place of the reference server.
check_demo_ports() {
  local port
  for port in 17100 17200; do
    if curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$port/"; then
      echo "port $port is already in use; stop whatever serves it and run again" >&2
      return 1
    fi
  done
}

# start_demo_server <server program> [free]: the reference server on the dev
# build's ports 17100 (production) and 17200 (staging) over ./store, with one
# account whose token is "demo-account-token" and sign-ins approved at once;
# the release channel offers 1.0.0. Sets server_pid; the log is server.log.
# With "free" it serves on ports the system picks and exports them in
# THORNVALE_TEST_SERVER_PRODUCTION and _STAGING, which builds with tests
# take in place of the built-in addresses.
start_demo_server() {
  local server=$1 ports=()
  [[ ${2:-} == free ]] && ports=(--production-port 0 --staging-port 0)
  cat > server.json <<'JSON'
{
  "store": "store",
  "accounts": [
    {"id": "acc-demo", "email": "player@example.com", "displayName": "Demo Player", "verified": true,
     "token": "demo-account-token"}
  ],
  "signin": {"autoApprove": true},
  "environments": {
    "production": {
      "channels": [{"channel": "release", "build": "1.0.0", "notes": "First release"}],
      "news": [
        {"id": "n2", "slug": "reeds", "title": "Something glows in the reeds",
         "summary": "Build 1.0.1 opens the marsh and brings an epic quality setting.", "publish_at": 1765800000000},
        {"id": "n1", "slug": "welcome", "title": "Welcome to the valley",
         "summary": "The first release is out: study the wild, earn its trust.", "publish_at": 1765000000000}
      ]
    },
    "staging": {"channels": [{"channel": "release", "build": "1.0.0"}]}
  }
}
JSON
  rm -f ports.json
  "$server" serve --config server.json "${ports[@]}" --port-file ports.json > server.log 2>&1 &
  server_pid=$!
  local _
  for _ in $(seq 200); do
    if [[ -s ports.json ]]; then
      if ((${#ports[@]})); then
        export THORNVALE_TEST_SERVER_PRODUCTION THORNVALE_TEST_SERVER_STAGING
        THORNVALE_TEST_SERVER_PRODUCTION=http://127.0.0.1:$(python3 -c 'import json; print(json.load(open("ports.json"))["production"])')
        THORNVALE_TEST_SERVER_STAGING=http://127.0.0.1:$(python3 -c 'import json; print(json.load(open("ports.json"))["staging"])')
      fi
      return 0
    fi
    kill -0 "$server_pid" 2>/dev/null || { cat server.log >&2; return 1; }
    sleep 0.05
  done
  echo "the reference server did not start" >&2
  cat server.log >&2
  return 1
}

# offer_build <build> <notes>: the release channel of production moves to <build>.
offer_build() {
  curl -s -o /dev/null -X POST -H 'Content-Type: application/json' \
    -d "{\"channel\": \"release\", \"build\": \"$1\", \"notes\": \"$2\"}" \
    "${THORNVALE_TEST_SERVER_PRODUCTION:-http://127.0.0.1:17100}/_control/channels"
}
