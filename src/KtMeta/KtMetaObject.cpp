#include "KtMeta/KtMetaObject.h"

#include <map>
#include <typeinfo>
#include <QMutex>
#include <QMutexLocker>
#include "ESS/Assert.h"
#include "KtMeta/KtMetaDispatch.h"
#include "KtMeta/KtMetaInfo.h"
#include "KtMeta/KtMetaObjectClearProcessor.h"
#include "KtMeta/KtMetaToStringProcessor.h"

namespace KtMeta {

namespace {

// Built before main and kept until exit, like the descriptions it holds.
QMutex g_cacheMutex;
std::map<std::string, InfoPtr> g_cache;

} // namespace

InfoPtr DefaultMetaCache::Get(const std::string& typeId)
{
    QMutexLocker lock(&g_cacheMutex);
    auto it = g_cache.find(typeId);
    return it == g_cache.end() ? InfoPtr() : it->second;
}

void DefaultMetaCache::Put(const InfoPtr& info)
{
    QMutexLocker lock(&g_cacheMutex);
    ESS_ASSERT(info);
    g_cache.emplace(info->m_typeId, info); // an existing entry stays
}

InfoPtr ObjectBase::MetaInfo() const
{
    std::string typeId = typeid(*this).name();
    InfoPtr result = GetCachedInfo(typeId);
    if (!result) {
        // Built outside the lock: builders of nested classes use the cache themselves.
        boost::shared_ptr<Info> p = const_cast<ObjectBase*>(this)->BuildMetaInfo();
        ESS_ASSERT(p != 0);
        PutInfo(p);
        result = p;
    }
    return result;
}

void ObjectBase::Clear()
{
    KtMetaObjectClearProcessor proc;
    DispatchMeta(this, proc, true);
}

std::wstring ObjectBase::ToString() const
{
    if (auto custom = CustomText()) return *custom;
    KtMetaToStringProcessor proc(L"   ");
    DispatchMeta(const_cast<ObjectBase*>(this), proc, true);
    return proc.Text();
}

} // namespace KtMeta
