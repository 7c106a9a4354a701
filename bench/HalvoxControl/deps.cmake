set(BENCH_DEPS HvProtocol TestSupport)
