#pragma once
#include <memory>

#include "Utils/IBasicInterface.h"

// The start-up shared by both deliverables: the executable-name record from the
// arguments (markers "{" and "}"), "main()" on the "Loading" node, the environment,
// the delayed initialisers, the application exception hook and the Qt message hook, and
// the start banner in the debug log. Deleting the result removes the two hooks.
// Start-up thread. The record and the initialisers are made once per process: a later
// call (a plug-in opened again) keeps them and installs the hooks again.
std::unique_ptr<Utils::IVirtualDestroy> AppStartWithAsyncDest(int argc, char* argv[]);
