/*
 * Implements the kestrova-settings command. Parse turns the arguments into Options, checking
 * addresses, ports, key names and which options may go together, and Run picks one action from
 * them. Help, version and the no-option case only print text. --check hands over to
 * ConnectionCheck and --show lists the effective values. Otherwise RunUser or RunSite apply the
 * given values through a SettingsEditor by way of ApplyValues, which checks locks before changing
 * anything, and then save. Run reports each outcome through finished; for --check that call may
 * come later, from the event loop.
 */
#include "SettingsTool.h"

#include "ConnectionCheck.h"
#include "KS_Common.h"
#include "KS_Config.h"
#include "KS_Init.h"
#include "KestrovaWire.h"
#include "KeyPair.h"
#include "ServerAddress.h"
#include "SettingsEditor.h"
#include "SettingsFile.h"
#include "SettingsKeys.h"
#include "SpoolDays.h"
#include "Utiles.h"

#include <algorithm>

#include <QCommandLineParser>
#include <QDir>
#include <QFileInfo>

#include <unistd.h>

namespace SettingsTool {

namespace {

// Values stay text here. Parse checks only ip and puerto, and an empty value given through any
// value option asks for the site's value rather than writing one.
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
// Only a flag: the password itself comes from readInput, and PasswordFromInput keeps its first
// line.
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

const QCommandLineOption
    kShow(QStringLiteral("show"),
          QStringLiteral("Change nothing: show each value the client uses and the file it comes "
                         "from (the password only as set or not set)."));
// Parse refuses a KEY that is unknown or not lockable in SettingsKeys::kTable, and refuses --lock
// or --unlock given without --site.
const QCommandLineOption
    kLock(QStringLiteral("lock"),
          QStringLiteral("With --site: lock KEY, so that users' own files cannot change it "
                         "(\"locked\"). Only ip, puerto and ca_file can be locked. May be "
                         "repeated."),
          QStringLiteral("KEY"));
const QCommandLineOption kUnlock(QStringLiteral("unlock"),
                                 QStringLiteral("With --site: let users set KEY again. May be "
                                                "repeated."),
                                 QStringLiteral("KEY"));
const QCommandLineOption kUnset(QStringLiteral("unset"),
                                QStringLiteral("Remove KEY from the file, so that the site's value "
                                               "(or none) applies again. May be repeated."),
                                QStringLiteral("KEY"));

// Names in the order of SettingsKeys::kTable. With lockableOnly, only entries marked lockable are
// listed, for the error that says which keys can be locked.
QString KnownKeys(bool lockableOnly = false)
{
    QStringList names;
    for (const SettingsKeyInfo &info : SettingsKeys::kTable) {
        if (info.lockable || !lockableOnly)
            names << QString::fromLatin1(info.name);
    }
    return names.join(QStringLiteral(", "));
}

void AddOptions(QCommandLineParser &parser)
{
    parser.setApplicationDescription(
        QStringLiteral(
            "Sets the given values in the Kestrova client's settings file and saves it; values\n"
            "not given keep what the file holds. Each user's own file wins over the site file\n"
            "for every value it holds; an empty value is not written and leaves the site's.\n"
            "Keys the site file locks (\"locked\") cannot be set in a user's file. A settings\n"
            "file that exists but cannot be read as settings is left as it is, and nothing is\n"
            "saved. Ports are numbers from 1 to 65535. Keys: %1.\n"
            "Exit status: 0 done, 1 failed, 2 no option given.")
            .arg(KnownKeys()));
    // Help and version are added by the parser itself, so Parse reads them back by their option
    // names rather than through constants.
    parser.addOptions({kIp, kPuerto, kUser, kCaFile, kPasswordStdin, kUnset, kLock, kUnlock, kPath,
                       kSite, kShow, kCheck});
    parser.addHelpOption();
    parser.addVersionOption();
}

// Every refusal is one line on err with the program name in front. It always yields 1, so a caller
// can return it directly as the exit code.
int Refuse(std::FILE *err, const QString &message)
{
    std::fprintf(err, "kestrova-settings: %s\n", qPrintable(message));
    return 1;
}

// Applies what the options give through editor. Fails when nothing may be saved;
// memory is then as it was: locks are checked before any change, and the password goes first
// (one that cannot be encrypted changes nothing).
Done ApplyValues(const Options &options, const QString &password, SettingsEditor &editor)
{
    // Maps the editor's outcome to a Done. Only a password too long to encrypt fails; every other
    // outcome, Locked included, counts as done.
    const auto apply = [&](SettingsKey key, const QString &text) -> Done {
        switch (editor.SetText(key, text)) {
        case SettingsEditor::Outcome::Locked:
            // Only an empty value gets here (a value is refused below, before any change): it
            // asks for the site's value, which a locked key has anyway.
            return {};
        case SettingsEditor::Outcome::PasswordTooLong:
            return Fail("the password is too long to encrypt; nothing saved");
        default:
            return {};
        }
    };
    // Locks first, so that a refused key leaves memory as it was.
    const std::pair<SettingsKey, const std::optional<QString> *> given[] = {
        {SettingsKey::Ip, &options.ip},
        {SettingsKey::Puerto, &options.puerto},
        {SettingsKey::User, &options.user},
        {SettingsKey::CaFile, &options.caFile},
    };
    // This pass changes nothing yet. For example, --ip with a non-empty host on a key the site
    // locks fails here, before the password or any other value is touched.
    for (const auto &[key, value] : given) {
        if (value->has_value() && !(*value)->isEmpty() && editor.IsLocked(key)) {
            return Fail(QStringLiteral("\"%1\" is locked by the site settings; nothing saved")
                            .arg(SettingsKeys::Name(key)));
        }
    }
    // The password goes before the other values, so one that cannot be encrypted fails while
    // nothing else has changed.
    if (options.passwordFromStdin) {
        if (Done applied = apply(SettingsKey::Password, password); !applied)
            return applied;
    }
    for (const auto &[key, value] : given) {
        if (!value->has_value())
            continue;
        if (Done applied = apply(key, **value); !applied)
            return applied;
    }
    // Parse accepted only names that Find knows, so the dereference holds. Unsetting runs after
    // every set, so --ip X --unset ip ends with ip removed.
    for (const QString &name : options.unset)
        editor.Unset(*SettingsKeys::Find(name));
    return {};
}

// A value option counts when it is given at all, even empty, since an empty value still edits the
// file. --path, --site, --show and --check alone change nothing.
bool ChangesSomething(const Options &options)
{
    return options.ip || options.puerto || options.user || options.caFile ||
           options.passwordFromStdin || !options.unset.isEmpty() || !options.lock.isEmpty() ||
           !options.unlock.isEmpty();
}

// Adds and removes names in the site file's "locked", keeping the order and anything else
// written there by hand.
void ApplyLocks(const Options &options, ConfigValue &site)
{
    // Without lock changes the site object is left as it is, so no empty "locked" array is added.
    if (options.lock.isEmpty() && options.unlock.isEmpty())
        return;
    const std::string member = SettingsKeys::kLocked;
    // A "locked" member that is not an array is replaced by a new array holding only the names
    // locked in this run.
    ConfigValue locked =
        site.contains(member) && site[member].is_array() ? site[member] : ConfigValue::array();
    // A name already present is not added twice. Unlock runs after lock and removes every copy, so
    // --lock ip --unlock ip leaves ip unlocked.
    for (const QString &name : options.lock) {
        const std::string key = name.toStdString();
        if (std::find(locked.begin(), locked.end(), ConfigValue(key)) == locked.end())
            locked.push_back(key);
    }
    for (const QString &name : options.unlock) {
        const ConfigValue key(name.toStdString());
        locked.erase(std::remove(locked.begin(), locked.end(), key), locked.end());
    }
    site[member] = std::move(locked);
}

// Where a password given on standard input went when the user's file did not take it: it was
// empty, or the same as the site file's.
QString PasswordNotStored(const QString &given, const KS_Config &config)
{
    // A non-empty password that reaches this is reported as the site's. For an empty one, the site
    // file is named only when it holds a password; otherwise the second argument is empty.
    const bool siteHasOne = KS_Config::Holds(config.SiteValue(QStringLiteral("password")));
    if (!given.isEmpty())
        return QStringLiteral("password not stored in %1: it is the site file's (%2), which "
                              "applies")
            .arg(config.ConfigFile, config.SiteFile);
    return QStringLiteral("password: none in %1 (an empty password was given)%2")
        .arg(config.ConfigFile,
             siteHasOne ? QStringLiteral("; the site file's (%1) applies").arg(config.SiteFile)
                        : QString());
}

// One line per key: its effective value and where it comes from; first a line for a settings
// file that is there but cannot be read, whose values are then not used.
int Show(std::FILE *out)
{
    // Folder::Leave: showing never creates the settings folder.
    Utiles::Create();
    KS_Config &config = *Utiles::Config;
    config.Load(KS_Config::Folder::Leave);
    if (config.SiteFileState == SettingsFile::State::Unreadable)
        std::fprintf(out, "site file %s unreadable: %s\n", qPrintable(config.SiteFile),
                     qPrintable(config.SiteFileError));
    if (config.ConfigFileState == SettingsFile::State::Unreadable)
        std::fprintf(out, "user file %s unreadable: %s\n", qPrintable(config.ConfigFile),
                     qPrintable(config.ConfigFileError));
    // One line per key of the table, in table order, followed by one more line for the expiry
    // days.
    for (const SettingsKeyInfo &info : SettingsKeys::kTable) {
        const QString name = QString::fromLatin1(info.name);
        const ConfigValue value = config.Get(name);
        QString shown;
        // A secret is shown only as set or not set, judged by whether its text is empty.
        if (info.secret) {
            shown = KS_Config::TextOf(value).isEmpty() ? QStringLiteral("not set")
                                                       : QStringLiteral("set");
        } else {
            // Quoted and escaped as JSON: a value cannot play tricks on the terminal.
            const ConfigValue text = value.is_null() ? ConfigValue(info.defaultText) : value;
            // A null value has already been swapped for the table's default text, so an unset key
            // shows what the client falls back to. Non-ASCII characters are escaped, and invalid
            // UTF-8 is replaced instead of throwing.
            shown = QString::fromStdString(
                text.dump(-1, ' ', true, nlohmann::detail::error_handler_t::replace));
        }
        QString from;
        switch (config.OriginOf(name)) {
        case KS_Config::Origin::User:
            from = QStringLiteral("user file %1").arg(config.ConfigFile);
            break;
        case KS_Config::Origin::Site:
            from = QStringLiteral("site file %1").arg(config.SiteFile);
            break;
        case KS_Config::Origin::Default:
            from = QStringLiteral("default");
            break;
        }
        // HoldsOwn marks a user value that exists but that the lock overrides, so the line says it
        // is ignored.
        if (config.IsLocked(name)) {
            from += config.HoldsOwn(name) ? QStringLiteral(", locked; the user file's value "
                                                           "is ignored")
                                          : QStringLiteral(", locked");
        }
        std::fprintf(out, "%s: %s (%s)\n", info.name, qPrintable(shown), qPrintable(from));
    }
    // The print backend's key, read from the site's settings by the backend's own rule.
    const kestrova::settings::SpoolDays days = kestrova::settings::SpoolDaysFromSettings(
        config.SiteData.is_object()
            ? config.SiteData.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace)
            : std::string());
    // The days come from the site settings alone, passed as serialized text, or from an empty text
    // when the site data is not an object. Any problem the reader reports is appended to the
    // origin.
    QString daysFrom = days.fromSite ? QStringLiteral("site file %1").arg(config.SiteFile)
                                     : QStringLiteral("default");
    if (!days.problem.empty())
        daysFrom += QStringLiteral("; site file %1: %2")
                        .arg(config.SiteFile, QString::fromStdString(days.problem));
    std::fprintf(out, "%s: %d (%s)\n", kestrova::wire::ExpiryDaysKey.data(), days.days,
                 qPrintable(daysFrom));
    return 0;
}

// Edits the calling user's own file. Load locates it; without changes only --path prints.
// Otherwise the values go through an editor built with the key pair, and after saving it reports
// where a password ended up.
int RunUser(const Options &options, const std::function<QByteArray()> &readInput, std::FILE *out,
            std::FILE *err)
{
    Utiles::Create();
    KS_Config &config = *Utiles::Config;
    const bool changes = ChangesSomething(options);
    // Locates the file; keeps what it holds when it exists. Only a change creates the folder.
    config.Load(changes ? KS_Config::Folder::Create : KS_Config::Folder::Leave);
    // An empty path means no application-data folder was found. The refusal comes before --path,
    // so --path prints nothing in that case.
    if (config.ConfigFile.isEmpty())
        return Refuse(err, QStringLiteral("no application-data folder for the settings"));
    if (options.showPath)
        std::fprintf(out, "%s\n", qPrintable(config.ConfigFile));

    if (!changes)
        return 0;

    // readInput is called only with --password-stdin, so standard input is left unread otherwise.
    const QString password = options.passwordFromStdin ? PasswordFromInput(readInput()) : QString();
    SettingsEditor editor = SettingsEditor::ForUser(config, QString::fromLatin1(KeyPair::PublicHex),
                                                    QString::fromLatin1(KeyPair::PrivateHex));
    if (const Done applied = ApplyValues(options, password, editor); !applied)
        return Refuse(err, applied.error().text);

    // PasswordPlace is read only after a successful save. When it names neither the keychain nor
    // the settings file and a password was given, PasswordNotStored says why.
    const Done saved = config.Save();
    if (saved) {
        if (config.PasswordPlace == StoredPassword::Place::Keychain)
            std::fprintf(out, "password stored in %s\n", qPrintable(StoredPassword::StoreName()));
        else if (config.PasswordPlace == StoredPassword::Place::SettingsFile)
            std::fprintf(out, "password stored encrypted in %s (%s: %s)\n",
                         qPrintable(config.ConfigFile), qPrintable(StoredPassword::StoreName()),
                         qPrintable(config.PasswordWhy.isEmpty() ? QStringLiteral("not used")
                                                                 : config.PasswordWhy));
        else if (options.passwordFromStdin)
            std::fprintf(out, "%s\n", qPrintable(PasswordNotStored(password, config)));
        return 0;
    }
    // Any save error other than these two is reported as a plain write failure.
    switch (KS_Config::SaveError(saved.error().code)) {
    case KS_Config::SaveError::FileUnreadable:
        // Saving over it would drop every value not given here.
        return Refuse(err, QStringLiteral("cannot read %1 (%2); nothing saved")
                               .arg(config.ConfigFile, config.ConfigFileError));
    case KS_Config::SaveError::Link:
        return Refuse(err, QStringLiteral("%1 (or its folder) is a symbolic link; nothing saved")
                               .arg(config.ConfigFile));
    default:
        return Refuse(err, QStringLiteral("cannot write %1").arg(config.ConfigFile));
    }
}

// Edits the site file as data, read fresh from disk. It needs root only when something changes,
// applies values and then locks, and writes the file readable by every user.
int RunSite(const Options &options, const std::function<QByteArray()> &readInput, std::FILE *out,
            std::FILE *err)
{
    // Only its SiteFile path is used here.
    const KS_Config config;
    const QString path = config.SiteFile;
    if (path.isEmpty())
        return Refuse(err, QStringLiteral("this build has no site settings folder"));
    if (options.showPath)
        std::fprintf(out, "%s\n", qPrintable(path));
    if (!ChangesSomething(options))
        return 0;
    // The root check comes after --path, so an ordinary user can still print the path.
    if (::geteuid() != 0)
        return Refuse(err, QStringLiteral("--site writes the settings of every user of this "
                                          "computer: run it as root; nothing saved"));

    // A site file that cannot be read stops the run before any change, so its content is never
    // overwritten by the values given now.
    Result<std::optional<ConfigValue>> site = SettingsFile::Read(path);
    if (!site)
        return Refuse(err, QStringLiteral("site file %1 unreadable: %2; nothing saved")
                               .arg(path, site.error().text));
    ConfigValue data = SettingsFile::ObjectOf(std::move(site));

    const QString password = options.passwordFromStdin ? PasswordFromInput(readInput()) : QString();
    SettingsEditor editor = SettingsEditor::ForSite(data, QString::fromLatin1(KeyPair::PublicHex));
    if (const Done applied = ApplyValues(options, password, editor); !applied)
        return Refuse(err, applied.error().text);
    // Locks are applied only after every value is accepted; a refused value returns before
    // "locked" is touched.
    ApplyLocks(options, data);

    // Every user reads the site file: the folder and the file are readable by everyone.
    const QString folder = QFileInfo(path).absolutePath();
    // Only a folder this run creates gets its mode set, 0755; an existing folder keeps its own.
    if (!QFileInfo::exists(folder)) {
        if (!QDir().mkpath(folder))
            return Refuse(err, QStringLiteral("cannot create %1").arg(folder));
        QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                          QFileDevice::ExeOwner | QFileDevice::ReadGroup |
                                          QFileDevice::ExeGroup | QFileDevice::ReadOther |
                                          QFileDevice::ExeOther);
    }
    // 0644: the owner reads and writes, the group and others read.
    const auto readable = QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                          QFileDevice::ReadGroup | QFileDevice::ReadOther;
    if (const Done written = SettingsFile::Write(path, data, readable); !written)
        return Refuse(
            err,
            QStringLiteral("cannot write %1: %2; nothing saved").arg(path, written.error().text));
    // The site file always keeps it encrypted with the site key (never in a keychain).
    if (options.passwordFromStdin)
        std::fprintf(out, "%s\n",
                     qPrintable(password.isEmpty()
                                    ? QStringLiteral("password: none in %1 (an empty password "
                                                     "was given)")
                                          .arg(path)
                                    : QStringLiteral("password stored encrypted in %1").arg(path)));
    return 0;
}

} // namespace

