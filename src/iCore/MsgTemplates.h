#pragma once
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include "ESS/Exception.h"
#include "iCore/IcoreAssert.h"
#include "iCore/MsgBase.h"

namespace iCore {

namespace detail {

template<class T>
std::string TypeText()
{
    return ESS::CleanTypeName(typeid(T).name());
}

// Deletes a parameter that the message owns; a null owned pointer is fatal ("p != 0").
template<class P>
void DeleteIfPointer(P& p)
{
    if constexpr (std::is_pointer_v<P>) {
        ICORE_ASSERT_TEXT(p != 0, "p != 0");
        delete p;
        p = nullptr;
    }
}

} // namespace detail

// A posted call of a member function of obj with one parameter stored by value. With
// keepParam false a pointer parameter is owned and deleted with the message; only a
// message with keepParam true may be cloned (fatal "m_keepParam").
template<class Obj, class MemFn, class P>
class MsgParam : public MsgBase
{
public:
    template<class PArg>
    MsgParam(Obj* obj, MemFn memFn, PArg&& param, bool keepParam)
        : MsgBase(obj), m_obj(obj), m_memFn(memFn), m_param(std::forward<PArg>(param)),
          m_keepParam(keepParam)
    {
    }

    ~MsgParam() override
    {
        if (!m_keepParam) detail::DeleteIfPointer(m_param);
    }

    void Execute() override
    {
        CheckDestination();
        CheckDestinationSignature();
        (m_obj->*m_memFn)(m_param);
    }

    MsgBase* Clone() const override
    {
        ICORE_ASSERT_TEXT(m_keepParam, "m_keepParam");
        return new MsgParam(m_obj, m_memFn, m_param, true);
    }

    std::string ToString() const override
    {
        return "Msg " + detail::TypeText<Obj*>() + " param " + detail::TypeText<P>();
    }

private:
    Obj* m_obj;
    MemFn m_memFn;
    P m_param;
    bool m_keepParam;
};

// A posted call of a member function without parameters.
template<class Obj, class MemFn>
class MsgSimple : public MsgBase
{
public:
    MsgSimple(Obj* obj, MemFn memFn) : MsgBase(obj), m_obj(obj), m_memFn(memFn) {}

    void Execute() override
    {
        CheckDestination();
        CheckDestinationSignature();
        (m_obj->*m_memFn)();
    }

    MsgBase* Clone() const override { return new MsgSimple(m_obj, m_memFn); }

    std::string ToString() const override { return "Msg " + detail::TypeText<Obj*>(); }

private:
    Obj* m_obj;
    MemFn m_memFn;
};

template<class Obj, class Base, class Arg, class P>
MsgBase* MakeMsgParam(Obj* obj, void (Base::*memFn)(Arg), P&& param, bool keepParam)
{
    using Stored = std::decay_t<P>;
    return new MsgParam<Obj, void (Base::*)(Arg), Stored>(obj, memFn, std::forward<P>(param), keepParam);
}

template<class Obj, class Base>
MsgBase* MakeMsgSimple(Obj* obj, void (Base::*memFn)())
{
    return new MsgSimple<Obj, void (Base::*)()>(obj, memFn);
}

} // namespace iCore
