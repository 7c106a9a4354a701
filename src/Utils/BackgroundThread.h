#pragma once
#include <memory>
#include <string>

#include <boost/function.hpp>

#include "Utils/Core/IBasicInterface.h"

namespace Utils {

// A worker thread with a first-in first-out queue of functions, run one at a time.
// Exec and ExecSync may be called from any thread. Destroying the object runs what was
// queued before, then joins the worker; it must be destroyed on another thread than
// the worker (fatal otherwise). Empty functions are fatal ("f", "fn").
class IWorkerThread : public IVirtualDestroy
{
public:
    // Queues f and returns at once; from the worker, f runs after the current item.
    virtual void Exec(const boost::function<void()>& f) = 0;
    // Runs f on the worker and waits up to timeoutMs (0xFFFFFFFF: no limit). False on
    // time-out: f stays queued and runs later. On the worker itself f runs at once.
    virtual bool ExecSync(const boost::function<void()>& f, unsigned timeoutMs) = 0;
};

// Returns once the worker thread runs. name: as for Platform::Thread.
std::unique_ptr<IWorkerThread> CreateBackgroundThread(const std::string& name);

} // namespace Utils