// Checks everything before any action runs: ip and puerto by the client's address rules, key names
// against the table, and the option combinations. Each Fail names the option at fault.
Result<Options> Parse(const QStringList &arguments)
{
    QCommandLineParser parser;
    AddOptions(parser);
    if (!parser.parse(arguments)) {
        return Fail(parser.errorText());
    }
    if (!parser.positionalArguments().isEmpty()) {
        return Fail(
            QStringLiteral("unknown argument: %1").arg(parser.positionalArguments().first()));
    }
    Options options;
    if (parser.isSet(kIp)) {
        options.ip = parser.value(kIp);
        // An empty --ip is not checked: it is not written, and it leaves the site's value.
        if (!options.ip->isEmpty()) {
            const Result<QUrl> address = ServerAddress::FromSettings(*options.ip, {});
            if (!address) {
                return Fail(QStringLiteral("--ip: %1").arg(address.error().text));
            }
        }
    }
    if (parser.isSet(kPuerto)) {
        options.puerto = parser.value(kPuerto);
        // The same rule as the client's reading: a port is a number, never more of an address.
        if (const QString problem = ServerAddress::PortProblem(*options.puerto);
            !problem.isEmpty()) {
            return Fail(QStringLiteral("--puerto: %1").arg(problem));
        }
    }
    if (parser.isSet(kUser))
        options.user = parser.value(kUser);
    if (parser.isSet(kCaFile))
        options.caFile = parser.value(kCaFile);
    for (const QString &name : parser.values(kUnset)) {
        if (!SettingsKeys::Find(name)) {
            return Fail(
                QStringLiteral("--unset: unknown key \"%1\" (keys: %2)").arg(name, KnownKeys()));
        }
        options.unset << name;
    }
    // Both lists share one check, so an unknown name and a known but unlockable one get the same
    // message listing the lockable keys.
    for (const auto &[option, list] :
         {std::pair{&kLock, &options.lock}, std::pair{&kUnlock, &options.unlock}}) {
        for (const QString &name : parser.values(*option)) {
            const std::optional<SettingsKey> key = SettingsKeys::Find(name);
            if (!key || !SettingsKeys::Info(*key).lockable) {
                return Fail(QStringLiteral("--%1: \"%2\" cannot be locked (keys that can: %3)")
                                .arg(option->names().constFirst(), name, KnownKeys(true)));
            }
            *list << name;
        }
    }
    options.passwordFromStdin = parser.isSet(kPasswordStdin);
    options.showPath = parser.isSet(kPath);
    options.site = parser.isSet(kSite);
    options.check = parser.isSet(kCheck);
    options.show = parser.isSet(kShow);
    if ((!options.lock.isEmpty() || !options.unlock.isEmpty()) && !options.site) {
        return Fail(QStringLiteral("--lock and --unlock change the site file: give --site too"));
    }
    const bool changes = ChangesSomething(options);
    // --check and --show each stand alone. With a change, --path, --site or the other of the two,
    // Parse fails; --show --path, for example, gives "--show changes nothing and takes no other
    // option".
    for (const auto &[set, name] :
         {std::pair{options.check, "--check"}, {options.show, "--show"}}) {
        if (set &&
            (changes || options.showPath || options.site || (options.check && options.show))) {
            return Fail(QStringLiteral("%1 changes nothing and takes no other option")
                            .arg(QLatin1String(name)));
        }
    }
    options.help = parser.isSet(QStringLiteral("help")) || parser.isSet(QStringLiteral("help-all"));
    options.version = parser.isSet(QStringLiteral("version"));
    // True only when no option was given at all. Run answers it with the help on err and
    // kUsageExit.
    options.nothing = !changes && !options.showPath && !options.check && !options.show &&
                      !options.help && !options.version;
    return options;
}

