set(BENCH_DEPS PjMediaCore)
