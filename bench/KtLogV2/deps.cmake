find_package(spdlog CONFIG REQUIRED)
# AppUtils for the configuration's message trimmer.
set(BENCH_DEPS spdlog::spdlog AppUtils)
