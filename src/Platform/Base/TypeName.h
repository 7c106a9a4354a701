#pragma once
#include <string>

namespace Platform {

// Readable form of a raw run-time type name (typeid(...).name()): demangled, with the
// words class/enum/struct and every blank removed ("unsigned int" -> "unsignedint");
// std::string and std::wstring give those short names. Any thread.
std::string CleanTypeName(const char* rawTypeName);

// The demangled form of a mangled C++ name (a type or a function symbol); the name
// itself when it does not demangle, "" for null. Any thread; allocates.
std::string Demangle(const char* mangled);

} // namespace Platform
