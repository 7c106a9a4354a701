#pragma once
// Heap allocations made through operator new by the calling thread, for tests that show
// a real-time path allocates nothing. The test program links TestSupportAllocCount, whose
// operator new replaces the program's (a counter per thread, then malloc). Under a sanitizer its allocator
// stays in place: Available() is false and the counts stay 0.
#include <cstddef>

namespace TestSupport {

bool AllocCountAvailable();
// Starts counting on the calling thread from 0; Stop ends it and returns the count.
void StartAllocCount();
unsigned StopAllocCount();
// Bytes those allocations asked for, from the last start (kept after the stop).
std::size_t AllocatedBytes();

} // namespace TestSupport
