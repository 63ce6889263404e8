#!/usr/bin/env bash
# Sets up the machine, builds everything with AddressSanitizer + UBSan and the program in Release mode,
# starts a private headless desktop (X, D-Bus, PulseAudio, keyring), runs the fuzzers, then every test
# through ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=${QM_TEST_BUILD:-$ROOT/build/test}
FUZZ_BUILD=${QM_FUZZ_BUILD:-$ROOT/build/fuzz}
RELEASE_BUILD=${QM_RELEASE_BUILD:-$ROOT/build/release-check}
FUZZ_SECONDS=${QM_FUZZ_SECONDS:-20}
JOBS=$(nproc)

bash scripts/setup.sh

echo "== format (.clang-format)"
unformatted=$(git ls-files '*.cpp' '*.h' | while read -r f; do
  clang-format --dry-run --Werror "$f" >/dev/null 2>&1 || echo "$f"
done)
if [ -n "$unformatted" ]; then
  echo "format: these files differ from .clang-format (clang-format -i FILE):"; echo "$unformatted"
  exit 1
fi

echo "== configure and build (ASan + UBSan)"
# The test build's program talks to a loopback origin: the tests that run the real program against
# a service of their own listen there and put that service's CA at the trusted path first.
# Shared project libraries and compressed debug sections keep the build near 2 GB on disk (static
# sanitized executables took six).
mkdir -p "$BUILD"
echo "disk: $(df -h --output=avail "$BUILD" | tail -1 | tr -d ' ') free where the build goes (it needs about 2 GB)"
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQM_SANITIZE=ON -DQM_BENCH=ON \
  -DQM_LIBRARY_TYPE=SHARED -DCMAKE_C_FLAGS_DEBUG="-g -gz" -DCMAKE_CXX_FLAGS_DEBUG="-g -gz" \
  -DCMAKE_EXE_LINKER_FLAGS=-gz -DCMAKE_SHARED_LINKER_FLAGS=-gz \
  -DQM_API_BASE=https://localhost:47813 -DQM_EXTRA_CA_FILE="$BUILD/loopback/ca.pem" >/dev/null
cmake --build "$BUILD" -j "$JOBS"

echo "== release build (warnings as errors, as the README's install and scripts/run.sh build it)"
# g++ warns at -O3 about things the test build's -O0 never shows.
cmake -S . -B "$RELEASE_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_TESTS=OFF -DQM_BENCH=OFF >/dev/null
cmake --build "$RELEASE_BUILD" --target quillmoran quillmoran-devservice -j "$JOBS"

echo "== fuzz build (clang, libFuzzer)"
if ls tests/fuzz/fuzz_*.cpp >/dev/null 2>&1; then
  cmake -S . -B "$FUZZ_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQM_FUZZ=ON \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
  cmake --build "$FUZZ_BUILD" -j "$JOBS"
fi

source scripts/desktop-env.sh
trap desktop_env_stop EXIT
desktop_env_start

# GTK, fontconfig and WebKit keep caches for the life of the process: leak reports there are noise.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$ROOT/tests/lsan.supp:print_suppressions=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

status=0
if ls "$FUZZ_BUILD"/tests/fuzz/fuzz_* >/dev/null 2>&1; then
  echo "== fuzzers (${FUZZ_SECONDS}s each)"
  for f in "$FUZZ_BUILD"/tests/fuzz/fuzz_*; do
    [ -x "$f" ] || continue
    name=$(basename "$f")
    corpus="$ROOT/tests/fuzz/corpus/${name#fuzz_}"
    work=$(mktemp -d)
    [ -d "$corpus" ] && cp -r "$corpus"/. "$work"/
    if "$f" -max_total_time="$FUZZ_SECONDS" -print_final_stats=0 -artifact_prefix="$BUILD/$name-" "$work" >"$BUILD/$name.log" 2>&1; then
      echo "fuzz $name: ok"
    else
      echo "fuzz $name: FAILED (see $BUILD/$name.log)"; tail -30 "$BUILD/$name.log"; status=1
    fi
    rm -rf "$work"
  done
fi

echo "== ctest"
cd "$BUILD"
if ! ctest --output-on-failure -j "${QM_TEST_JOBS:-4}" --timeout 600; then
  status=1
  # The failed assertions again, short, so that they close the log.
  echo "== failed assertions"
  grep -h -A7 -E ': Failure$|^\s*(FAIL|×) ' Testing/Temporary/LastTest.log 2>/dev/null | grep -v '^\[20' | head -120 || true
fi
exit $status
