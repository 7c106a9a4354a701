set(BENCH_DEPS Opus)
