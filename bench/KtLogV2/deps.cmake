find_package(spdlog CONFIG REQUIRED)
# AppUtils for the configuration's message trimmer; it and LustraAppSetup call each other.
set(BENCH_DEPS spdlog::spdlog "$<LINK_GROUP:RESCAN,AppUtils,LustraAppSetup>")
