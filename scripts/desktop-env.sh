# Sourced by the test scripts: a private headless desktop for the tests.
# Xvfb + private D-Bus session + PulseAudio with virtual microphones + unlocked keyring; no tray host
# (the tests start their own, and test the case of none). desktop_env_start_tray adds one for a user.
# Every process started here is ended by desktop_env_stop (installed as an EXIT trap by the caller).
# Exports DISPLAY, DBUS_SESSION_BUS_ADDRESS, XDG_RUNTIME_DIR, PULSE_SERVER, QM_DESKTOP_DIR.

QM_DESKTOP_PIDS=()

desktop_env_stop() {
  local i p
  for ((i=${#QM_DESKTOP_PIDS[@]}-1; i>=0; i--)); do kill "${QM_DESKTOP_PIDS[i]}" 2>/dev/null || true; done
  sleep 0.3
  for p in "${QM_DESKTOP_PIDS[@]}"; do kill -9 "$p" 2>/dev/null || true; done
  [ -n "${GNOME_KEYRING_PID:-}" ] && kill "$GNOME_KEYRING_PID" 2>/dev/null || true
  QM_DESKTOP_PIDS=()
  case "${QM_DESKTOP_DIR:-}" in /tmp/qm-desktop.*) rm -rf "$QM_DESKTOP_DIR" ;; esac
}

_wait_for() {  # _wait_for SECONDS CMD...
  local t=$1; shift
  for ((i=0; i<t*20; i++)); do "$@" >/dev/null 2>&1 && return 0; sleep 0.05; done
  echo "desktop-env: timeout waiting for: $*" >&2; return 1
}

desktop_env_start() {
  export NO_AT_BRIDGE=1
  unset DISPLAY DBUS_SESSION_BUS_ADDRESS
  QM_DESKTOP_DIR=$(mktemp -d /tmp/qm-desktop.XXXXXX)
  export QM_DESKTOP_DIR
  local w=$QM_DESKTOP_DIR

  # X server on a free display number.
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset 3>"$w/display" >"$w/xvfb.log" 2>&1 &
  QM_DESKTOP_PIDS+=($!)
  _wait_for 10 test -s "$w/display"
  export DISPLAY=":$(cat "$w/display")"
  _wait_for 10 xdpyinfo

  # Private session bus.
  export DBUS_SESSION_BUS_ADDRESS="unix:path=$w/bus"
  dbus-daemon --session --nofork --nopidfile --address="$DBUS_SESSION_BUS_ADDRESS" >"$w/dbus.log" 2>&1 &
  QM_DESKTOP_PIDS+=($!)
  _wait_for 10 test -S "$w/bus"

  # PulseAudio as root in user mode: "Virtual_Microphone" (48 kHz stereo) fed from vmic_sink,
  # and "Virtual_Mono_16k" (16 kHz mono) fed from vmic16_sink. The null sinks run with norewinds=1:
  # they render 50 ms at a time instead of up to 2 s ahead, so that a record stream opened on an
  # idle virtual microphone gets its first frames at once, as from a real one (otherwise not before
  # the sink's next 2 s block, up to 2 s later).
  export XDG_RUNTIME_DIR="$w/xdg"; mkdir -m 700 -p "$XDG_RUNTIME_DIR" "$w/home"
  export PULSE_SERVER="unix:$XDG_RUNTIME_DIR/pulse/native"
  HOME="$w/home" pulseaudio --daemonize=no --exit-idle-time=-1 -n --disallow-exit \
      --log-target=file:"$w/pulse.log" --log-level=notice \
      -L "module-native-protocol-unix auth-anonymous=1 socket=$XDG_RUNTIME_DIR/pulse/native" \
      -L "module-null-sink sink_name=vmic_sink rate=48000 channels=2 norewinds=1 sink_properties=device.description=Virtual_Mic_Sink" \
      -L "module-remap-source master=vmic_sink.monitor source_name=vmic source_properties=device.description=Virtual_Microphone" \
      -L "module-null-sink sink_name=vmic16_sink rate=16000 channels=1 norewinds=1 sink_properties=device.description=Virtual_Mono_Sink" \
      -L "module-remap-source master=vmic16_sink.monitor source_name=vmic16 source_properties=device.description=Virtual_Mono_16k" \
      </dev/null &
  QM_DESKTOP_PIDS+=($!)
  _wait_for 10 pactl info
  pactl set-default-sink vmic_sink
  pactl set-default-source vmic

  # Secret service: an unlocked login keyring in a throw-away HOME.
  mkdir -p "$w/keyring-home"
  eval "$(printf 'ci-password' | HOME="$w/keyring-home" XDG_DATA_HOME="$w/keyring-home/share" \
      gnome-keyring-daemon --unlock --components=secrets 2>/dev/null)" || true
  export GNOME_KEYRING_PID
  echo "desktop-env: DISPLAY=$DISPLAY PULSE_SERVER=$PULSE_SERVER DBUS_SESSION_BUS_ADDRESS=$DBUS_SESSION_BUS_ADDRESS"
}

# After desktop_env_start: a notification area (trayer, an XEmbed tray host) along the top left of
# the screen, its window named "panel".
desktop_env_start_tray() {
  trayer --edge top --align left --widthtype request --height 32 --SetDockType false --SetPartialStrut false \
      --transparent false >"$QM_DESKTOP_DIR/trayer.log" 2>&1 &
  QM_DESKTOP_PIDS+=($!)
  _wait_for 10 xdotool search --onlyvisible --name '^panel$'
}
