#!/usr/bin/env bash
# Sets up the machine, builds the program (Release, in build/release) and starts it on your display.
# With no display at all it starts a private headless desktop first and says how to look at it.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=${QM_RUN_BUILD:-$ROOT/build/release}

bash scripts/setup.sh
echo "== build (Release) into $BUILD"
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_TESTS=OFF -DQM_BENCH=OFF -DQM_WERROR=OFF >/dev/null
cmake --build "$BUILD" --target quillmoran -j "${QM_JOBS:-$(nproc)}"
PROGRAM=$BUILD/src/shell/quillmoran

if [ -n "${DISPLAY:-}" ]; then
  echo "== starting $PROGRAM (the icon is in the notification area; its menu has Exit)"
  exec "$PROGRAM"
fi

# No display: a private X server, session bus, sound server with a virtual microphone, keyring.
source scripts/desktop-env.sh
trap desktop_env_stop EXIT
desktop_env_start
cat <<TXT
== no display here: the program runs on a private headless desktop ($DISPLAY)
   look at it:   DISPLAY=$DISPLAY import -window root /tmp/quillmoran.png   (then open the PNG)
   speak to it:  PULSE_SERVER=$PULSE_SERVER paplay -d vmic_sink some.wav   while holding the hotkey:
                 DISPLAY=$DISPLAY xdotool keydown ctrl+shift+v; ...; DISPLAY=$DISPLAY xdotool keyup v shift ctrl
   Ctrl+C here ends the program and the desktop.
TXT
"$PROGRAM"
