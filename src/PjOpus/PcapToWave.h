#pragma once
// Offline entry "PcapToWave": a text file of C-style byte arrays, one RTP packet
// with an Opus payload in each pair of braces, decoded as one 16 kHz mono stream
// into "<input>.wav". Packets are taken in file order, without reordering or
// concealment.
#include <iosfwd>

#include "Utils/Core/AppEntry.h"

namespace PjOpus {

// One argument: the packet file. Prints the usage line and answers -1 for another
// argument count; a file it cannot convert soundly gets a message naming the
// problem (and the packet) and answers 1, leaving no wave file behind. 0 on success,
// after "Stats:" with the payload and sample statistics.
int PcapToWave(const Utils::ArgStringList& args, std::ostream& out);

// Does nothing; a program that calls it links the unit that registers
// "PcapToWave" (on standard output) as a named entry.
void LinkPcapToWaveEntry();

} // namespace PjOpus
