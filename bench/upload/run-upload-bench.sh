#!/usr/bin/env bash
# Upload benchmark: the client's upload operations against curl, on one ferulo-dev-server.
#
#   bench/upload/run-upload-bench.sh [--build-dir DIR] [--sizes "256 1024"] [--rounds N] [--tls]
#                                    [--keep]
#
# For each size (MB of 1,000,000 bytes; default 256) it generates a file of random bytes,
# uploads it with upload_bench (UploadInitiate, the parts, UploadFinish), then sends the same
# parts to the same server with one curl process chaining the requests with --next; it does
# both N times (default 3), alternating, and prints both throughputs (best and median), their
# ratio, the client's RSS (idle and peak) and the longest stall of its event loop. Both read
# the file from the page cache there. Then the client uploads it once more with the file
# dropped from the page cache first (posix_fadvise DONTNEED): the longest stall with a cold
# file, its throughput, and the share of the file still cached at its start.
# With --tls the server speaks https with a certificate from a CA made for the run (openssl),
# the client trusts it through its "ca_file" setting and curl through --cacert. Both report the
# CPU they spend per GB sent (user + system seconds: the client's whole process from
# getrusage, curl's from the shell's child times).
# Use a Release build (-DCMAKE_BUILD_TYPE=Release) for figures worth comparing.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build="$here/../../build"
sizes="256"
rounds=3
keep=0
tls=0
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) build="$2"; shift 2 ;;
    --sizes) sizes="$2"; shift 2 ;;
    --rounds) rounds="$2"; shift 2 ;;
    --keep) keep=1; shift ;;
    --tls) tls=1; shift ;;
    -h|--help) sed -n '2,19p' "$0"; exit 0 ;;
    *) echo "run-upload-bench: unknown option $1" >&2; exit 2 ;;
  esac
done
build=$(cd "$build" && pwd)
bench="$build/bench/bin/upload_bench"
server_bin="$build/bin/ferulo-dev-server"
for f in "$bench" "$server_bin"; do
  [ -x "$f" ] || { echo "run-upload-bench: $f is missing; build upload_bench and ferulo-dev-server" >&2; exit 2; }
