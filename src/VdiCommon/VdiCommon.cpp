/*
 * Supplies the name table behind the send results and finds the file of the module holding this
 * code; both are built on first use and then kept.
 */
#include "VdiCommon/VdiCommon.h"

#include <dlfcn.h>
#include <climits>
#include <cstdlib>

namespace VdiCommon {

const KtMeta::EnumRawInfo& SendDataRes::Table()
{
    // Names and values pair up by position and must match the enum in the header.
    static const char* const names[] = {"Failed", "Ok", "TryLater", "RemoteNotReady"};
    static const int32_t values[] = {0, 1, 2, 3};
    static const KtMeta::EnumRawInfo info = KtMeta::MakeEnumRawInfo(names, values);
    return info;
}

namespace AppPath {

namespace {

std::string FindModulePath()
{
    Dl_info info{};
    if (!::dladdr(reinterpret_cast<void*>(&FindModulePath), &info) || !info.dli_fname) return {};
    char real[PATH_MAX];
    // Resolves symbolic links and relative parts, and fails if the file no longer exists.
    if (!::realpath(info.dli_fname, real)) return {};
    return real;
}

} // namespace

const std::string& GetModulePath()
{
    static const std::string path = FindModulePath();
    return path;
}

} // namespace AppPath

} // namespace VdiCommon
