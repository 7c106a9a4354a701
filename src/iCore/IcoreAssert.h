#pragma once
#include "ESS/Assert.h"

// A fatal check that reports a fixed expression text instead of the C++ condition,
// where the reported text is part of the diagnostics contract.
#define ICORE_ASSERT_TEXT(cond, text) \
    ((cond) ? (void)0 : ::ESS::FailAssertionExpr((text), __PRETTY_FUNCTION__, __FILE__, __LINE__))
