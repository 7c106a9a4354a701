# Utils and Platform still call each other: one rescanned group.
set(BENCH_DEPS "$<LINK_GROUP:RESCAN,Utils,Platform,ESS>")
