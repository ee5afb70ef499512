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
# libraries of every program in the app bundle with macdeployqt, optionally sign inside out
# with the entitlements in signing/, then pkgbuild (the files, owned by root:wheel, the
# component plist and the pre/postinstall scripts) and productbuild (the product archive).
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

client_path=$(sed -n 's/^KESTROVA_CLIENT_PATH:[A-Z]*=//p' "$build/CMakeCache.txt")
bundle_id=$(sed -n 's/^KESTROVA_BUNDLE_IDENTIFIER:[A-Z]*=//p' "$build/CMakeCache.txt")
app="$root$client_path"
# The Qt frameworks and plugins, QtKeychain and OpenSSL into the bundle (WebEngine brings
# QtWebEngineProcess.app), for the client and for every other program in Contents/MacOS: each
# one named here, or it would look for its libraries where the build machine had them.
"$qt_prefix/bin/macdeployqt" "$app" -always-overwrite \
  -executable="$app/Contents/MacOS/KestrovaService" \
  -executable="$app/Contents/MacOS/kestrova-settings"

if [ -n "$sign_app" ]; then
  # Inside out, each item on its own (no --deep, which would sign the web engine's helper
  # without its entitlements): the helper app, the libraries and plugins, the frameworks, the
  # programs, then the bundle. Hardened runtime and a timestamp, as notarisation requires.
  team=$(printf '%s' "$sign_app" | sed -n 's/.*(\([A-Z0-9]*\))$/\1/p')
  [ -n "$team" ] || { echo "build-pkg.sh: --sign-app must end in (TEAMID)" >&2; exit 2; }
  # One designated requirement for the three programs: a Keychain item that one of them saved
  # trusts the others too, so neither asks the user (see the README's Keychain note).
  requirement="designated => anchor apple generic and certificate leaf[subject.OU] = \"$team\" and (identifier \"$bundle_id\" or identifier \"$bundle_id.service\" or identifier \"$bundle_id.settings\")"
  sign() { codesign --force --options runtime --timestamp --sign "$sign_app" "$@"; }
  entitlements="$here/signing"
  frameworks="$app/Contents/Frameworks"
  helper=$(find "$frameworks/QtWebEngineCore.framework" -name QtWebEngineProcess.app -type d | head -n 1)
  [ -n "$helper" ] || { echo "build-pkg.sh: QtWebEngineProcess.app not found in the bundle" >&2; exit 1; }
  sign --entitlements "$entitlements/QtWebEngineProcess.entitlements" "$helper"
  find "$frameworks" "$app/Contents/PlugIns" -type f -name '*.dylib' -print0 |
    while IFS= read -r -d '' library; do sign "$library"; done
  for framework in "$frameworks"/*.framework; do sign "$framework"; done
  sign --identifier "$bundle_id.service" --requirements "=$requirement" "$app/Contents/MacOS/KestrovaService"
  sign --identifier "$bundle_id.settings" --requirements "=$requirement" "$app/Contents/MacOS/kestrova-settings"
  sign --identifier "$bundle_id" --requirements "=$requirement" \
    --entitlements "$entitlements/KestrovaPrint.entitlements" "$app"
  codesign --verify --strict --verbose=2 "$app"
  # The backend runs as root under cupsd, outside the bundle; it links system libraries only.
  sign "$root$(cups-config --serverbin)/backend/kestrova"
fi

component="$build/Kestrova-component.pkg"
# The component plist keeps the bundle where the service and the LaunchAgent expect it.
pkgbuild --root "$root" --component-plist "$build/packaging/macos/component.plist" \
  --scripts "$build/packaging/macos/scripts" --identifier com.kestrova.pkg \
  --version "$version" --install-location / --ownership recommended "$component"
product="$build/Kestrova-$version.pkg"
if [ -n "$sign_pkg" ]; then
  productbuild --package "$component" --sign "$sign_pkg" "$product"
else
  productbuild --package "$component" "$product"
fi
echo "build-pkg.sh: $product"
