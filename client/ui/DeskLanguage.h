#pragma once

#include <QString>
#include <QTranslator>
#include <memory>

class JobLog;

// The language of the client's windows, as the setting "language" names it: empty or "es"
// keeps the texts as they are written (Spanish), "en" is English, "system" follows the desk's
// own language where a translation for it is built in (else the written texts). The menus and
// dialogs Qt itself provides are left as Qt makes them.
namespace DeskLanguage {

// The built-in translation for the setting, installed in the application, or null when the
// written texts stay. The translation lasts as long as the returned object.
std::unique_ptr<QTranslator> Install(const QString &setting, const JobLog &log);

// The translations built into the client, by language ("en").
QStringList BuiltIn();

} // namespace DeskLanguage
