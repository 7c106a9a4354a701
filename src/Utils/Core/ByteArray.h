#pragma once
#include <string>

#include <boost/shared_ptr.hpp>

namespace Utils {

// The byte buffer that crosses component borders. A small value type: a copy shares
// the data object (one atomic increment); bytes are copied only when a holder changes
// data that other holders still share (copy on write).
//
// States: null (no data object, Size 0), empty (null or size 0; an empty buffer with a
// data object keeps its capacity), or holding Size bytes. Sizes and capacities are
// unsigned 32-bit; a size that would pass 2^32 - 1 is a fatal assertion.
//
// One object is used by one thread at a time; copies sharing data may live on other
// threads. Every misuse is a fatal assertion (nothing fails softly).
class ByteArray
{
public:
    // Shared record: exactly m_capacity bytes, the first m_size in use. Made only
    // through Create (the record and its bytes are one allocation).
    class ByteArrayData
    {
    public:
        static boost::shared_ptr<ByteArrayData> Create(unsigned capacity, unsigned size);

        unsigned char* m_bytes;
        unsigned m_capacity;
        unsigned m_size;

    private:
        ByteArrayData(unsigned char* bytes, unsigned capacity, unsigned size);
    };

    // The only road to writable data: detaches shared data first.
    class DataWrap
    {
    public:
        DataWrap() = default;
        explicit DataWrap(boost::shared_ptr<ByteArrayData> data) : m_data(std::move(data)) {}

        ByteArrayData& Get();
        const ByteArrayData* Peek() const { return m_data.get(); }
        bool IsNull() const { return !m_data; }
        void Reset(boost::shared_ptr<ByteArrayData> data) { m_data = std::move(data); }

    private:
        boost::shared_ptr<ByteArrayData> m_data;
    };

    // Null buffer.
    ByteArray() = default;
    // Capacity s.size(), holding the string's bytes; an empty string is fatal.
    explicit ByteArray(const std::string& s);
    // Copies size bytes from p (never null, even for size 0) into a data object of the
    // given capacity (0: exactly size; a non-zero capacity below size is fatal).
    ByteArray(const void* p, unsigned size, unsigned capacity = 0);
    // size bytes set to fill, with the same capacity rule.
    ByteArray(unsigned size, unsigned char fill, unsigned capacity = 0);

    bool IsNull() const { return m_data.IsNull(); }
    bool IsEmpty() const { return Size() == 0; }
    unsigned Size() const { const auto* d = m_data.Peek(); return d ? d->m_size : 0; }
    // Allocated bytes; 0 for a null buffer.
    unsigned Capacity() const { const auto* d = m_data.Peek(); return d ? d->m_capacity : 0; }
    bool IsValidIndex(unsigned index) const { return index < Size(); }

    const unsigned char& operator[](unsigned index) const;
    // Both fatal on a null buffer. The writable form detaches shared data first.
    const unsigned char* Data() const;
    unsigned char* Data();

    // Hex dump of the bytes from offset on, at most maxBytes (0: all) and "(...)" when
    // cut; empty text for a null or empty buffer; an offset above Size is fatal.
    std::string ToString(unsigned maxBytes = 0, unsigned offset = 0) const;

    void AssertIsNotNull() const;

    // Appends size bytes from p (never null). A null buffer first gets a data object of
    // capacity size. Bytes that do not fit grow the buffer to exactly the needed
    // capacity when allowResize, else it is fatal.
    void Append(const void* p, unsigned size, bool allowResize = true);
    // The same with the bytes of another (non-null) buffer.
    void Append(const ByteArray& ba, bool allowResize = true);
    // Sets the size within the capacity; no reallocation, no clearing.
    void Resize(unsigned size);
    // Sets bytes 0..size-1 to value and the size to size, within the capacity.
    void Fill(unsigned size, unsigned char value);
    // Removes the first size bytes and returns them (capacity exactly size); the rest
    // moves to the front, the capacity stays. Holders sharing the old data keep it.
    ByteArray CutFromBegin(unsigned size);

    // Same bytes; a null and an empty buffer are equal.
    friend bool operator==(const ByteArray& a, const ByteArray& b);

private:
    DataWrap m_data;
};

} // namespace Utils
