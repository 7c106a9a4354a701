#pragma once
#include <map>
#include <memory>

#include "KtLogV2/KtLogTagV2.h"
#include "Utils/Core/IBasicInterface.h"
#include "Utils/Core/QtMsgHandler.h"

// The start-up shared by the engine program and the plug-in: the executable-name record
// (split at "{" and "}"), "main()" on the "Loading" node, "QT_BEARER_POLL_TIMEOUT" =
// "-1", the delayed initialisers (which fill the entry registry), the application
// exception hook and the Qt message hook, and the start banner in the debug log. The
// hooks stay installed while the returned holder lives; destroying it removes the Qt
// hook, then the exception hook. Start-up thread. The record and the initialisers
// belong to the process: a later call (the plug-in opened again after a close) keeps
// them and installs the hooks again.
std::unique_ptr<Utils::IVirtualDestroy> AppStartWithAsyncDest(int argc, char* argv[]);

// The Qt message hook: one record on the node "R.QtMsg" with the tag of the message
// type ("QtDebug", "QtWarning", ...; the standard Info tag for a type not in the map):
// "[category] " (unless "default" or empty), the text, then " @ file:line function"
// when known. Passes the message on. Any thread. Fatal: before the delayed
// initialisers ran ("g_qtTags"), a message without context ("m_pContext != 0").
Utils::QtMsgHandler::HookResult QtMsgHook(const Utils::QtMsgHandler::Msg& msg);

// The map from Qt message type to tag; null before the delayed initialisers ran.
const std::map<int, std::shared_ptr<KtLogV2::Tag>>* QtTags();
