#!/usr/bin/env bash
# Sets up the machine, builds the local stand-in service and the program built against it (Release,
# in build/dev), starts the stand-in in the background and then the program on your display; the
# stand-in stops when the program ends. With no display at all it starts a private headless desktop
# first and says how to look at it. Arguments go to the stand-in (e.g. --credits 2; see its --help).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=${QM_RUN_BUILD:-$ROOT/build/dev}
PORT=${QM_DEV_PORT:-47800}
DATA_HOME=${XDG_DATA_HOME:-}
[[ "$DATA_HOME" == /* ]] || DATA_HOME=$HOME/.local/share
DATA=$DATA_HOME/dev.quillmoran.devservice  # the stand-in's CA, certificate, accounts and log
ORIGIN=https://localhost:$PORT
LOG=$DATA/devservice.log

# The port first: a stand-in already on it means a run of this script is still going, and starting
# another would fail to bind after emptying that one's log (where its one-time codes are).
if (exec 3<>"/dev/tcp/127.0.0.1/$PORT") 2>/dev/null; then
  last=$(grep -E "\] (listening on $ORIGIN|stopping)\$" "$LOG" 2>/dev/null | tail -n 1 || true)
  if [[ "$last" == *"listening on $ORIGIN" ]]; then
    echo "bash scripts/run.sh is running already: its stand-in service is at $ORIGIN (log: $LOG)." >&2
    echo "End that one first (Ctrl+C there, or the program's Exit), or give this one another port with QM_DEV_PORT." >&2
  else
    echo "port $PORT of 127.0.0.1 is taken by another program: give the stand-in another one with QM_DEV_PORT." >&2
  fi
  exit 1
fi

bash scripts/setup.sh
echo "== build (Release, against the stand-in at $ORIGIN) into $BUILD"
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_TESTS=OFF -DQM_BENCH=OFF \
  -DQM_API_BASE="$ORIGIN" -DQM_EXTRA_CA_FILE="$DATA/ca.pem" -DQM_UPDATE_ENDPOINT="$ORIGIN/update/latest.json" \
  >/dev/null
cmake --build "$BUILD" --target quillmoran quillmoran-devservice -j "${QM_JOBS:-$(nproc)}"
PROGRAM=$BUILD/src/shell/quillmoran
SERVICE=$BUILD/tools/devservice/quillmoran-devservice

# The stand-in first: it makes its CA at the first start, and the program trusts that file.
mkdir -p -m 700 "$DATA"
"$SERVICE" --port "$PORT" --data-dir "$DATA" "$@" >"$LOG" 2>&1 &
SERVICE_PID=$!
stop_all() {
  kill "$SERVICE_PID" 2>/dev/null && wait "$SERVICE_PID" 2>/dev/null || true
  if declare -F desktop_env_stop >/dev/null; then desktop_env_stop; fi
}
trap stop_all EXIT
for ((i = 0; i < 300; i++)); do
  grep -q "listening on $ORIGIN" "$LOG" 2>/dev/null && break
  if ! kill -0 "$SERVICE_PID" 2>/dev/null; then
    echo "the stand-in service did not start:"; cat "$LOG"; exit 1
  fi
  sleep 0.1
done
grep -q "listening on $ORIGIN" "$LOG" || { echo "the stand-in service did not come up:"; cat "$LOG"; exit 1; }
cat <<TXT
== stand-in service at $ORIGIN (log: $LOG)
   sign-in page: the browser warns about its certificate (its CA is $DATA/ca.pem); or open the
   address the sign-in dialog shows with:  curl -sL --cacert $DATA/ca.pem 'ADDRESS'
TXT

if [ -n "${DISPLAY:-}" ]; then
  echo "== starting $PROGRAM (the icon is in the notification area; its menu has Exit)"
  "$PROGRAM"
  exit
fi

# No display: a private X server, session bus, sound server with a virtual microphone, keyring, and
# a notification area for the program's icon.
source scripts/desktop-env.sh
desktop_env_start
desktop_env_start_tray
ICON="xdotool search --sync --onlyvisible --name '^Quillmoran - AI Dictation\$' mousemove --window %1"
cat <<TXT
== no display here: the program runs on a private headless desktop ($DISPLAY) whose notification
   area (trayer) is along the top left of the screen; its variables:
   DISPLAY=$DISPLAY DBUS_SESSION_BUS_ADDRESS=$DBUS_SESSION_BUS_ADDRESS PULSE_SERVER=$PULSE_SERVER
   start again:  DISPLAY=$DISPLAY DBUS_SESSION_BUS_ADDRESS=$DBUS_SESSION_BUS_ADDRESS $PROGRAM
                 shows the running one's main window (it is found on that session bus)
   look at it:   DISPLAY=$DISPLAY import -window root /tmp/quillmoran.png   (then open the PNG)
   its icon:     DISPLAY=$DISPLAY $ICON 8 8 click 1
                 shows the main window; "click 3" instead opens the icon's menu, and then
                 DISPLAY=$DISPLAY xdotool mousemove_relative 30 38 click 1   chooses its "Exit" (just below)
   speak to it:  make a recording:  espeak-ng -w /tmp/some.wav "hello world"   (the stand-in's
                 recognition is rough on such speech; with --transcript TEXT it answers TEXT)
                 then hold the hotkey while it plays into the virtual microphone:
                 DISPLAY=$DISPLAY xdotool keydown ctrl+shift+v; sleep 1
                 PULSE_SERVER=$PULSE_SERVER paplay -d vmic_sink /tmp/some.wav
                 DISPLAY=$DISPLAY xdotool keyup v shift ctrl
   Ctrl+C here ends the program, the stand-in and the desktop.
TXT
"$PROGRAM"
