/*
 * Compares a signature copied earlier with the object's current word; a mismatch is fatal.
 */
#include "iCore/ICheckObject.h"

#include "iCore/IcoreAssert.h"

namespace iCore {

void ICheckObject::SignatureCheck(int signature) const
{
    ICORE_ASSERT_TEXT(signature == CheckSignature(), "signature == m_checkSignature.Get()");
}

} // namespace iCore
