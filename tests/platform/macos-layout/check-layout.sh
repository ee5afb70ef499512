#!/usr/bin/env bash
# check-layout.sh SOURCE_DIR WORK_DIR [BACKEND]
# Installs the macOS layout with stand-in programs into WORK_DIR/root and checks the tree the
# package is built from: every path, its mode, the LaunchAgent and its start script; that the
# package recipe deploys the libraries of every program it installs, signs inside out with
# valid entitlements and keeps the bundle in place; and the package scripts' spool path.
# BACKEND: this build's backend, whose libraries show that it needs none of the package's.
set -euo pipefail
src=$1
work=$2
backend=${3:-}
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
f 755 ./Applications/Kestrova/client/KestrovaPrint.app/Contents/MacOS/KestrovaService
f 755 ./Applications/Kestrova/client/KestrovaPrint.app/Contents/MacOS/kestrova-settings
d 755 ./Applications/Kestrova/client/KestrovaPrint.app/Contents/Resources
f 755 ./Applications/Kestrova/client/KestrovaPrint.app/Contents/Resources/kestrova-service-run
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
    "ProgramArguments": ["/bin/sh", "/Applications/Kestrova/client/KestrovaPrint.app/Contents/Resources/kestrova-service-run"],
    "LimitLoadToSessionType": "Aqua",
    "RunAtLoad": True,
    "KeepAlive": {"SuccessfulExit": False},
    # Not Background: the clients the service starts would inherit its throttling.
    "ProcessType": "Interactive",
    "AssociatedBundleIdentifiers": ["com.kestrova.print"],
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
bundle=/Applications/Kestrova/client/KestrovaPrint.app
# The start script runs the service inside the bundle.
grep -q "exec \"$bundle/Contents/MacOS/KestrovaService\"" "$root$bundle/Contents/Resources/kestrova-service-run" ||
  { echo "FAIL: the start script does not run $bundle/Contents/MacOS/KestrovaService"; fail=1; }
sed "s|$bundle/Contents/MacOS/KestrovaService|$stand_in|" \
  "$root$bundle/Contents/Resources/kestrova-service-run" >"$run"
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

# Every program the package installs finds its libraries inside the package: each one in the
# bundle's Contents/MacOS is the bundle's own program or named to macdeployqt with -executable=;
# outside the bundle there is only the backend, which links system libraries only.
recipe="$src/packaging/macos/build-pkg.sh"
deployed=$(sed -n 's|.*-executable="\$app/Contents/MacOS/\([^"]*\)".*|\1|p' "$recipe" | sort)
in_bundle=$(cd "$root$bundle/Contents/MacOS" && ls | grep -vx KestrovaPrint | sort)
if [ "$deployed" != "$in_bundle" ]; then
  echo "FAIL: programs in the bundle: $(echo $in_bundle); given to macdeployqt: $(echo $deployed)"; fail=1
fi
outside=$(cd "$root" && find . -type f -perm -u+x ! -path "./${bundle#/}/*" | sort)
if [ "$outside" != "./usr/libexec/cups/backend/kestrova" ]; then
  echo "FAIL: programs outside the bundle: $outside"; fail=1
