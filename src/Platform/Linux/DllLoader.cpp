/*
 * Holds at most one library open through dlopen: Load closes the previous one first, even when the
 * new one then fails, so addresses from Symbol must not be used after another Load, an Unload or
 * destruction.
 */
#include "Platform/Linux/DllLoader.h"

#include "Utils/Core/StringUtils.h"

namespace Linux {

DllLoader::~DllLoader() { Unload(); }

void DllLoader::Unload()
{
    if (m_handle) dlclose(m_handle);
    m_handle = nullptr;
    m_path.clear();
}

bool DllLoader::Load(const std::wstring& path, int flags)
{
    Unload();
    m_error.clear();
    m_handle = dlopen(Utils::UnicodeToLocaleString(path).c_str(), flags);
    if (!m_handle) {
        const char* e = dlerror();
        m_error = Utils::LocaleStringToUnicode(e ? e : "dlopen failed");
        return false;
    }
    m_path = path;
    return true;
}

void* DllLoader::Symbol(const char* name) const
{
    if (!m_handle || !name) return nullptr;
    return dlsym(m_handle, name);
}

} // namespace Linux
