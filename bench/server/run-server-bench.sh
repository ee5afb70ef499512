#!/usr/bin/env bash
# Throughput and peak memory of ferulo-dev-server receiving one job in 1,000,000-byte parts.
#
#   bench/server/run-server-bench.sh [path/to/ferulo-dev-server] [job size in bytes]
#
# curl sends every part over one kept-alive connection (one config block per part, chained
# with "next"), exactly as a client would: UploadInitiate, UploadPartial 1..N, UploadFinish.
# Reports the parts' MB/s (10^6 bytes per second, from the first part to the last answer) and
# the server's peak resident memory (VmHWM of /proc/<pid>/status after the upload).
# Everything runs on 127.0.0.1; the job's bytes are removed afterwards.
set -euo pipefail

server_bin=${1:-build/bin/ferulo-dev-server}
job_size=${2:-1000000000}
part_size=1000000

command -v curl >/dev/null || { echo "curl is needed" >&2; exit 1; }
[ -x "$server_bin" ] || { echo "no server at $server_bin" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/ferulo-bench-XXXXXX")
server_pid=
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

"$server_bin" --listen 127.0.0.1:0 --store "$work/store" >"$work/server.log" 2>"$work/server.err" &
server_pid=$!
for _ in $(seq 1 100); do
  grep -q '^ferulo-dev-server listening on ' "$work/server.log" 2>/dev/null && break
  sleep 0.1
done
base=$(sed -n 's/^ferulo-dev-server listening on \(http:[^ ]*\)$/\1/p' "$work/server.log")
[ -n "$base" ] || { echo "server did not start: $(cat "$work/server.err")" >&2; exit 1; }

# Part bytes: random, the same block for every part.
head -c "$part_size" /dev/urandom >"$work/part.bin"
last_size=$(( job_size % part_size ))
parts=$(( job_size / part_size + (last_size > 0 ? 1 : 0) ))
[ "$last_size" -gt 0 ] && head -c "$last_size" "$work/part.bin" >"$work/last.bin"

digest=$(printf '%s' "$job_size" | openssl md5 -binary | base64)
reply=$(curl -s -F file_to_print=/tmp/bench.pdf -F "file_size=$job_size" -F "file_to_secure=$digest" \
  "${base}ferulo/index/UploadInitiate")
id=$(printf '%s' "$reply" | sed -n 's/.*"id":\([0-9]*\).*/\1/p')
secure=$(printf '%s' "$reply" | sed -n 's/.*"secure":"\([0-9a-f]*\)".*/\1/p')
[ -n "$id" ] && [ -n "$secure" ] || { echo "UploadInitiate failed: $reply" >&2; exit 1; }

config="$work/parts.curl"
: >"$config"
for ((k = 1; k <= parts; k++)); do
  file="$work/part.bin"
  [ "$k" -eq "$parts" ] && [ "$last_size" -gt 0 ] && file="$work/last.bin"
  {
    [ "$k" -gt 1 ] && echo 'next'
    echo "url = \"${base}ferulo/index/UploadPartial\""
    echo 'header = "Expect:"'
    echo "form = \"file_id=$id\""
    echo "form = \"file_secure=$secure\""
    echo "form = \"file_part=$k\""
    echo "form = \"file_content=@$file\""
  } >>"$config"
done

start=$(date +%s.%N)
curl -s -K "$config" >"$work/replies"
end=$(date +%s.%N)

finish=$(curl -s -F "file_id=$id" -F "file_secure=$secure" "${base}ferulo/index/UploadFinish")
ok_parts=$(grep -o '{"error":false}' "$work/replies" | wc -l)
hwm_kb=$(awk '/^VmHWM:/ {print $2}' "/proc/$server_pid/status")
stored=$(stat -c %s "$work/store/jobs/$id/data")

awk -v b="$job_size" -v s="$start" -v e="$end" -v p="$parts" -v ok="$ok_parts" -v h="$hwm_kb" \
    -v st="$stored" -v f="$finish" 'BEGIN {
  t = e - s
  printf "job: %d bytes in %d parts of 1000000; parts accepted: %d; bytes stored: %d; finish: %s\n", b, p, ok, st, f
  printf "time: %.2f s   throughput: %.1f MB/s   server peak RSS (VmHWM): %.1f MB\n", t, b / t / 1e6, h / 1024
}'
[ "$ok_parts" -eq "$parts" ] && [ "$stored" -eq "$job_size" ] && [ "$finish" = '{"error":false}' ]
