#include "SettingsTool.h"

#include "ConnectionCheck.h"
#include "KS_Common.h"
#include "KS_Config.h"
#include "KeyPair.h"
#include "SettingsFile.h"
#include "Utiles.h"

#include <QCommandLineParser>
#include <QDir>
#include <QFileInfo>

#include <unistd.h>

namespace SettingsTool {

namespace {

const QCommandLineOption kIp(QStringLiteral("ip"), QStringLiteral("Print server address."),
                             QStringLiteral("HOST"));
const QCommandLineOption kPuerto(QStringLiteral("puerto"), QStringLiteral("Print server port."),
                                 QStringLiteral("PORT"));
const QCommandLineOption kUser(QStringLiteral("user"),
                               QStringLiteral("Default user name for the automatic login."),
                               QStringLiteral("NAME"));
const QCommandLineOption
    kCaFile(QStringLiteral("ca-file"),
            QStringLiteral("PEM file with the site's own CA, trusted besides the system's store "
                           "for an https:// server (\"ca_file\")."),
            QStringLiteral("FILE"));
const QCommandLineOption kPasswordStdin(
    QStringLiteral("password-stdin"),
    QStringLiteral("Read the default password (one line) from standard input; it is stored in "
                   "the system's credential store where there is one (never with --site), else "
                   "encrypted in the settings file. The tool says which."));
const QCommandLineOption kPath(QStringLiteral("path"),
                               QStringLiteral("Print the settings file's path."));
const QCommandLineOption
    kSite(QStringLiteral("site"),
          QStringLiteral("Write the site settings (the defaults of every user of this computer) "
                         "instead of your own. Needs root."));

const QCommandLineOption
    kCheck(QStringLiteral("check"),
           QStringLiteral("Change nothing: show the server the settings give (your own over the "
                          "site's) and check that it answers, one line per step. Exits with 1 "
                          "when a step fails."));

void AddOptions(QCommandLineParser &parser)
{
    parser.setApplicationDescription(QStringLiteral(
        "Sets the given values in the Kestrova client's settings file and saves it; values not\n"
        "given keep what the file holds. Each user's own file wins over the site file for every\n"
        "value it holds. A settings file that exists but cannot be read as settings is left\n"
        "as it is, and nothing is saved."));
    parser.addOptions({kIp, kPuerto, kUser, kCaFile, kPasswordStdin, kPath, kSite, kCheck});
    parser.addHelpOption();
    parser.addVersionOption();
}

int Fail(std::FILE *err, const QString &message)
{
    std::fprintf(err, "kestrova-settings: %s\n", qPrintable(message));
    return 1;
}

// Sets what the options give into data (the password first: one that cannot be encrypted
// changes nothing). False with *error when the password cannot be stored.
bool ApplyValues(const Options &options, const std::function<QByteArray()> &readInput,
                 const std::function<void(const QString &, const QString &)> &set, QString *error)
{
    if (options.passwordFromStdin) {
        bool encrypted = false;
        const QString password = KS_Common::EncryptWithKey(
            QString::fromLatin1(KeyPair::PublicHex), PasswordFromInput(readInput()), &encrypted);
        if (!encrypted) {
            *error = QStringLiteral("the password is too long to encrypt; nothing saved");
            return false;
        }
        set(QStringLiteral("password"), password);
    }
    if (options.ip)
        set(QStringLiteral("ip"), *options.ip);
    if (options.puerto)
        set(QStringLiteral("puerto"), *options.puerto);
    if (options.user)
        set(QStringLiteral("user"), *options.user);
    if (options.caFile)
        set(QStringLiteral("ca_file"), *options.caFile);
    return true;
}

int RunUser(const Options &options, const std::function<QByteArray()> &readInput, std::FILE *out,
            std::FILE *err)
{
    Utiles::Initialize();
    KS_Config &config = *Utiles::Config;
    // Locates the file; keeps what it holds when it exists.
    config.Load();
    if (config.ConfigFile.isEmpty())
        return Fail(err, QStringLiteral("no application-data folder for the settings"));
    if (options.showPath)
        std::fprintf(out, "%s\n", qPrintable(config.ConfigFile));

    QString error;
    const auto set = [&config](const QString &key, const QString &value) {
        config[key] = value.toStdString();
    };
    if (!ApplyValues(options, readInput, set, &error))
        return Fail(err, error);

    KS_Config::SaveError why = KS_Config::SaveError::None;
    if (config.Save(&why)) {
        if (config.PasswordPlace == StoredPassword::Place::Keychain)
            std::fprintf(out, "password stored in %s\n", qPrintable(StoredPassword::StoreName()));
        else if (config.PasswordPlace == StoredPassword::Place::SettingsFile)
            std::fprintf(out, "password stored encrypted in %s (%s: %s)\n",
                         qPrintable(config.ConfigFile), qPrintable(StoredPassword::StoreName()),
                         qPrintable(config.PasswordWhy.isEmpty() ? QStringLiteral("not used")
                                                                 : config.PasswordWhy));
        return 0;
    }
    switch (why) {
    case KS_Config::SaveError::FileUnreadable:
        // Saving over it would drop every value not given here.
        return Fail(err, QStringLiteral("cannot read %1 (not JSON settings, too large, or not "
                                        "readable); nothing saved")
                             .arg(config.ConfigFile));
    case KS_Config::SaveError::Link:
        return Fail(err, QStringLiteral("%1 (or its folder) is a symbolic link; nothing saved")
                             .arg(config.ConfigFile));
    default:
        return Fail(err, QStringLiteral("cannot write %1").arg(config.ConfigFile));
    }
}

int RunSite(const Options &options, const std::function<QByteArray()> &readInput, std::FILE *out,
            std::FILE *err)
{
    const KS_Config config;
    const QString path = config.SiteFile;
    if (path.isEmpty())
        return Fail(err, QStringLiteral("this build has no site settings folder"));
    if (options.showPath)
        std::fprintf(out, "%s\n", qPrintable(path));
    if (::geteuid() != 0)
        return Fail(err, QStringLiteral("--site writes the settings of every user of this "
                                        "computer: run it as root; nothing saved"));

    SettingsFile::ReadResult site = SettingsFile::Read(path);
    if (site.state == SettingsFile::State::Unreadable)
        return Fail(err,
                    QStringLiteral("cannot read %1 (%2); nothing saved").arg(path, site.error));
    ConfigValue data = site.data.is_object() ? std::move(site.data) : ConfigValue::object();

    QString error;
    const auto set = [&data](const QString &key, const QString &value) {
        data[key.toStdString()] = value.toStdString();
    };
    if (!ApplyValues(options, readInput, set, &error))
        return Fail(err, error);

    // Every user reads the site file: the folder and the file are readable by everyone.
    const QString folder = QFileInfo(path).absolutePath();
    if (!QFileInfo::exists(folder)) {
        if (!QDir().mkpath(folder))
            return Fail(err, QStringLiteral("cannot create %1").arg(folder));
        QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                          QFileDevice::ExeOwner | QFileDevice::ReadGroup |
                                          QFileDevice::ExeGroup | QFileDevice::ReadOther |
                                          QFileDevice::ExeOther);
    }
    const auto readable = QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                          QFileDevice::ReadGroup | QFileDevice::ReadOther;
    if (SettingsFile::Write(path, data, readable, &error) != SettingsFile::WriteError::None)
        return Fail(err, QStringLiteral("cannot write %1: %2; nothing saved").arg(path, error));
    return 0;
}

} // namespace

