/*
 * Backs the positional msgpack form with a type-code check and a lower bound on encoded size.
 */
#include "KtMeta/KtMetaSerializationProcessor.h"

namespace KtMeta {

void TypeCheckup(unsigned expected, int64_t actual)
{
    if (int64_t(expected) != actual) {
        ESS_THROW_MSG(ESS::Exception, L"Another type expected: expected: " + std::to_wstring(expected) +
                                          L", actual: " + std::to_wstring(actual));
    }
}

uint64_t MinEncodedSize(const Info& info)
{
    // A base with one int32 and a derived class with one string give 2 + 2 = 4 bytes.
    uint64_t n = info.m_base ? MinEncodedSize(*info.m_base) : 0;
    for (const Info::Field& f : info.m_fields) {
        if (f.m_type.m_type == FieldType::tComplexType) {
            n += f.m_type.m_complexType ? MinEncodedSize(*f.m_type.m_complexType) : 0;
        } else {
            n += 2; // code byte and a one-byte value (a vector: 0f 00)
        }
    }
    return n;
}

} // namespace KtMeta
