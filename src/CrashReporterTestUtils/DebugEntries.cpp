/*
 * Provides two debug entries that register themselves during static initialisation. The heap test
 * runs a fixed allocate, free half, free rest sequence through an allocator class given as
 * template argument, pausing so that memory use can be watched from outside. The cast test prints
 * whether a base subobject shares the address of its object, then throws an object with several
 * bases and examines it through an exception_ptr.
 */
#include "CrashReporterTestUtils/DebugEntries.h"

#include <cstdlib>
#include <exception>
#include <functional>
#include <iostream>
#include <string>
#include <typeinfo>
#include <vector>

#include <boost/format.hpp>
#include <fmt/format.h>

#include "ESS/Assert.h"
#include "Platform/Linux/ExceptionUtils.h"
#include "Platform/Base/TypeName.h"
#include "Utils/Core/AppEntry.h"
#include "Utils/Core/QtMsgHandler.h"

namespace CrashReporterTestUtils {

namespace {

// --- Heap test ----------------------------------------------------------------------

struct AllocCRT
{
    static void* Alloc(unsigned size)
    {
        void* p = std::malloc(size);
        ESS_ASSERT(p);
        return p;
    }
    static void Free(void* p)
    {
        ESS_ASSERT(p);
        std::free(p);
    }
};

// End of input does not block: getline returns at once.
void Pause(const std::string& text)
{
    std::cout << text << std::endl;
    std::string line;
    std::getline(std::cin, line);
    // End of input leaves the stream in a failed state; clearing it lets the next Pause try to
    // read again.
    std::cin.clear();
}

// TAlloc supplies static Alloc and Free. Freed slots are set to null, which is how the last pass
// knows what is left, since Free treats null as fatal.
template<class TAlloc>
void HeapTest(unsigned size, unsigned count)
{
    std::vector<void*> blocks;
    // Reserved up front so that growth of the vector itself does not disturb the heap between the
    // blocks.
    blocks.reserve(count);
    for (unsigned i = 0; i < count; ++i) blocks.push_back(TAlloc::Alloc(size));

    Pause(fmt::format("allocated {} x {} via {}...", Utils::BytesToText(size, 1024, 1, "%1%2").toStdString(), count,
                      Platform::CleanTypeName(typeid(TAlloc).name())));

    // Takes the even indices, so with 1000 blocks 500 are freed and each gap lies between blocks
    // still in use by index.
    for (size_t i = 0; i < blocks.size(); i += 2) {
        TAlloc::Free(blocks[i]);
        blocks[i] = nullptr;
    }
    Pause("Half free...");

    for (void*& p : blocks)
        if (p) {
            TAlloc::Free(p);
            p = nullptr;
        }
    Pause("Full free...");
}

int WinHeapTestEntry(const Utils::ArgStringList&)
{
    // 524288 bytes x 1000 is 500 MiB at the peak and 250 MiB after the first half is freed.
    HeapTest<AllocCRT>(524288, 1000);
    return 0;
}

// --- Cast self-test -------------------------------------------------------------------

// The run-time type name in its readable form.
std::string TypeName(const std::type_info& type) { return Platform::Demangle(type.name()); }

template<class TFrom, class TTo>
void PrintCast(const TFrom& object)
{
    const TTo& base = object;
    // Compared as void pointers because comparing the typed ones would first convert the derived
    // pointer to the base, and the result would be equal every time.
    const bool same = static_cast<const void*>(&base) == static_cast<const void*>(&object);
    std::cout << boost::format("Cast %s -> %s is %s") % TypeName(typeid(TFrom)) % TypeName(typeid(TTo)) % (same ? "same" : "not same")
              << std::endl;
}

void CastTest()
{
    {
        struct A
        {
            virtual ~A() = default;
        };
        struct B : A {};
        PrintCast<B, A>(B());
    }

    struct A
    {
        virtual ~A() = default;
        std::string a;
    };
    struct B : A
    {
        std::string b;
    };
    // std::exception is the second base, placed after the non-empty B, so the cast from D below
    // changes the address and prints "not same".
    struct C : B, std::exception
    {
        std::string message = "Everything is fine";
        const char* what() const noexcept override { return message.c_str(); }
    };
    struct D : C
    {
        std::string d;
    };
    PrintCast<D, std::exception>(D());

    // Where Windows inspects the thrown object in an exception filter, here the caught
    // object is inspected through its exception pointer.
    const std::function<void()> thrower = [] { throw D(); };
    try {
        thrower();
    } catch (...) {
        // The exception_ptr keeps the thrown object alive, so x stays valid while it is printed.
        const std::exception_ptr e = std::current_exception();
        std::cout << LinuxExcept::ThrownTypeName(e) << std::endl;
        if (const std::exception* x = LinuxExcept::ExceptionCast<std::exception>(e))
            std::cout << " what: " << x->what() << std::endl;
    }
}

int WinExceptionsTestEntry(const Utils::ArgStringList&)
{
    CastTest();
    return 0;
}

Utils::AppEntryRegistrar g_heapTest("WinHeapTest", &WinHeapTestEntry, true);
Utils::AppEntryRegistrar g_exceptionsTest("WinExceptionsTest", &WinExceptionsTestEntry, true);

} // namespace

void LinkCrasherEntry();

// Calling this pulls in this object file with its two registrars, and through LinkCrasherEntry the
// one in Crasher.cpp.
void LinkDebugEntries() { LinkCrasherEntry(); }

} // namespace CrashReporterTestUtils
