#!/bin/bash
# lp to a loaded release page, over http and over https, against a floor measured in the same
# run. A private cupsd (its own folders and socket) has two queues: "Kestrova" on the bench
# build of the backend (bench/lp/CMakeLists.txt), whose service and client share a spool folder
# of the build tree, and "Floor" on a backend that only copies the job and notes the time. Two
# ferulo-dev-servers (one plain, one https with a CA made for this run) release every job after
# the login, so each client ends by itself. Each round prints one job to each (the order of
# http and https alternates); the times are from the start of lp to:
#   floor       the floor backend's copy written
#   http/https  the client's "release page loaded" line
#   up          (per client) its "start" line to the answer of its first UploadInitiate
#   page        (per client) its "upload done" line to its "release page loaded" line
# Everything runs inside a network namespace of its own (the service's fixed port stays ours);
# needs root (cupsd runs backends of mode 0700 as root) and the bench targets built:
#   cmake --build build --target lp_bench
#
#   bench/lp/run-lp-bench.sh [--build-dir build] [--rounds 7] [--size 1000]
set -u
build=build
rounds=7
size=1000
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) build="$2"; shift 2 ;;
    --rounds) rounds="$2"; shift 2 ;;
    --size) size="$2"; shift 2 ;;
    -h|--help) sed -n '2,19p' "$0"; exit 0 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done
[[ "$rounds" =~ ^[1-9][0-9]*$ && "$size" =~ ^[1-9][0-9]*$ ]] || { echo "rounds and size are numbers" >&2; exit 2; }
[ "$(id -u)" -eq 0 ] || { echo "run as root: cupsd runs the backends as root" >&2; exit 2; }
build="$(cd "$build" && pwd)" || exit 2
script="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/$(basename "${BASH_SOURCE[0]}")"

if [ -z "${KESTROVA_LP_BENCH_NETNS:-}" ]; then
  exec env KESTROVA_LP_BENCH_NETNS=1 unshare -n -- "$script" --build-dir "$build" \
    --rounds "$rounds" --size "$size"
fi
ip link set lo up || exit 1
# Qt's host lookup (AI_ADDRCONFIG) wants a non-loopback IPv4 address, as a real desk has.
ip link add bench0 type veth peer name bench1 && ip addr add 192.0.2.1/24 dev bench0 &&
  ip link set bench1 up && ip link set bench0 up || exit 1

bin="$build/bin"
bench_bin="$build/bench/bin"
spool="$build/bench/lp-spool"
for program in "$bin/ferulo-dev-server" "$bin/kestrova-settings" "$bench_bin/kestrova-bench" \
               "$bench_bin/kestrova-bench-service" "$bench_bin/kestrova-bench-print" \
               /usr/sbin/cupsd /usr/bin/lp /usr/sbin/lpadmin openssl; do
  command -v "$program" > /dev/null || { echo "missing $program (cmake --build build --target lp_bench)" >&2; exit 2; }
done

