#include "SettingsTool.h"

#include <QCoreApplication>
#include <QFile>
#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("kestrova-settings"));
    QCoreApplication::setApplicationVersion(QStringLiteral(KESTROVA_VERSION));

    QString error;
    const std::optional<SettingsTool::Options> options =
        SettingsTool::Parse(QCoreApplication::arguments(), &error);
    if (!options) {
        std::fprintf(stderr, "kestrova-settings: %s\nSee kestrova-settings --help.\n",
                     qPrintable(error));
        return 1;
    }
    const auto readInput = [] {
        QFile input;
        return input.open(stdin, QIODevice::ReadOnly) ? input.readAll() : QByteArray();
    };
    return SettingsTool::Run(*options, readInput, stdout, stderr);
}
