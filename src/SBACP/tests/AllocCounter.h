#pragma once

// Counts the calls of the global operator new in the test program, so that tests can
// show that a per-frame operation allocates nothing.
namespace AllocCounter {
long Count();
}
