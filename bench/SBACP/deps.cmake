# FFTW single precision: the reference beside the canceller's own transforms; the speexdsp
# echo canceller: the reference beside the canceller's stages.
find_package(PkgConfig REQUIRED)
pkg_check_modules(FFTW3F REQUIRED IMPORTED_TARGET fftw3f)
pkg_check_modules(SPEEXDSP REQUIRED IMPORTED_TARGET speexdsp)
set(BENCH_DEPS PkgConfig::FFTW3F PkgConfig::SPEEXDSP)
