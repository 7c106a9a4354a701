# The process benchmark starts the engine program itself (CitrixHalvox/Halvox) and needs
# only boost's file system; the bridge benchmark runs the engine's audio bridge in-process.
set(BENCH_DEPS Boost::filesystem KtLogV2)
