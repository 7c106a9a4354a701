#pragma once
#include "Utils/Core/CrossThreadRef.h"

namespace UtilsHL { class iCoreWaitLoop; }

namespace Utils::CtRefImpl {

// Host of cross-thread references over a message thread's wait loop: references post
// to the loop's message object and run on the loop's message thread. Made and destroyed
// on that thread; the loop must outlive the host.
template<>
class CrossThreadRefHostEx<1> : public CrossThreadRefHostBase
{
public:
    explicit CrossThreadRefHostEx(UtilsHL::iCoreWaitLoop& loop);
};

} // namespace Utils::CtRefImpl
