#pragma once
#include <string>

namespace Platform {

// Readable form of a raw run-time type name (typeid(...).name()): demangled, with the
// words class/enum/struct and every blank removed ("unsigned int" -> "unsignedint");
// std::string and std::wstring give those short names. Any thread.
std::string CleanTypeName(const char* rawTypeName);

} // namespace Platform
