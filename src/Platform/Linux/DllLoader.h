#pragma once
#include <dlfcn.h>
#include <string>

namespace Linux {

// Owner of one library loaded at run time (dlopen); unloads it on destruction.
// Not shared between threads.
class DllLoader
{
public:
    DllLoader() = default;
    DllLoader(const DllLoader&) = delete;
    DllLoader& operator=(const DllLoader&) = delete;
    virtual ~DllLoader();

    // Unloads what was loaded, then loads path (a name without a slash goes through the
    // normal library search). False with Error() set when it cannot be loaded.
    bool Load(const std::wstring& path, int flags = RTLD_NOW | RTLD_LOCAL);
    virtual bool IsLoaded() const { return m_handle != nullptr; }
    void Unload();

    // The address of an exported symbol; null when absent or nothing is loaded.
    void* Symbol(const char* name) const;
    template<class F>
    F Function(const char* name) const { return reinterpret_cast<F>(Symbol(name)); }

    const std::wstring& Path() const { return m_path; }    // empty when nothing is loaded
    const std::wstring& Error() const { return m_error; }  // of the last failed Load

private:
    std::wstring m_path;
    void* m_handle = nullptr;
    std::wstring m_error;
};

} // namespace Linux
