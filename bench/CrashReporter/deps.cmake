# The benchmark starts crashing copies of itself, whose hook starts the report writer.
set(BENCH_DEPS CrashWriterLocation)