done
command -v curl >/dev/null || { echo "run-upload-bench: curl is needed" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/upload-bench.XXXXXX")
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  if [ "$keep" = 1 ]; then echo "kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

server_args=(--listen 127.0.0.1:0 --store "$work/store")
bench_tls=()
curl_tls=()
if [ "$tls" = 1 ]; then
  mkdir -p "$work/tls"
  (
    cd "$work/tls"
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key \
      -out ca.pem -days 2 -subj "/CN=Kestrova bench CA" \
      -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"
    openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key \
      -out server.csr -subj "/CN=127.0.0.1"
    printf '%s\n' "subjectAltName=IP:127.0.0.1,DNS:localhost" "basicConstraints=CA:FALSE" \
      "extendedKeyUsage=serverAuth" > server.ext
    openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem \
      -days 2 -sha256 -extfile server.ext
  ) >"$work/openssl.log" 2>&1 || { cat "$work/openssl.log" >&2; exit 1; }
  server_args+=(--tls-cert "$work/tls/server.pem" --tls-key "$work/tls/server.key")
  bench_tls=(--ca-file "$work/tls/ca.pem")
  curl_tls=(--cacert "$work/tls/ca.pem")
fi
# User + system seconds of the shell's finished children, from the output of `times` (which
# must run in this shell itself, not in a subshell) saved in file $1.
children_cpu() {
  tail -1 "$1" | awk '{ split($1, u, "m"); split($2, s, "m"); sub("s", "", u[2]); sub("s", "", s[2]); print u[1] * 60 + u[2] + s[1] * 60 + s[2] }'
}

"$server_bin" "${server_args[@]}" >"$work/server.log" 2>"$work/server.err" &
server_pid=$!
base=""
for _ in $(seq 1 300); do
  base=$(sed -n 's/^ferulo-dev-server listening on \(https\{0,1\}:.*\)$/\1/p' "$work/server.log")
  [ -n "$base" ] && break
  kill -0 "$server_pid" 2>/dev/null || { cat "$work/server.err" >&2; exit 1; }
  sleep 0.1
done
[ -n "$base" ] || { echo "run-upload-bench: the server did not start" >&2; exit 1; }
echo "server: $base (pid $server_pid)$([ "$tls" = 1 ] && echo ", TLS")"

value() { sed -n "s/^$1=//p" "$2"; }

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
best() { sort -n | tail -1; }

summary=()
for mb in $sizes; do
  file="$work/job-${mb}MB.bin"
  head -c "$((mb * 1000000))" /dev/urandom >"$file"
  size=$(stat -c %s "$file")
  mkdir -p "$work/parts-$mb"
  split -b 1000000 -d -a 6 "$file" "$work/parts-$mb/p"
  nparts=$(ls "$work/parts-$mb" | wc -l)
  digest=$(printf %s "$size" | openssl md5 -binary | base64)
  : >"$work/client-$mb.all"
  : >"$work/curl-$mb.all"

  for round in $(seq 1 "$rounds"); do
    # The client: UploadInitiate, every part, UploadFinish.
    "$bench" --server "$base" "${bench_tls[@]}" --file "$file" >"$work/client-$mb-$round.txt"
    [ "$(value result "$work/client-$mb-$round.txt")" = ok ] || { cat "$work/client-$mb-$round.txt"; exit 1; }
    cat "$work/client-$mb-$round.txt" >>"$work/client-$mb.all"

    # curl: a job of its own, then the same parts chained on one connection with --next.
    reply=$(curl -s "${curl_tls[@]}" -F "file_to_print=$file" -F "file_size=$size" -F "file_to_secure=$digest" \
      "${base}ferulo/index/UploadInitiate")
    id=$(printf %s "$reply" | sed -n 's/.*"id": *"\{0,1\}\([0-9]\+\).*/\1/p')
    secure=$(printf %s "$reply" | sed -n 's/.*"secure": *"\([^"]*\)".*/\1/p')
    [ -n "$id" ] && [ -n "$secure" ] || { echo "run-upload-bench: curl UploadInitiate: $reply" >&2; exit 1; }
    config="$work/curl-$mb.cfg"
    : >"$config"
    k=0
    for part in "$work/parts-$mb"/p*; do
      k=$((k + 1))
      [ "$k" -gt 1 ] && echo "next" >>"$config"
      printf 'url = "%sferulo/index/UploadPartial"\nsilent\noutput = "/dev/null"\nform = "file_id=%s"\nform = "file_secure=%s"\nform = "file_part=%s"\nform = "file_content=<%s"\n' \
        "$base" "$id" "$secure" "$k" "$part" >>"$config"
      [ "$tls" = 1 ] && printf 'cacert = "%s"\n' "$work/tls/ca.pem" >>"$config"
    done
    times >"$work/times-before"
    start=$(date +%s%N)
    curl -K "$config"
    end=$(date +%s%N)
    times >"$work/times-after"
    cpu_before=$(children_cpu "$work/times-before")
    cpu_after=$(children_cpu "$work/times-after")
    ok=$(grep -c "^UploadPartial job=$id .* ok$" "$work/server.log" || true)
    [ "$ok" = "$nparts" ] || { echo "run-upload-bench: curl: $ok of $nparts parts accepted" >&2; exit 1; }
    awk -v b="$size" -v ns="$((end - start))" 'BEGIN { printf "curl_mb_per_s=%.1f\n", b / 1e6 / (ns / 1e9) }' >>"$work/curl-$mb.all"
    awk -v b="$size" -v c0="$cpu_before" -v c1="$cpu_after" 'BEGIN { printf "curl_cpu_seconds_per_gb=%.2f\n", (c1 - c0) / (b / 1e9) }' >>"$work/curl-$mb.all"
    curl -s "${curl_tls[@]}" -o /dev/null -F "file_id=$id" -F "file_secure=$secure" "${base}ferulo/index/UploadFinish"
    # Keep the disk use of many rounds down.
    rm -rf "$work/store/jobs/$id" "$work/store/jobs/$(value job_id "$work/client-$mb-$round.txt")"
    printf '  %s MB round %s: client %s MB/s (%s CPU s/GB), curl %s MB/s (%s CPU s/GB)\n' "$mb" "$round" \
      "$(value upload_mb_per_s "$work/client-$mb-$round.txt")" "$(value cpu_seconds_per_gb "$work/client-$mb-$round.txt")" \
      "$(value curl_mb_per_s "$work/curl-$mb.all" | tail -1)" "$(value curl_cpu_seconds_per_gb "$work/curl-$mb.all" | tail -1)"
  done
  # The same file once more, cold: read from the disk while it is sent.
  "$bench" --server "$base" "${bench_tls[@]}" --file "$file" --cold >"$work/cold-$mb.txt"
  [ "$(value result "$work/cold-$mb.txt")" = ok ] || { cat "$work/cold-$mb.txt"; exit 1; }
  rm -rf "$work/store/jobs/$(value job_id "$work/cold-$mb.txt")"
  rm -rf "$work/parts-$mb" "$file"

  c_best=$(value upload_mb_per_s "$work/client-$mb.all" | best)
  c_med=$(value upload_mb_per_s "$work/client-$mb.all" | median)
  r_best=$(value curl_mb_per_s "$work/curl-$mb.all" | best)
  r_med=$(value curl_mb_per_s "$work/curl-$mb.all" | median)
  c_cpu=$(value cpu_seconds_per_gb "$work/client-$mb.all" | median)
  r_cpu=$(value curl_cpu_seconds_per_gb "$work/curl-$mb.all" | median)
  idle=$(value rss_idle_kib "$work/client-$mb.all" | median)
  peak=$(value rss_peak_kib "$work/client-$mb.all" | best)
  stall=$(value longest_stall_ms "$work/client-$mb.all" | best)
  stall_med=$(value longest_stall_ms "$work/client-$mb.all" | median)
  cold_stall=$(value longest_stall_ms "$work/cold-$mb.txt")
  cold_rate=$(value upload_mb_per_s "$work/cold-$mb.txt")
  cold_dropped=$(value cache_dropped "$work/cold-$mb.txt")
  cached=$(value cached_at_start_pct "$work/cold-$mb.txt")
  summary+=("$(awk -v mb="$mb" -v cb="$c_best" -v cm="$c_med" -v rb="$r_best" -v rm="$r_med" \
    -v idle="$idle" -v peak="$peak" -v st="$stall" -v sm="$stall_med" -v n="$rounds" -v ca="$cached" -v cs="$cold_stall" -v cr="$cold_rate" -v cd="$cold_dropped" -v ccpu="$c_cpu" -v rcpu="$r_cpu" 'BEGIN {
      printf "%5d MB, %d rounds: client best %6.1f MB/s (median %6.1f); curl best %6.1f MB/s (median %6.1f); ratio best %.2f (median %.2f)\n", mb, n, cb, cm, rb, rm, cb / rb, cm / rm
      printf "          CPU (user + system) per GB sent, median: client %.2f s, curl %.2f s\n", ccpu, rcpu
      printf "          client RSS idle %.1f MB, peak %.1f MB (+%.1f MB); longest event-loop stall %.2f ms (median of rounds %.2f ms)\n", idle / 1024, peak / 1024, (peak - idle) / 1024, st, sm
      printf "          cold file (dropped from the page cache: %s, %.1f%% cached at start): client %.1f MB/s, longest event-loop stall %.2f ms", cd, ca, cr, cs }')")
done

echo
printf '%s\n' "${summary[@]}"
