#!/usr/bin/env bash
# Runs one libFuzzer target for a bounded time over a copy of its corpus.
# Usage: run-fuzz.sh [--no-build] <build-dir> <seconds> <target> <corpus-dir> [max-len] [malloc-limit-mb]
#
# CI: the ASan+UBSan stage of scripts/test configures its tree with clang and KT_FUZZ=ON,
# builds the fuzz targets beside the sanitized tests and runs them through CTest
# (label Fuzz), which calls this script with --no-build on that tree.
# By hand, one target alone: without --no-build the script configures and builds the
# target in a clang tree of its own (KT_FUZZ=ON implies ASan+UBSan) and runs it, e.g.
#   fuzz/run-fuzz.sh build-fuzz 60 fuzz_KtMetaReader fuzz/KtMeta/corpus
# Builds into one tree are serialised by a lock.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
BUILD_IT=1
if [ "${1:-}" = "--no-build" ]; then BUILD_IT=0; shift; fi
BUILD=${1:?build dir}
SECONDS_TO_RUN=${2:?seconds}
TARGET=${3:?target}
CORPUS=${4:-}
MAX_LEN=${5:-65536}
MALLOC_MB=${6:-64}

if [ "$BUILD_IT" = 1 ]; then
  exec 9>"$BUILD.lock"
  flock 9
  cmake -S "$HERE/.." -B "$BUILD" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DKT_FUZZ=ON \
        -DKT_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$BUILD" -j "${JOBS:-$(nproc)}" --target "$TARGET"
  flock -u 9
fi

WORK=$(mktemp -d "${TMPDIR:-/tmp}/kt-fuzz.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
mkdir -p "$WORK/corpus"
if [ -n "$CORPUS" ] && [ -d "$CORPUS" ]; then cp "$CORPUS"/* "$WORK/corpus/" 2>/dev/null || true; fi

# Leaks are checked by ASan at exit; one large allocation fails at once. The suppressions
# cover only a known overlapping copy inside libspandsp.
status=0
ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=0:suppressions=$HERE/../src/PjMediaCore/tests/data/asan.supp \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  "$BUILD/$TARGET" "$WORK/corpus" \
    -max_total_time="$SECONDS_TO_RUN" -max_len="$MAX_LEN" -malloc_limit_mb="$MALLOC_MB" -rss_limit_mb=2048 \
    -timeout=10 -print_final_stats=1 -artifact_prefix="$WORK/" >"$WORK/log" 2>&1 || status=$?
# libspeex prints a "notification:" line for every bad payload.
grep -v '^notification:' "$WORK/log" | tail -30
if [ "$status" -ne 0 ]; then
  echo "$TARGET failed ($status); artifacts:"; ls -l "$WORK" || true
  for f in "$WORK"/crash-* "$WORK"/leak-* "$WORK"/oom-* "$WORK"/timeout-*; do
    [ -f "$f" ] && { echo "$f:"; od -An -tx1 "$f" | head -20; }
  done
  exit "$status"
fi
