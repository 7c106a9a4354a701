#!/usr/bin/env bash
# Builds one media-core libFuzzer target with clang and runs it for a bounded time.
# Usage: run-fuzz.sh <build-dir> <seconds> <target> [corpus-subdir]
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
BUILD=${1:?build dir}
SECONDS_TO_RUN=${2:-15}
TARGET=${3:?target}
CORPUS=${4:-}

cmake -S "$HERE/../.." -B "$BUILD" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DKT_FUZZ=ON \
      -DKT_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
# A lock: several fuzz tests of this component share the build tree.
exec 9>"$BUILD.lock"
flock 9
cmake --build "$BUILD" -j "${JOBS:-2}" --target "$TARGET"
flock -u 9

WORK=$(mktemp -d "${TMPDIR:-/tmp}/kt-fuzz.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
mkdir -p "$WORK/corpus"
if [ -n "$CORPUS" ] && [ -d "$HERE/corpus/$CORPUS" ]; then cp "$HERE/corpus/$CORPUS"/* "$WORK/corpus/" 2>/dev/null || true; fi

status=0
ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=0:suppressions=$HERE/../../src/PjMediaCore/tests/data/asan.supp \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  "$BUILD/$TARGET" "$WORK/corpus" \
    -max_total_time="$SECONDS_TO_RUN" -max_len=4096 -malloc_limit_mb=256 -rss_limit_mb=2048 \
    -timeout=10 -print_final_stats=1 -artifact_prefix="$WORK/" >"$WORK/log" 2>&1 || status=$?
grep -v '^notification:' "$WORK/log" | tail -30
if [ "$status" -ne 0 ]; then
  echo "$TARGET failed ($status); artifacts:"; ls -l "$WORK" || true
  for f in "$WORK"/crash-* "$WORK"/leak-* "$WORK"/oom-* "$WORK"/timeout-*; do
    [ -f "$f" ] && { echo "$f:"; od -An -tx1 "$f" | head -20; }
  done
  exit "$status"
fi