work="$(mktemp -d "${TMPDIR:-/tmp}/kestrova-lp-bench.XXXXXX")"
pids=()
# The running clients: processes whose program is the bench client (same file, compared by the
# shell itself, so that looking starts no process per entry of /proc).
client_pids() {
  local dir
  for dir in /proc/[0-9]*; do
    [ "$dir/exe" -ef "$bench_bin/kestrova-bench-print" ] 2>/dev/null && echo "${dir#/proc/}"
  done
}
# Asked anew on every look (an argument would be expanded once, before the first).
no_clients() { [ -z "$(client_pids)" ]; }
cleanup() {
  local pid
  for pid in $(client_pids); do kill "$pid" 2>/dev/null; done
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
  rm -rf "${spool:?}/$(id -u)" "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
fail() { echo "lp bench: $*" >&2; exit 1; }

# The waits use bash builtins only and look every 10 ms: a poll that started processes (sleep,
# grep) would take the CPU from the job it measures on a desk of two cores.
mkfifo "$work/tick" && exec {tick}<> "$work/tick" || fail "no pause fifo"
pause() { read -r -t 0.01 -u "$tick" _ || true; }

# Waits (at most 120 s, a bound for a hang only) until the command succeeds.
wait_for() {
  local what="$1" deadline=$(( SECONDS + 120 ))
  shift
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || fail "timed out waiting for $what"
    pause
  done
}

# Waits (at most 120 s) for a line of the service's log after line `from` that matches the
# pattern. A line still being written is read in parts and matched once whole.
wait_for_line() { # what, from, pattern
  local what="$1" from="$2" pattern="$3" fd line part="" n=0 deadline=$(( SECONDS + 120 ))
  exec {fd}< "$log"
  while [ "$n" -lt "$from" ] && IFS= read -r -u "$fd" line; do n=$(( n + 1 )); done
  while :; do
    if IFS= read -r -u "$fd" line; then
      line="$part$line"
      part=""
      [[ "$line" =~ $pattern ]] && break
    else
      part+="$line"
      [ "$SECONDS" -lt "$deadline" ] || { exec {fd}<&-; fail "timed out waiting for $what"; }
      pause
    fi
  done
  exec {fd}<&-
}

# Every line a program writes, stamped with the time it was read (microseconds).
stamp() {
  local line
  while IFS= read -r line; do printf '%s %s\n' "${EPOCHREALTIME/./}" "$line"; done
}

# ---- the print servers: plain, and https with a CA of this run ----
mkdir -p "$work/tls"
(
  cd "$work/tls" || exit 1
  umask 077
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key \
    -out ca.pem -days 2 -subj "/CN=Kestrova bench CA" -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" &&
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key \
    -out server.csr -subj "/CN=127.0.0.1" &&
  printf '%s\n' "subjectAltName=IP:127.0.0.1,DNS:localhost" "basicConstraints=CA:FALSE" \
    "extendedKeyUsage=serverAuth" "keyUsage=critical,digitalSignature" > server.ext &&
  openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem \
    -days 2 -sha256 -extfile server.ext
) > "$work/openssl.log" 2>&1 || fail "openssl could not make the certificates"
printf '%s\n' demo > "$work/server-password"
# Started from this shell (not a subshell), so that cleanup ends it.
start_server() { # name, extra arguments...
  local name="$1"
  shift
  "$bin/ferulo-dev-server" --listen 127.0.0.1:0 --store "$work/store-$name" --out "$work/printed-$name" \
    --user demo --password-file "$work/server-password" --auto-release "$@" \
    > "$work/server-$name.log" 2>&1 &
  pids+=($!)
  wait_for "the $name server" grep -qs '^ferulo-dev-server listening on ' "$work/server-$name.log"
}
server_port() {
  sed -n 's/^ferulo-dev-server listening on https\{0,1\}:.*:\([0-9]*\)\/\{0,1\}$/\1/p' "$work/server-$1.log" | head -n1
}
start_server http
start_server https --tls-cert "$work/tls/server.pem" --tls-key "$work/tls/server.key"
http_port="$(server_port http)"
https_port="$(server_port https)"
[ -n "$http_port" ] && [ -n "$https_port" ] || fail "the servers did not say their ports"

# ---- the client's settings: one file per server, put in place before each job ----
export XDG_DATA_HOME="$work/data"
settings="$XDG_DATA_HOME/KestrovaOptions/KestrovaOptions.pref"
make_settings() { # name, ip, port
  printf '%s\n' demo | DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/kestrova-bench \
    "$bin/kestrova-settings" --ip "$2" --puerto "$3" --user demo --password-stdin > /dev/null ||
    fail "kestrova-settings failed"
  cp "$settings" "$work/settings-$1"
}
make_settings http 127.0.0.1 "$http_port"
make_settings https https://127.0.0.1 "$https_port"
CA="$work/tls/ca.pem" awk 'NR == 1 && $0 == "{" { print; printf "  \"ca_file\": \"%s\",\n", ENVIRON["CA"]; next } { print }' \
  "$work/settings-https" > "$work/settings-https.new" && mv "$work/settings-https.new" "$work/settings-https"
grep -qF '"ca_file"' "$work/settings-https" || fail "no ca_file in the https settings"

# ---- a private cupsd with the two queues ----
cups="$work/cups"
mkdir -p "$cups"/{etc,spool,cache,log,run,state,serverbin/backend} "$work/floor"
chmod 0755 "$work" "$cups"
for dir in filter daemon cgi-bin driver monitor notifier; do
  [ -e "/usr/lib/cups/$dir" ] && ln -s "/usr/lib/cups/$dir" "$cups/serverbin/$dir"
done
install -m 0700 "$bench_bin/kestrova-bench" "$cups/serverbin/backend/kestrova-bench"
cat > "$cups/serverbin/backend/floor" <<EOF
#!/bin/bash
# The floor: the job copied where the bench looks, and the time it was done.
[ \$# -ge 6 ] || exit 0
cat "\$6" > "$work/floor/job-\$1"
printf '%s\n' "\${EPOCHREALTIME/./}" > "$work/floor/.stamp-\$1" && mv "$work/floor/.stamp-\$1" "$work/floor/stamp-\$1"
EOF
chmod 0700 "$cups/serverbin/backend/floor"
printf 'Listen %s/run/cups.sock\nLogLevel warn\nJobRetryInterval 1\nBrowsing Off\n<Location />\nOrder allow,deny\nAllow all\n</Location>\n' \
  "$cups" > "$cups/etc/cupsd.conf"
printf 'ServerRoot %s/etc\nRequestRoot %s/spool\nCacheDir %s/cache\nStateDir %s/state\nErrorLog %s/log/error_log\nAccessLog %s/log/access_log\nPageLog %s/log/page_log\nServerBin %s/serverbin\nDataDir /usr/share/cups\n' \
  "$cups" "$cups" "$cups" "$cups" "$cups" "$cups" "$cups" "$cups" > "$cups/etc/cups-files.conf"
/usr/sbin/cupsd -f -c "$cups/etc/cupsd.conf" -s "$cups/etc/cups-files.conf" > "$work/cupsd.log" 2>&1 &
pids+=($!)
export CUPS_SERVER="$cups/run/cups.sock"
unset CUPS_USER
wait_for cupsd sh -c 'lpstat -r 2>/dev/null | grep -q "scheduler is running"'
lpadmin -p Kestrova -E -v kestrova-bench://localhost 2> /dev/null || fail "lpadmin Kestrova failed"
lpadmin -p Floor -E -v floor://localhost 2> /dev/null || fail "lpadmin Floor failed"

# ---- the service, whose clients write their job lines into its log ----
export QT_QPA_PLATFORM=offscreen
export QTWEBENGINE_CHROMIUM_FLAGS="${QTWEBENGINE_CHROMIUM_FLAGS:---no-sandbox --disable-gpu}"
export QT_LOGGING_RULES="kestrova.upload.debug=true"
export QT_FORCE_STDERR_LOGGING=1
log="$work/service.log"
rm -rf "${spool:?}/$(id -u)"
mkdir -p "$spool"
"$bench_bin/kestrova-bench-service" > >(stamp > "$log") 2>&1 &
pids+=($!)
wait_for "the service" grep -qs 'Bienvenido' "$log"

head -c "$size" /dev/urandom | base64 > "$work/job.txt"
lines_after() { tail -n +"$(( $1 + 1 ))" "$log"; }
# The stamp of the first line after line `from` that matches the pattern.
stamp_of() { lines_after "$1" | grep -m1 -E "$2" | cut -d' ' -f1; }
now_us() { echo "${EPOCHREALTIME/./}"; }

floor_job() {
  local before after id
  before=$(now_us)
  id=$(lp -d Floor "$work/job.txt" | sed -n 's/^request id is Floor-\([0-9]*\) .*/\1/p')
  [ -n "$id" ] || fail "lp to Floor failed"
  wait_for "the floor job" test -e "$work/floor/stamp-$id"
  after=$(cat "$work/floor/stamp-$id")
  echo $(( (after - before) / 1000 ))
}

# Prints "<lp to page ms> <start to UploadInitiate answered ms> <upload done to page ms>".
kestrova_job() { # http or https
  local mode="$1" from before page start initiate uploaded
  cp "$work/settings-$mode" "$settings"
  from=$(wc -l < "$log")
  before=$(now_us)
  lp -d Kestrova -t "bench $mode" "$work/job.txt" > /dev/null || fail "lp to Kestrova failed"
  wait_for_line "the $mode release page" "$from" 'release page loaded'
  wait_for_line "the $mode client to end" "$from" 'exit, status'
  wait_for "the $mode client process to go" no_clients
  page=$(stamp_of "$from" 'release page loaded')
  start=$(stamp_of "$from" ': start, ')
  initiate=$(stamp_of "$from" 'POST .*UploadInitiate')
  uploaded=$(stamp_of "$from" ': upload done, ')
  if lines_after "$from" | grep -q 'exit, status [^0]'; then
    lines_after "$from" >&2
    fail "the $mode client failed"
  fi
  [ -n "$page" ] && [ -n "$start" ] && [ -n "$initiate" ] && [ -n "$uploaded" ] ||
    { lines_after "$from" >&2; fail "missing job lines"; }
  echo "$(( (page - before) / 1000 )) $(( (initiate - start) / 1000 )) $(( (page - uploaded) / 1000 ))"
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : int((v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }

# One job of each first, not counted: the first web engine start is the coldest.
floor_job > /dev/null && kestrova_job http > /dev/null && kestrova_job https > /dev/null
cols=(round floor http https http-floor https-floor https-http "up http" "up https" "page http" "page https")
format='%-6s %7s %7s %7s %11s %11s %10s %8s %9s %10s %11s\n'
# shellcheck disable=SC2059
printf "$format" "${cols[@]}"
all=()
for round in $(seq "$rounds"); do
  floor=$(floor_job)
  if [ $(( round % 2 )) -eq 1 ]; then
    read -r http up_http page_http < <(kestrova_job http)
    read -r https up_https page_https < <(kestrova_job https)
  else
    read -r https up_https page_https < <(kestrova_job https)
    read -r http up_http page_http < <(kestrova_job http)
  fi
  [ -n "${http:-}" ] && [ -n "${https:-}" ] || exit 1
  row=("$floor" "$http" "$https" $(( http - floor )) $(( https - floor )) $(( https - http ))
       "$up_http" "$up_https" "$page_http" "$page_https")
  for i in "${!row[@]}"; do all[$i]+="${row[$i]} "; done
  # shellcheck disable=SC2059
  printf "$format" "$round" "${row[@]}"
done
medians=()
for i in "${!all[@]}"; do medians+=("$(tr ' ' '\n' <<<"${all[$i]}" | grep . | median)"); done
# shellcheck disable=SC2059
printf "$format" median "${medians[@]}"
echo "milliseconds; $rounds rounds of interleaved jobs of $(stat -c %s "$work/job.txt") bytes; load average $(cut -d' ' -f1-3 /proc/loadavg)"
