#!/bin/bash
# The client's start-up: the time from starting KestrovaPrint to its exit after one printed job
# (announce, release page, automatic login, parts, release, print) against ferulo-dev-server
# with --auto-release, next to bare_webview doing the same page steps in a plain web view.
# The difference is what the client costs on top of the web view. Rounds alternate between the
# two programs; the first round of each is the coldest.
#
#   bench/startup/run-startup-bench.sh [--build-dir build] [--rounds 5] [--size 1000000]
set -u
build=build
rounds=5
size=1000000
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) build="$2"; shift 2 ;;
    --rounds) rounds="$2"; shift 2 ;;
    --size) size="$2"; shift 2 ;;
    -h|--help) sed -n '2,9p' "$0"; exit 0 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done
build="$(cd "$build" && pwd)" || exit 2
for program in "$build/bin/KestrovaPrint" "$build/bin/ferulo-dev-server" \
               "$build/bin/kestrova-settings" "$build/bench/bin/bare_webview"; do
  [ -x "$program" ] || { echo "missing $program: build it first" >&2; exit 2; }
done

work="$(mktemp -d)"
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

printf '%s\n' demo > "$work/server-password"
"$build/bin/ferulo-dev-server" --listen 127.0.0.1:0 --store "$work/store" --out "$work/printed" \
  --user demo --password-file "$work/server-password" --auto-release \
  > "$work/server.log" 2> "$work/server.err" &
server_pid=$!
for _ in $(seq 100); do
  grep -qs '^ferulo-dev-server listening on ' "$work/server.log" && break
  sleep 0.1
done
server_url="$(sed -n 's/^ferulo-dev-server listening on \(http:[^ ]*\)$/\1/p' "$work/server.log" | head -n1)"
[ -n "$server_url" ] || { echo "ferulo-dev-server did not start" >&2; exit 1; }
server_port="${server_url##*:}"; server_port="${server_port%/}"

export XDG_DATA_HOME="$work/data"
mkdir -p "$XDG_DATA_HOME"
printf '%s\n' demo | "$build/bin/kestrova-settings" --ip 127.0.0.1 --puerto "$server_port" \
  --user demo --password-stdin > /dev/null || exit 1
export QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}"
if [ "$(id -u)" -eq 0 ]; then
  export QTWEBENGINE_CHROMIUM_FLAGS="${QTWEBENGINE_CHROMIUM_FLAGS:---no-sandbox --disable-gpu}"
fi
export QT_LOGGING_RULES="kestrova.job.info=false"

# Milliseconds from start to exit of one run; fails when the job was not printed.
run_ms() {
  local start end status
  start=$(date +%s%N)
  "$@" > "$work/run.log" 2>&1
  status=$?
  end=$(date +%s%N)
  if [ "$status" -ne 0 ]; then
    echo "run failed ($status): $*" >&2
    cat "$work/run.log" >&2
    return 1
  fi
  echo $(( (end - start) / 1000000 ))
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : int((v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }

head -c "$size" /dev/urandom > "$work/job.bin"
client_times=()
bare_times=()
printf '%-6s %12s %12s %10s\n' round "client ms" "bare ms" "diff ms"
for round in $(seq "$rounds"); do
  cp "$work/job.bin" "$work/job-$round.pdf"
  client=$(run_ms "$build/bin/KestrovaPrint" "$work/job-$round.pdf") || exit 1
  bare=$(run_ms "$build/bench/bin/bare_webview" "$server_url" "$work/job-$round.pdf" demo demo) || exit 1
  client_times+=("$client")
  bare_times+=("$bare")
  printf '%-6s %12s %12s %10s\n' "$round" "$client" "$bare" "$((client - bare))"
done
printed=$(find "$work/printed" -type f | wc -l)
client_median=$(printf '%s\n' "${client_times[@]}" | median)
bare_median=$(printf '%s\n' "${bare_times[@]}" | median)
printf '%-6s %12s %12s %10s\n' median "$client_median" "$bare_median" "$((client_median - bare_median))"
echo "jobs printed: $printed of $((2 * rounds)); job size $size bytes; server $server_url"
