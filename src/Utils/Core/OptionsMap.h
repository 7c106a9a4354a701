#pragma once
#include <map>
#include <string>

namespace Utils {

// "key = value; key2 = value2" -> map. Pieces are trimmed (Trim), empty pieces skipped, the
// value runs from the first "=" (and may hold further "="), an empty key is accepted.
// Throws ESS::Exception: "Can't find '=' in <piece>", "Duplicate key '<key>'".
std::map<std::string, std::string> ParseOptionsMapCont(const std::string& text);

} // namespace Utils
