set(BENCH_DEPS HvProtocol)
