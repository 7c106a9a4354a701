#pragma once
// Live-heap accounting for fuzz targets whose readers must not allocate more than their
// input can justify. HeapTracker.cpp replaces the global operator new and delete of the
// target it is linked into; only allocations between Start and Stop are counted.
#include <cstddef>
#include <cstdint>

namespace FuzzHeap {

void Start();
void Stop();
// The highest live heap, in bytes, between the last Start and Stop.
int64_t Peak();
// Aborts (a finding) when the peak exceeded perInputByte * inputSize + allowance.
void CheckPeak(size_t inputSize, int64_t perInputByte, int64_t allowance);

} // namespace FuzzHeap
