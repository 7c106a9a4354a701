#!/usr/bin/env bash
# Builds the session packet reader's libFuzzer target with clang and runs it for a bounded time.
# Usage: run-fuzz.sh <build-dir> [seconds]
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
BUILD=${1:?build dir}
SECONDS_TO_RUN=${2:-45}

cmake -S "$HERE/../.." -B "$BUILD" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DKT_FUZZ=ON \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" -j "${JOBS:-4}" --target fuzz_StlReader

WORK=$(mktemp -d "${TMPDIR:-/tmp}/kt-fuzz.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
mkdir -p "$WORK/corpus"
cp "$HERE"/corpus/* "$WORK/corpus/"

# Leaks are checked by ASan at exit; one large allocation fails at once.
status=0
ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=0 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  "$BUILD/fuzz_StlReader" "$WORK/corpus" \
    -max_total_time="$SECONDS_TO_RUN" -max_len=65536 -malloc_limit_mb=64 -rss_limit_mb=2048 \
    -timeout=10 -print_final_stats=1 -artifact_prefix="$WORK/" >"$WORK/log" 2>&1 || status=$?
tail -40 "$WORK/log"
if [ "$status" -ne 0 ]; then
  echo "fuzz_StlReader failed ($status); artifacts:"; ls -l "$WORK" || true
  for f in "$WORK"/crash-* "$WORK"/leak-* "$WORK"/oom-* "$WORK"/timeout-*; do
    [ -f "$f" ] && { echo "$f:"; od -An -tx1 "$f" | head -20; }
  done
  exit "$status"
fi
