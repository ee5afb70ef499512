#!/usr/bin/env bash
# Builds the macOS installer package Kestrova-<version>.pkg on a Mac (not yet run on one).
#
#   packaging/macos/build-pkg.sh --key-file SITE-KEY.pem [--build-dir DIR] [--qt-prefix DIR]
#                                [--sign-app "Developer ID Application: ..."]
#                                [--sign-pkg "Developer ID Installer: ..."]
#
# Needs Xcode's command line tools and Homebrew's qt, openssl@3, nlohmann-json, cpp-httplib and
# qtkeychain (see .github/workflows/macos.yml). Steps: configure a build for installation with the
# site's key, build, install into a staging root with the macOS layout (Install.cmake), add the
# Qt frameworks to the app bundle with macdeployqt, optionally sign, then pkgbuild (the files,
# owned by root:wheel, and the pre/postinstall scripts) and productbuild (the product archive).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
build="$top/build-macos"
key=""
qt_prefix=$(brew --prefix qt 2>/dev/null || true)
sign_app=""
sign_pkg=""
while [ $# -gt 0 ]; do
  case $1 in
    --key-file) key=$2; shift 2 ;;
    --build-dir) build=$2; shift 2 ;;
    --qt-prefix) qt_prefix=$2; shift 2 ;;
    --sign-app) sign_app=$2; shift 2 ;;
    --sign-pkg) sign_pkg=$2; shift 2 ;;
    *) echo "build-pkg.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
[ -n "$key" ] || { echo "build-pkg.sh: --key-file SITE-KEY.pem is required" >&2; exit 2; }
[ -n "$qt_prefix" ] || { echo "build-pkg.sh: Qt not found; give --qt-prefix" >&2; exit 2; }

version=$(sed -n 's/^project(Kestrova VERSION \([0-9.]*\).*/\1/p' "$top/CMakeLists.txt")
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_PREFIX_PATH="$qt_prefix;$(brew --prefix openssl@3);$(brew --prefix qtkeychain)" \
  -DKESTROVA_INSTALL_BUILD=ON -DKESTROVA_KEY_FILE="$key" -DKESTROVA_PACKAGE_LAYOUT=macos \
  -DKESTROVA_BUILD_TESTS=OFF -DKESTROVA_BUILD_BENCH=OFF
cmake --build "$build" --target KestrovaService KestrovaPrint kestrova_backend kestrova-settings

root="$build/pkg-root"
rm -rf "$root"
DESTDIR="$root" cmake --install "$build" --component kestrova

app="$root/Applications/Kestrova/client/KestrovaPrint.app"
# The Qt frameworks and plugins into the bundle (WebEngine brings QtWebEngineProcess.app).
"$qt_prefix/bin/macdeployqt" "$app" -always-overwrite

if [ -n "$sign_app" ]; then
  # Hardened runtime, as notarisation requires; signed inside out by --deep's order.
  codesign --force --options runtime --timestamp --deep --sign "$sign_app" "$app"
  for program in "$root/Applications/Kestrova/service/KestrovaService" \
                 "$root/Applications/Kestrova/service/kestrova-settings" \
                 "$root$(cups-config --serverbin)/backend/kestrova"; do
    codesign --force --options runtime --timestamp --sign "$sign_app" "$program"
  done
fi

component="$build/Kestrova-component.pkg"
pkgbuild --root "$root" --scripts "$build/packaging/macos/scripts" --identifier com.kestrova.pkg \
  --version "$version" --install-location / --ownership recommended "$component"
product="$build/Kestrova-$version.pkg"
if [ -n "$sign_pkg" ]; then
  productbuild --package "$component" --sign "$sign_pkg" "$product"
else
  productbuild --package "$component" "$product"
fi
echo "build-pkg.sh: $product"
