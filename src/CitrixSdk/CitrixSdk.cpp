/*
 * Forwards a call through a bounds-checked slot of the winstation driver's procedure table.
 */
#include "CitrixSdk/CitrixSdk.h"

namespace CitrixSdk {

int VdCallWd(VD* pVd, uint16_t index, void* pArg1, void* pArg2)
{
    // A null pVd shares the error of an empty slot; with ProcCount 8, index 7 is the last
    // accepted.
    DLLLINK* link = pVd ? pVd->pWdLink : nullptr;
    if (!link || !link->pProcedures || index >= link->ProcCount || !link->pProcedures[index])
        return CLIENT_ERROR_NULL_MEM_POINTER;
    return reinterpret_cast<PWDPROCEDURE>(link->pProcedures[index])(link->pData, pArg1, pArg2);
}

} // namespace CitrixSdk
