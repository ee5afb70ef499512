#!/usr/bin/env bash
# run-with-keyring.sh unlocked|locked|absent PROGRAM [ARGS...]
# Runs PROGRAM on a session bus of its own with the scene its name says:
#   unlocked  GNOME Keyring's Secret Service with an unlocked login keyring
#   locked    the same keyring, locked; its unlock prompt cannot be shown (no display)
#   absent    a session bus without any Secret Service (nothing is started on demand)
set -euo pipefail
scene=$1
shift
here=$(cd "$(dirname "$0")" && pwd)
for tool in dbus-run-session gnome-keyring-daemon dbus-send; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool not installed (scripts/install-deps)"; exit 77; }
done
export KESTROVA_KEYRING=$scene
unset DISPLAY WAYLAND_DISPLAY
# A keyring folder of the run's own, never the person's.
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME=$home XDG_DATA_HOME=$home/.local/share XDG_RUNTIME_DIR=$home/run
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"

case $scene in
  absent)
    exec dbus-run-session --config-file="$here/session-without-services.conf" -- "$@" ;;
  unlocked|locked)
    exec dbus-run-session --config-file="$here/session-without-services.conf" -- bash -c '
      eval "$(printf pw | gnome-keyring-daemon --unlock --components=secrets)"
      export GNOME_KEYRING_CONTROL
      # The daemon answers on the bus once its name is there.
      for _ in $(seq 50); do
        dbus-send --session --print-reply --dest=org.freedesktop.DBus / \
          org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null |
          grep -q "boolean true" && break
        sleep 0.1
      done
      if [ "$KESTROVA_KEYRING" = locked ]; then
        dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets \
          org.freedesktop.Secret.Service.Lock array:objpath:/org/freedesktop/secrets/collection/login >/dev/null
      fi
      status=0
      "$@" || status=$?
      kill "$GNOME_KEYRING_PID" 2>/dev/null || true
      exit $status' run-with-keyring "$@" ;;
  *)
    echo "run-with-keyring.sh: unknown scene $scene" >&2; exit 2 ;;
esac
