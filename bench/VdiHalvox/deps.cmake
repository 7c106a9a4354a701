# The benchmark starts the engine program itself (CitrixHalvox/Halvox); it needs no
# library of the engine, only boost's file system.
set(BENCH_DEPS Boost::filesystem)
