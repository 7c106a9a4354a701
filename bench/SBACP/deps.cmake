# FFTW single precision: the reference beside the canceller's own transforms.
find_package(PkgConfig REQUIRED)
pkg_check_modules(FFTW3F REQUIRED IMPORTED_TARGET fftw3f)
set(BENCH_DEPS PkgConfig::FFTW3F)
