#!/usr/bin/env bash
# check-layout.sh SOURCE_DIR WORK_DIR
# Installs the macOS layout with stand-in programs into WORK_DIR/root and checks the tree the
# package is built from: every path, its mode, the LaunchAgent and its start script.
set -euo pipefail
src=$1
work=$2
here="$src/tests/platform/macos-layout"
rm -rf "$work"
mkdir -p "$work"
cmake -S "$here" -B "$work/build" -DKESTROVA_SOURCE_DIR="$src" >"$work/configure.log" 2>&1 ||
  { cat "$work/configure.log"; exit 1; }
cmake --build "$work/build" >"$work/build.log" 2>&1 || { cat "$work/build.log"; exit 1; }
DESTDIR="$work/root" cmake --install "$work/build" --component kestrova >"$work/install.log" 2>&1 ||
  { cat "$work/install.log"; exit 1; }

fail=0
root="$work/root"
# Every entry under the root with its type and mode, sorted.
actual=$(cd "$root" && find . -mindepth 1 -printf '%y %m %p\n' | sort -k3)
expected=$(sort -k3 <<'LIST'
d 755 ./Applications
d 755 ./Applications/Kestrova
d 755 ./Applications/Kestrova/client
d 755 ./Applications/Kestrova/client/KestrovaPrint.app
d 755 ./Applications/Kestrova/client/KestrovaPrint.app/Contents
d 755 ./Applications/Kestrova/client/KestrovaPrint.app/Contents/MacOS
f 755 ./Applications/Kestrova/client/KestrovaPrint.app/Contents/MacOS/KestrovaPrint
d 755 ./Applications/Kestrova/service
f 755 ./Applications/Kestrova/service/KestrovaService
f 755 ./Applications/Kestrova/service/kestrova-service-run
f 755 ./Applications/Kestrova/service/kestrova-settings
d 755 ./Library
d 755 ./Library/LaunchAgents
f 644 ./Library/LaunchAgents/com.kestrova.service.plist
d 755 ./Library/Printers
d 755 ./Library/Printers/PPDs
d 755 ./Library/Printers/PPDs/Contents
d 755 ./Library/Printers/PPDs/Contents/Resources
f 644 ./Library/Printers/PPDs/Contents/Resources/Kestrova.ppd
d 755 ./Users
d 755 ./Users/Shared
d 755 ./Users/Shared/Kestrova
d 711 ./Users/Shared/Kestrova/spool
d 755 ./usr
d 755 ./usr/libexec
d 755 ./usr/libexec/cups
d 755 ./usr/libexec/cups/backend
f 700 ./usr/libexec/cups/backend/kestrova
LIST
)
if [ "$actual" != "$expected" ]; then
  echo "FAIL: the installed tree differs (- expected, + installed):"
  diff <(echo "$expected") <(echo "$actual") || true
  fail=1
fi

# The LaunchAgent: a valid property list that starts the start script through /bin/sh.
plist="$root/Library/LaunchAgents/com.kestrova.service.plist"
/usr/bin/python3 - "$plist" <<'PY' || fail=1
import plistlib, sys
with open(sys.argv[1], "rb") as f:
    agent = plistlib.load(f)
want = {
    "Label": "com.kestrova.service",
    "ProgramArguments": ["/bin/sh", "/Applications/Kestrova/service/kestrova-service-run"],
    "LimitLoadToSessionType": "Aqua",
    "RunAtLoad": True,
    "KeepAlive": {"SuccessfulExit": False},
}
for key, value in want.items():
    if agent.get(key) != value:
        print(f"FAIL: plist {key} is {agent.get(key)!r}, expected {value!r}")
        sys.exit(1)
# launchd expands nothing: no "~", no unexpanded @VARIABLE@ and only absolute paths.
text = open(sys.argv[1]).read()
if "~" in text or "@" in text:
    print("FAIL: the plist holds '~' or an unexpanded @VARIABLE@")
    sys.exit(1)
for key in ("StandardOutPath", "StandardErrorPath"):
    if key in agent:
        print(f"FAIL: {key} in the plist; the start script opens the user's log")
        sys.exit(1)
PY

# The start script, run as launchd would (HOME set, no terminal), with a stand-in service that
# writes one line on each stream: both reach ~/Library/Logs/Kestrova/KestrovaService.log, the
# folder is the user's alone, and the stand-in gets no argument.
home="$work/home"
mkdir -p "$home"
stand_in="$work/service-stand-in"
printf '#!/bin/sh\necho "trace line $#"\necho "client error" >&2\n' >"$stand_in"
chmod 755 "$stand_in"
run="$work/kestrova-service-run"
sed "s|/Applications/Kestrova/service/KestrovaService|$stand_in|" \
  "$root/Applications/Kestrova/service/kestrova-service-run" >"$run"
if grep -q '@' "$run"; then echo "FAIL: unexpanded @VARIABLE@ in the start script"; fail=1; fi
env -i HOME="$home" PATH=/usr/bin:/bin /bin/sh "$run" </dev/null >"$work/run.out" 2>&1
log="$home/Library/Logs/Kestrova/KestrovaService.log"
if [ "$(cat "$log" 2>/dev/null)" != "$(printf 'trace line 0\nclient error')" ]; then
  echo "FAIL: the service's log holds:"; cat "$log" 2>/dev/null || echo "(no log)"; fail=1
fi
if [ -s "$work/run.out" ]; then echo "FAIL: output outside the log:"; cat "$work/run.out"; fail=1; fi
if [ "$(stat -c %a "$home/Library/Logs/Kestrova")" != 700 ] || [ "$(stat -c %a "$log")" != 600 ]; then
  echo "FAIL: log folder or file readable by others"; fail=1
fi
# A second start appends.
env -i HOME="$home" PATH=/usr/bin:/bin /bin/sh "$run" </dev/null >/dev/null 2>&1
[ "$(grep -c 'trace line' "$log")" = 2 ] || { echo "FAIL: the second start did not append"; fail=1; }
# A home where the log cannot be made (a file stands there): the service runs all the same.
: >"$work/not-a-folder"
env -i HOME="$work/not-a-folder" PATH=/usr/bin:/bin /bin/sh "$run" </dev/null >"$work/run2.out" 2>&1
grep -q 'trace line 0' "$work/run2.out" || { echo "FAIL: no service without a log folder"; fail=1; }

[ $fail -eq 0 ] && echo "macOS layout: ok"
exit $fail
