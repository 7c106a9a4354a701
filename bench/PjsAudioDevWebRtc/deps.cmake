set(BENCH_DEPS PjsAudioDevProc PjOpus PjMediaCore PlatformBase)
