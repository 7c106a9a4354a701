/*
 * Keeps raw pointers in a vector and, when it owns them, deletes the objects as their elements are
 * removed. Clear, the destructor and a shrinking Resize all go through DeleteRange, which frees
 * each object with DoDelete before closing the gap.
 */
#pragma once
#include <vector>

#include <boost/noncopyable.hpp>

#include "ESS/Assert.h"

namespace Utils {

// A vector of pointers that may own its objects, with checked access. Every misuse is
// fatal. The flags are fixed at construction. Owner's thread only.
template<class T>
class ManagedList : boost::noncopyable
{
public:
    explicit ManagedList(bool ownsItems = true, bool allowNullItems = false)
        : m_ownsItems(ownsItems), m_allowNullItems(allowNullItems) {}

    ~ManagedList() { Resize(0); }

    bool OwnsItems() const { return m_ownsItems; }
    bool AllowNullItems() const { return m_allowNullItems; }

    unsigned Size() const { return unsigned(m_list.size()); }
    size_t size() const { return m_list.size(); }
    bool IsEmpty() const { return m_list.empty(); }

    using const_iterator = typename std::vector<T*>::const_iterator;
    const_iterator begin() const { return m_list.begin(); }
    const_iterator end() const { return m_list.end(); }

    T* operator[](unsigned index) const
    {
        ESS_ASSERT(index < m_list.size());
        return m_list[index];
    }

    // An owning list takes over the object, so it must come from new and be added only once, or it
    // would be deleted twice.
    void Add(T* item)
    {
        if (!m_allowNullItems) ESS_ASSERT(item != 0);
        m_list.push_back(item);
    }

    T* Front() const
    {
        ESS_ASSERT(!m_list.empty());
        return m_list.front();
    }

    T* Back() const
    {
        ESS_ASSERT(!m_list.empty());
        return m_list.back();
    }

    void Clear() { Resize(0); }

    void Resize(unsigned newSize)
    {
        // Also lets an empty list be cleared or destroyed: DeleteRange would fail its check that
        // from indexes an element.
        if (newSize == m_list.size()) return;
        if (newSize > m_list.size()) {
            // Growing fills the new slots with null, so it needs a list that allows null items.
            ESS_ASSERT(m_allowNullItems);
            m_list.resize(newSize, nullptr);
        } else {
            DeleteRange(newSize, unsigned(m_list.size()));
        }
        ESS_ASSERT(m_list.size() == newSize);
    }

    // Removes [from, to); from must index an element.
    void DeleteRange(unsigned from, unsigned to)
    {
        ESS_ASSERT(from < m_list.size());
        ESS_ASSERT(to <= m_list.size());
        ESS_ASSERT(from <= to);
        // Slots stay in place during the loop so that the indexes remain valid. With five
        // elements, DeleteRange(1, 3) frees 1 and 2, then one erase leaves the former 0, 3 and 4.
        for (unsigned i = from; i < to; ++i) DoDelete(i, false);
        m_list.erase(m_list.begin() + from, m_list.begin() + to);
    }

    // Deletes the owned element at index; erase also removes its slot.
    void DoDelete(unsigned index, bool erase)
    {
        ESS_ASSERT(IndexInRange(index));
        if (m_ownsItems) {
            delete m_list[index];
            // With erase false the slot remains as null, even in a list that forbids null items,
            // until the caller removes it.
            m_list[index] = nullptr;
        }
        if (erase) m_list.erase(m_list.begin() + index);
    }

private:
    bool IndexInRange(unsigned index) const { return index < m_list.size(); }

    bool m_ownsItems;
    bool m_allowNullItems;
    std::vector<T*> m_list;
};

} // namespace Utils
