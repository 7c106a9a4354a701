set(BENCH_DEPS PjsAudioDevProc)
