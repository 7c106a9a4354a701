#pragma once
#include <optional>
#include <string>
#include <boost/shared_ptr.hpp>

namespace KtMeta {

class Info;
using InfoPtr = boost::shared_ptr<const Info>;

// Base of every reflected class. A class describes its members once per process in
// BuildMetaInfo; the description is cached and shared read-only by all threads.
// The object itself is used by one thread at a time.
class ObjectBase
{
public:
    virtual InfoPtr GetCachedInfo(const std::string& typeId) const = 0;
    virtual void PutInfo(const InfoPtr& info) const = 0;
    virtual boost::shared_ptr<Info> BuildMetaInfo() = 0;
    virtual ~ObjectBase() = default;
    // A text that replaces the generic rendering of ToString.
    virtual std::optional<std::wstring> CustomText() const { return std::nullopt; }

    // Description of the dynamic class; never empty.
    InfoPtr MetaInfo() const;
    // Resets every reflected field (nested objects and base parts included).
    void Clear();
    // Multi-line indented debug text.
    std::wstring ToString() const;

protected:
    ObjectBase() = default;
    ObjectBase(const ObjectBase&) = default;
    ObjectBase& operator=(const ObjectBase&) = default;
};

// Process-wide cache from type-information name to description. Get and Put each
// lock one mutex around one map operation; the first Put for a name wins.
struct DefaultMetaCache
{
    static InfoPtr Get(const std::string& typeId);
    static void Put(const InfoPtr& info);
};

template<class TCache>
class ObjectBaseCached : public ObjectBase
{
public:
    InfoPtr GetCachedInfo(const std::string& typeId) const override { return TCache::Get(typeId); }
    void PutInfo(const InfoPtr& info) const override { TCache::Put(info); }
};

using Object = ObjectBaseCached<DefaultMetaCache>;

} // namespace KtMeta
