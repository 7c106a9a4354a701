#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "KtLogV2/RootMutex.h"
#include "Utils/Core/IBasicInterface.h"

namespace KtLogV2 {

class Path;
struct LogRecord;

// What a log node needs of the process log root. Any thread; the root outlives every
// node built on it.
class ILogRoot : public Utils::IBasicInterface
{
public:
    // Delivers the record (or queues a copy); the caller keeps ownership.
    virtual void PutRecord(const LogRecord& record) = 0;
    // Nodes lock it around every change of the tree; tags fill their names under it.
    virtual RootMutex& GetMutex() = 0;
    // The configured level mask for a node path, or nothing. Called under the mutex.
    virtual std::optional<std::uint32_t> LevelForPath(const Path& path) = 0;
    // The message text a new record stores; `in` and `out` may be the same string.
    virtual void TrimMessage(const std::wstring& in, std::wstring& out) = 0;
    // Whether a handle dying with detached children stops the process.
    virtual bool DebugMode() const = 0;
};

} // namespace KtLogV2