fi
if [ -n "$backend" ]; then
  needed=$(readelf -d "$backend" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
  if echo "$needed" | grep -Evq '^(libc|libm|libstdc\+\+|libgcc_s|ld-linux.*|libnss_wrapper)\.so'; then
    echo "FAIL: the backend needs libraries the system does not have:"; echo "$needed"; fail=1
  fi
fi

# The signing recipe: inside out, each item on its own, the helper and the client with their
# entitlements; no --deep anywhere.
if grep -n -- '--deep' "$recipe" | grep -v '^ *[0-9]*: *#'; then
  echo "FAIL: the recipe signs with --deep"; fail=1
fi
order=$(grep -n -e 'QtWebEngineProcess.entitlements" "$helper"' -e 'do sign "$library"' \
  -e 'do sign "$framework"' -e 'Contents/MacOS/KestrovaService"$' -e 'KestrovaPrint.entitlements" "$app"' \
  "$recipe" | cut -d: -f1 | tr '\n' ' ')
if [ "$(echo $order | wc -w)" != 5 ] || [ "$(echo $order | tr ' ' '\n' | sort -n | tr '\n' ' ')" != "$order" ]; then
  echo "FAIL: the recipe does not sign helper, libraries, frameworks, programs, bundle in that order ($order)"; fail=1
fi
grep -q -- '--component-plist "$build/packaging/macos/component.plist"' "$recipe" ||
  { echo "FAIL: pkgbuild is not given the component plist"; fail=1; }

# The entitlements and the component plist are valid property lists that say what they must.
/usr/bin/python3 - "$src/packaging/macos/signing" "$work/build/macos/component.plist" "$root" <<'PY' || fail=1
import os, plistlib, sys
signing, component, root = sys.argv[1:]
def load(path):
    with open(path, "rb") as f:
        return plistlib.load(f)
want = {
    "QtWebEngineProcess.entitlements": {"com.apple.security.cs.allow-jit": True,
        "com.apple.security.cs.allow-unsigned-executable-memory": True,
        "com.apple.security.cs.disable-executable-page-protection": True},
    "KestrovaPrint.entitlements": {"com.apple.security.cs.allow-jit": True},
}
for name, entries in want.items():
    if load(os.path.join(signing, name)) != entries:
        print(f"FAIL: {name} holds {load(os.path.join(signing, name))!r}")
        sys.exit(1)
bundles = load(component)
if len(bundles) != 1 or bundles[0].get("BundleIsRelocatable") is not False:
    print(f"FAIL: the component plist does not keep the bundle in place: {bundles!r}")
    sys.exit(1)
path = bundles[0].get("RootRelativeBundlePath", "")
if not os.path.isdir(os.path.join(root, path)) or not path.endswith(".app"):
    print(f"FAIL: the component plist names {path!r}, not the bundle in the package")
    sys.exit(1)
PY

# The package scripts' spool path: below a root-owned sticky folder (as /Users/Shared) every
# folder is the package's; one that another user made first, or a link, is moved aside.
shared="$work/paths/Shared"
mkdir -p "$shared"
chmod 1777 "$shared"
spool="$shared/Kestrova/spool"
folders=$(spool="$spool" sh -c ". '$src/packaging/macos/scripts/spool-path.sh'; spool_path_folders")
if [ "$folders" != "$(printf '%s\n%s' "$shared/Kestrova" "$spool")" ]; then
  echo "FAIL: the spool path's folders of the package are:"; echo "$folders"; fail=1
fi
if [ "$(id -u)" = 0 ]; then
  mkdir -p "$shared/Kestrova/spool"
  chown -R 54321:54321 "$shared/Kestrova"
  spool="$spool" sh -c ". '$src/packaging/macos/scripts/spool-path.sh'; secure_spool_path" >"$work/secure.out"
  if [ -e "$shared/Kestrova" ] || [ "$(ls "$shared" | grep -c '^Kestrova.moved-by-kestrova-')" != 1 ]; then
    echo "FAIL: another user's folder on the spool path was not moved aside:"; ls -la "$shared"; fail=1
  fi
  ln -s /tmp "$shared/Kestrova"
  spool="$spool" sh -c ". '$src/packaging/macos/scripts/spool-path.sh'; secure_spool_path" >>"$work/secure.out"
  if [ -L "$shared/Kestrova" ]; then echo "FAIL: a link on the spool path was left"; fail=1; fi
  mkdir -p "$spool"
  spool="$spool" sh -c ". '$src/packaging/macos/scripts/spool-path.sh'; secure_spool_path" >>"$work/secure.out"
  [ -d "$spool" ] || { echo "FAIL: root's own folders were moved"; fail=1; }
fi

[ $fail -eq 0 ] && echo "macOS layout: ok"
exit $fail
