#!/usr/bin/env bash
# Shows the embedded overlay page in each state by sending its events, and saves a screenshot of
# each state: overlay_screenshots.sh <overlay_driver> <output folder>
set -euo pipefail
driver=$1
out=$2
mkdir -p "$out"
rm -f "$out"/overlay-*.png

coproc DRV { exec "$driver"; }
driver_pid=$DRV_PID
trap 'kill "$driver_pid" 2>/dev/null || true' EXIT

expect() {
  local line
  while IFS= read -r -t 60 line <&"${DRV[0]}"; do
    case "$line" in "$1"*) echo "$line"; return 0 ;; esac
  done
  echo "overlay driver: no line '$1'" >&2
  return 1
}
send() {
  echo "$*" >&"${DRV[1]}"
  expect ok >/dev/null
}

read -r _ X Y W H <<<"$(expect 'overlay ')"
echo "wait_loaded 30000" >&"${DRV[1]}"
loaded=$(expect 'loaded ')
expect ok >/dev/null
echo "overlay at ${X},${Y} ${W}x${H}, page ${loaded}"

shot() {
  sleep 0.8
  import -window root -crop "${W}x${H}+${X}+${Y}" +repage "$out/overlay-$1.png"
  echo "saved $out/overlay-$1.png"
}

send emit state_changed '"recording"'
send emit recording_reset
send show
send audio 40 0.012
shot recording
send emit state_changed '"transcribing"'
shot transcribing
send emit state_changed '"inputting"'
shot inputting
send emit state_changed '"idle"'
shot processing
send emit recording_blocked '"no credits"'
shot blocked
echo quit >&"${DRV[1]}"
wait "$driver_pid" || { echo "overlay driver failed" >&2; exit 1; }
trap - EXIT

states=(recording transcribing inputting processing blocked)
for s in "${states[@]}"; do
  [ -s "$out/overlay-$s.png" ] || { echo "missing screenshot for $s" >&2; exit 1; }
done
if [ "$loaded" = "loaded yes" ]; then
  # Each state draws something of its own.
  for a in "${states[@]}"; do
    for b in "${states[@]}"; do
      [[ "$a" < "$b" ]] || continue
      diff=$(compare -metric AE "$out/overlay-$a.png" "$out/overlay-$b.png" null: 2>&1 || true)
      if [ "${diff%% *}" = "0" ]; then
        echo "states $a and $b look the same" >&2
        exit 1
      fi
    done
  done
else
  echo "the embedded interface has no overlay script (fallback pages): only the screenshots are checked"
fi
