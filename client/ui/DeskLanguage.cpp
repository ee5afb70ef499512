#include "DeskLanguage.h"

#include "JobLog.h"

#include <QCoreApplication>
#include <QDir>
#include <QLocale>

namespace DeskLanguage {

namespace {
// Where qt_add_translations puts the compiled translations.
const QString kFolder = QStringLiteral(":/i18n");
const QString kPrefix = QStringLiteral("kestrova_");
} // namespace

std::unique_ptr<QTranslator> Install(const QString &setting, const JobLog &log)
{
    const QString language = setting.trimmed().toLower();
    if (language.isEmpty() || language == QLatin1String("es"))
        return nullptr;
    auto translator = std::make_unique<QTranslator>();
    const bool system = language == QLatin1String("system");
    const QLocale locale = system ? QLocale::system() : QLocale(language);
    if (!translator->load(locale, QStringLiteral("kestrova"), QStringLiteral("_"), kFolder)) {
        // A desk whose language has no translation (a Spanish or a German desk) keeps the
        // texts as they are written; a language the settings name but the client lacks is
        // said in the log.
        if (!system)
            log.Failure(QStringLiteral("language %1: no translation, the texts stay Spanish")
                            .arg(JobLog::Quote(setting)));
        return nullptr;
    }
    QCoreApplication::installTranslator(translator.get());
    log.Step(QStringLiteral("language %1: the windows' texts in %2")
                 .arg(JobLog::Quote(setting),
                      QLocale::languageToString(QLocale(translator->language()).language())));
    return translator;
}

QStringList BuiltIn()
{
    QStringList languages;
    for (const QString &file : QDir(kFolder).entryList({kPrefix + QStringLiteral("*.qm")}))
        languages << file.mid(kPrefix.size()).chopped(3);
    return languages;
}

} // namespace DeskLanguage
