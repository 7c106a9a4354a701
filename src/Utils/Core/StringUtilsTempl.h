#pragma once
#include "ESS/Assert.h"

namespace Utils {

// Appends to out (not emptied) the pieces of text between occurrences of delim, empty
// pieces only with keepEmpty; returns out's size. An empty delim is fatal.
template<class Container, class String>
unsigned Split(Container& out, const String& text, const String& delim, bool keepEmpty)
{
    ESS_ASSERT(!delim.empty());
    typename String::size_type pos = 0;
    for (;;) {
        typename String::size_type next = text.find(delim, pos);
        String piece = text.substr(pos, next == String::npos ? String::npos : next - pos);
        if (!piece.empty() || keepEmpty) out.push_back(piece);
        if (next == String::npos) break;
        pos = next + delim.size();
    }
    return unsigned(out.size());
}

} // namespace Utils
