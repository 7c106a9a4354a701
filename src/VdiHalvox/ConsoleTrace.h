#pragma once
#include <string>

#include "KtLogV2/KtLogTagV2.h"

namespace VdiHalvox {

// A console message: one record with the tag "con" (Warning) on the root node "R",
// then the text and a line end on standard output, both under the process-wide
// recursive console mutex, so lines of different threads never mix. Narrow text is
// UTF-8. Any thread. Before the log set-up the record waits in the early store.
void ConsoleTrace(const std::string& text);

// The tag of the console messages.
const KtLogV2::Tag& ConsoleTag();

} // namespace VdiHalvox
