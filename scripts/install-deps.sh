#!/bin/sh
# Installs the Debian 12 packages the shell needs to build, run and test.
# Idempotent: only missing packages are installed.
set -eu

PACKAGES="
build-essential cmake pkg-config git
libgtk-3-dev libwebkit2gtk-4.1-dev libsoup-3.0-dev libx11-dev
libbrotli-dev nlohmann-json3-dev libayatana-appindicator3-dev
libsecret-1-dev libcurl4-openssl-dev libsodium-dev
libgtest-dev libgmock-dev
xvfb xauth dbus dbus-x11 gnome-keyring minisign xdotool imagemagick
openssl glib-networking
clang libclang-rt-14-dev
python3 rpm cpio desktop-file-utils appstream
lintian rpmlint devscripts
"

missing=""
for p in $PACKAGES; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done

if [ -n "$missing" ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  # shellcheck disable=SC2086
  $SUDO apt-get install -y -q --no-install-recommends $missing
fi
