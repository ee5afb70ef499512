#!/bin/bash
# Stands in for macOS's `open` in tests: open [-n] -a APP.app [--args ARG...]
# Like Launch Services it starts the application only when no instance of it runs, unless -n
# is given, and hands the --args only to an instance it starts. Otherwise it leaves the running
# instance alone (the real one brings it to the front) and still exits 0. The instances it
# started are remembered in $KESTROVA_OPEN_STATE (a folder; default $TMPDIR or /tmp).
set -u
new=0
app=""
while [ $# -gt 0 ]; do
  case $1 in
    -n) new=1; shift ;;
    -a) [ $# -ge 2 ] || { echo "open: -a needs an application" >&2; exit 1; }
        app=$2; shift 2 ;;
    --args) shift; break ;;
    *) echo "open: option not imitated: $1" >&2; exit 1 ;;
  esac
done
[ -n "$app" ] || { echo "open: no application" >&2; exit 1; }
app=${app%/}
program="$app/Contents/MacOS/$(basename "$app" .app)"
[ -x "$program" ] || { echo "Unable to find application named '$app'" >&2; exit 1; }
state=${KESTROVA_OPEN_STATE:-${TMPDIR:-/tmp}}
instances="$state/open-instances-$(printf %s "$app" | cksum | cut -d' ' -f1)"
if [ $new -eq 0 ] && [ -f "$instances" ]; then
  while read -r pid; do
    kill -0 "$pid" 2>/dev/null && exit 0
  done <"$instances"
fi
# Not the caller's child, and its output goes elsewhere, as with Launch Services.
setsid "$program" "$@" </dev/null >/dev/null 2>&1 &
echo $! >>"$instances"
exit 0
