#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the program need, and Node.js with npm.
# Idempotent: when everything is there it only checks and returns. Installing needs root: run as
# another user, it uses sudo.
set -euo pipefail
cd "$(dirname "$0")/.."
export DEBIAN_FRONTEND=noninteractive

PACKAGES=(
  # toolchain
  cmake ninja-build g++ pkg-config clang libclang-rt-14-dev clang-format git ca-certificates
  # libraries
  libboost-dev libboost-system-dev libssl-dev nlohmann-json3-dev libspdlog-dev libfmt-dev
  libcurl4-openssl-dev libbrotli-dev brotli libpng-dev libsodium-dev libpulse-dev libx11-dev libxtst-dev libxfixes-dev libxdamage-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libsecret-1-dev
  libdbusmenu-glib-dev
  libgtest-dev libgmock-dev libbenchmark-dev libsoxr-dev
  # test desktop: X server, bus, sound, keyring, tray host, browser, tools
  xvfb x11-utils xdotool xclip imagemagick espeak-ng sox pulseaudio pulseaudio-utils dbus
  gnome-keyring libsecret-tools trayer chromium openssl procps x11-xserver-utils
  # the local stand-in service: offline English recognition
  libpocketsphinx-dev pocketsphinx-en-us
  # update tests: an independent signer; formatting
  minisign clang-format
  # start-at-login tests: GIO's launcher ("gio launch")
  libglib2.0-bin
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# Node.js with npm: the machine's own when it has one (it may not come from Debian), else Debian's.
if ! command -v npm >/dev/null 2>&1; then missing+=(nodejs npm); fi
if [ ${#missing[@]} -gt 0 ]; then
  # apt-get needs root: another user's run goes through sudo, and stops where there is none.
  as_root=()
  how=""
  if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null 2>&1; then
      echo "setup: ${#missing[@]} packages are missing: ${missing[*]}" >&2
      echo "setup: installing them needs root and there is no sudo here: run bash scripts/setup.sh as root" >&2
      exit 1
    fi
    as_root=(sudo DEBIAN_FRONTEND=noninteractive)
    how=" with sudo"
  fi
  echo "setup: installing ${#missing[@]} packages$how: ${missing[*]}"
  "${as_root[@]}" apt-get update -qq
  "${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  # The downloaded packages are no longer needed: on a fresh machine they take more than a gigabyte.
  "${as_root[@]}" apt-get clean
fi

# The interface's npm packages come from its lock file during the build (ui/CMakeLists.txt).
echo "setup: ok"