QString HelpText()
{
    QCommandLineParser parser;
    AddOptions(parser);
    QString text = parser.helpText();
    // The usage line names the program as it is installed, whatever the file is called.
    const qsizetype end = text.indexOf(QLatin1Char('\n'));
    // Replaces Qt's first line, the usage line, and keeps everything from its newline on.
    return QStringLiteral("Usage: kestrova-settings [options]") + text.mid(end);
}

QString VersionText()
{
    return QStringLiteral("kestrova-settings " KESTROVA_VERSION);
}

// Keeps only the first line: "secret\r\nmore" gives "secret". Input without a newline is taken
// whole, and empty input gives an empty password.
QString PasswordFromInput(const QByteArray &input)
{
    QByteArray line = input;
    const qsizetype end = line.indexOf('\n');
    if (end >= 0)
        line.truncate(end);
    // Only one trailing carriage return is removed; spaces stay part of the password.
    if (line.endsWith('\r'))
        line.chop(1);
    return QString::fromUtf8(line);
}

// The order settles between options: help, version, the no-option case, --check, --show, and last
// the site or user edit. Each branch hands its exit code to finished once.
void Run(const Options &options, const std::function<QByteArray()> &readInput, std::FILE *out,
         std::FILE *err, const std::function<void(int exitCode)> &finished)
{
    if (options.help) {
        std::fputs(qPrintable(HelpText()), out);
        return finished(0);
    }
    if (options.version) {
        std::fprintf(out, "%s\n", qPrintable(VersionText()));
        return finished(0);
    }
    if (options.nothing) {
        // Rewriting the file unasked would surprise; say what the tool does instead.
        std::fputs(qPrintable(HelpText()), err);
        return finished(kUsageExit);
    }
    // finished is passed on. ConnectionCheck calls it before returning when the settings fail, and
    // otherwise from the event loop, so Run can return before the exit code is known.
    if (options.check)
        return ConnectionCheck::Start(out, finished);
    if (options.show)
        return finished(Show(out));
    finished(options.site ? RunSite(options, readInput, out, err)
                          : RunUser(options, readInput, out, err));
}

} // namespace SettingsTool
