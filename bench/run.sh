#!/usr/bin/env bash
# Re-measures every figure of docs/performance.md. Builds the Release program and the benchmarks into
# build/bench (the program built for a local stand-in service at https://localhost:$QM_BENCH_PORT),
# then, in a private network namespace with a private headless desktop (scripts/desktop-env.sh) and
# its notification area (trayer: there a close withdraws the main window, as on a user's desktop):
#   1. the real program with the stand-in running (the service reachable): start-up, hotkey, memory,
#      idle CPU shown (on a silent microphone, then with pink noise at 0.003 of full scale played
#      into it) and hidden, with what each window of the program drew meanwhile (program_bench), and
#      the main window's first draw (first_draw_bench);
#   2. the same with the stand-in stopped (the origin refuses connections: the service unreachable);
#   3. in-process against the project's TLS test service: hotkey to capture, stop to typed text, heap
#      after 100 dictations (dictation_bench); the hotkey listener alone (hotkey_bench); the X11
#      clipboard's thread at rest (clipboard_bench).
# Every output goes to build/bench/results/<UTC time>/, with the date, the machine, the commit and the
# load average before and after, and the program's own output of each round; a summary is printed at
# the end.
#   usage: bash bench/run.sh [rounds=3] [idle seconds=60]
#   QM_JOBS: build jobs (default 3); QM_BENCH_BUILD: build folder; QM_BENCH_PORT: the stand-in's port
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=${QM_BENCH_BUILD:-$ROOT/build/bench}
PORT=${QM_BENCH_PORT:-47890}
ROUNDS=${1:-3}
IDLE=${2:-60}

if [ -z "${QM_BENCH_INSIDE:-}" ]; then
  bash scripts/setup.sh
  mkdir -p "$BUILD/service"
  echo "== build (Release, against the stand-in at https://localhost:$PORT) into $BUILD"
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_TESTS=ON -DQM_BENCH=ON \
    -DQM_API_BASE="https://localhost:$PORT" -DQM_EXTRA_CA_FILE="$BUILD/service/ca.pem" \
    -DQM_UPDATE_ENDPOINT="https://localhost:$PORT/update/latest.json" >/dev/null
  cmake --build "$BUILD" -j "${QM_JOBS:-3}" --target quillmoran quillmoran-devservice quillmoran-probe \
    program_bench first_draw_bench dictation_bench hotkey_bench clipboard_bench
  # The fixed loopback ports of the stand-in and the test service must not meet another run's.
  export QM_BENCH_INSIDE=1
  if unshare -n true 2>/dev/null; then
    exec unshare -n bash "$0" "$@"
  elif unshare -rn true 2>/dev/null; then
    exec unshare -rn bash "$0" "$@"
  fi
  echo "bench: no private network namespace here; measuring on the machine's own loopback" >&2
  QM_BENCH_INSIDE=shared
fi

[ "$QM_BENCH_INSIDE" = shared ] || ip link set lo up
OUT=$BUILD/results/$(date -u +%Y%m%dT%H%M%SZ)
mkdir -p "$OUT"
PROGRAM=$BUILD/src/shell/quillmoran
SERVICE=$BUILD/tools/devservice/quillmoran-devservice
SERVICE_PID=
source scripts/desktop-env.sh
stop_all() {
  [ -n "$SERVICE_PID" ] && kill "$SERVICE_PID" 2>/dev/null && wait "$SERVICE_PID" 2>/dev/null || true
  desktop_env_stop
}
trap stop_all EXIT
desktop_env_start >/dev/null
desktop_env_start_tray

load() { cut -d' ' -f1-3 /proc/loadavg; }
{
  echo "date: $(date)"
  echo "commit: $(git rev-parse HEAD 2>/dev/null || echo unknown)$([ -z "$(git status --porcelain 2>/dev/null)" ] || echo ' (with changes)')"
  echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), $(free -g | awk '/Mem:/ {print $2}') GiB, Linux $(uname -r)"
  echo "WebKitGTK $(pkg-config --modversion webkit2gtk-4.1), GTK $(pkg-config --modversion gtk+-3.0)"
  echo "rounds: $ROUNDS, idle seconds: $IDLE"
  echo "load average at the start (1, 5, 15 min): $(load)"
} | tee "$OUT/machine.txt"

step() {  # step NAME CMD...: runs CMD into $OUT/NAME.txt, with the load average before and after
  echo "== $1 (load $(load))"
  { echo "load average before: $(load)"; "${@:2}" || echo "(ended with status $?)"; echo "load average after: $(load)"; } \
    >"$OUT/$1.txt" 2>&1
}

# 1. The stand-in running: it makes its CA at the first start, and the program trusts that file.
"$SERVICE" --port "$PORT" --data-dir "$BUILD/service" --transcript "hello world" >"$OUT/service.log" 2>&1 &
SERVICE_PID=$!
for ((i = 0; i < 300; i++)); do
  grep -q "listening on" "$OUT/service.log" && break
  kill -0 "$SERVICE_PID" 2>/dev/null || break
  sleep 0.1
done
grep -q "listening on" "$OUT/service.log" || { echo "the stand-in did not start:"; cat "$OUT/service.log"; exit 1; }
step program_reachable env QM_BENCH_LOG="$OUT/program_reachable" "$BUILD/bench/shell/program_bench" "$PROGRAM" "$ROUNDS" "$IDLE"
step first_draw "$BUILD/bench/shell/first_draw_bench" "$BUILD/tests/fixtures/quillmoran-probe" "$ROUNDS"
kill "$SERVICE_PID" && wait "$SERVICE_PID" 2>/dev/null || true
SERVICE_PID=

# 2. The stand-in stopped.
step program_unreachable env QM_BENCH_LOG="$OUT/program_unreachable" "$BUILD/bench/shell/program_bench" "$PROGRAM" "$ROUNDS" "$IDLE"

# 3. In-process.
step dictation "$BUILD/bench/core/dictation_bench" --benchmark_filter='HotkeyToCapture|StopToText|HeapAfter100' \
  --benchmark_report_aggregates_only=true
step hotkey "$BUILD/bench/input/hotkey_bench"
step clipboard "$BUILD/bench/system/clipboard_bench"

echo "load average at the end (1, 5, 15 min): $(load)" | tee -a "$OUT/machine.txt"
for f in program_reachable program_unreachable; do
  echo "== $f"
  sed -n '/^summary of/,$p' "$OUT/$f.txt"
done
echo "== first_draw"
sed -n '/^summary/,$p' "$OUT/first_draw.txt"
for f in dictation hotkey clipboard; do
  echo "== $f"
  grep -vE '^(Run on|CPU Caches|  L[123]|Load Average|\*\*\*|-----)' "$OUT/$f.txt" || true
done
echo "== everything in $OUT"
