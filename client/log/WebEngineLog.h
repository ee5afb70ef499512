#pragma once

#include <QByteArray>

// The web engine's own chatter (the qt.webenginecontext category and Chromium's ERROR lines,
// about 25 lines a job) says nothing an administrator can act on, and would fill the user's
// journal. It is off unless KESTROVA_WEB_ENGINE_LOG=1 asks for it, for debugging.
namespace WebEngineLog {

// The Chromium switches (as in QTWEBENGINE_CHROMIUM_FLAGS) with Chromium's own logging cut to
// fatal errors, unless flags choose a log level already.
QByteArray QuietFlags(const QByteArray &flags);

// Before the application and its web engine exist: quiets both, unless asked not to. Rules in
// QT_LOGGING_RULES still win over the ones set here.
void Install();

} // namespace WebEngineLog
