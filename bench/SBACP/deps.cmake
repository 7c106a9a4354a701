# References in the same run: FFTW single precision beside the canceller's transforms; the
# speexdsp echo canceller (with its preprocessor) and WebRTC AEC3 (tg_owt, static, C++20)
# beside the canceller's stages and the whole engine.
find_package(PkgConfig REQUIRED)
pkg_check_modules(FFTW3F REQUIRED IMPORTED_TARGET fftw3f)
pkg_check_modules(SPEEXDSP REQUIRED IMPORTED_TARGET speexdsp)
find_package(tg_owt CONFIG REQUIRED)
# PjsAudioDevProc: the stream's adapter over the engine.
set(BENCH_DEPS PjsAudioDevProc PkgConfig::FFTW3F PkgConfig::SPEEXDSP tg_owt::tg_owt)
