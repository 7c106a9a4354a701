find_package(spdlog CONFIG REQUIRED)
set(BENCH_DEPS spdlog::spdlog)