std::optional<Options> Parse(const QStringList &arguments, QString *error)
{
    QCommandLineParser parser;
    AddOptions(parser);
    if (!parser.parse(arguments)) {
        *error = parser.errorText();
        return std::nullopt;
    }
    if (!parser.positionalArguments().isEmpty()) {
        *error = QStringLiteral("unknown argument: %1").arg(parser.positionalArguments().first());
        return std::nullopt;
    }
    Options options;
    if (parser.isSet(kIp))
        options.ip = parser.value(kIp);
    if (parser.isSet(kPuerto))
        options.puerto = parser.value(kPuerto);
    if (parser.isSet(kUser))
        options.user = parser.value(kUser);
    if (parser.isSet(kCaFile))
        options.caFile = parser.value(kCaFile);
    options.passwordFromStdin = parser.isSet(kPasswordStdin);
    options.showPath = parser.isSet(kPath);
    options.site = parser.isSet(kSite);
    options.check = parser.isSet(kCheck);
    if (options.check && (options.ip || options.puerto || options.user || options.caFile ||
                          options.passwordFromStdin || options.showPath || options.site)) {
        *error = QStringLiteral("--check changes nothing and takes no other option");
        return std::nullopt;
    }
    options.help = parser.isSet(QStringLiteral("help")) || parser.isSet(QStringLiteral("help-all"));
    options.version = parser.isSet(QStringLiteral("version"));
    return options;
}

QString HelpText()
{
    QCommandLineParser parser;
    AddOptions(parser);
    QString text = parser.helpText();
    // The usage line names the program as it is installed, whatever the file is called.
    const qsizetype end = text.indexOf(QLatin1Char('\n'));
    return QStringLiteral("Usage: kestrova-settings [options]") + text.mid(end);
}

QString VersionText()
{
    return QStringLiteral("kestrova-settings " KESTROVA_VERSION);
}

QString PasswordFromInput(const QByteArray &input)
{
    QByteArray line = input;
    const qsizetype end = line.indexOf('\n');
    if (end >= 0)
        line.truncate(end);
    if (line.endsWith('\r'))
        line.chop(1);
    return QString::fromUtf8(line);
}

int Run(const Options &options, const std::function<QByteArray()> &readInput, std::FILE *out,
        std::FILE *err)
{
    if (options.help) {
        std::fputs(qPrintable(HelpText()), out);
        return 0;
    }
    if (options.version) {
        std::fprintf(out, "%s\n", qPrintable(VersionText()));
        return 0;
    }
    if (options.check)
        return ConnectionCheck::Run(out);
    return options.site ? RunSite(options, readInput, out, err)
                        : RunUser(options, readInput, out, err);
}

} // namespace SettingsTool
