#include "KestrovaOptions.h"

#include "App.h"
#include "JobFlow.h"
#include "KS_Common.h"
#include "KS_Config.h"
#include "KS_Init.h"
#include "ServerAddress.h"
#include "SettingsEditor.h"
#include "Utiles.h"
#include "WindowStyle.h"

#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

namespace {

const QString kSaved =
    QStringLiteral("Configuración guardada. Sus cambios tendrán efecto en la siguiente impresión");
const QString kSaveFailed = QStringLiteral("No se ha podido guardar la Configuración. Debe ser "
                                           "administrador para poder cambiar los datos.");
// The usual failure text speaks of rights; a file that is there but cannot be read needs
// its own words, since saving over it would lose what it holds.
const QString kUnreadableFile =
    QStringLiteral("No se ha podido guardar la Configuración. El archivo de configuración "
                   "actual no se puede leer: corríjalo o bórrelo y vuelva a intentarlo.");
const QString kPasswordTooLong =
    QStringLiteral("La contraseña es demasiado larga. No se ha guardado la Configuración.");
// A port is a number, so that nothing typed here can name another server.
const QString kBadPort = QStringLiteral("El puerto debe ser un número entre 1 y 65535, o quedar "
                                        "vacío. No se ha guardado la Configuración.");
// Shown over a field whose value the site's settings fix.
const QString kLockedHelp =
    QStringLiteral("Valor fijado por el administrador en la configuración del equipo.");
const QString kCredentialsHelp = QStringLiteral(
    "Las Credenciales por defecto son parámetros opcionales. Se debe configurar si se desea "
    "autenticar las impresiones siempre con el mismo usuario y contraseña y sin que el sistema "
    "nos pida usuario ni contraseña.");

// Geometry is given in window coordinates; a child of a group box is placed relative to it.
QRect InWindow(QWidget *parent, int left, int top, int width, int height)
{
    const QPoint origin = parent->isWindow() ? QPoint() : parent->pos();
    return QRect(left - origin.x(), top - origin.y(), width, height);
}

QLabel *FieldLabel(QWidget *parent, const char *name, const QString &text, int left, int top)
{
    auto *label = new QLabel(text, parent);
    label->setObjectName(QLatin1String(name));
    label->setGeometry(InWindow(parent, left, top, 81, 20));
    label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    label->setTextInteractionFlags(Qt::NoTextInteraction);
    WindowStyle::FillBackground(label);
    return label;
}

QLineEdit *Field(QWidget *parent, const char *name, int left, int top)
{
    auto *field = new QLineEdit(parent);
    field->setObjectName(QLatin1String(name));
    field->setGeometry(InWindow(parent, left, top, 139, 22));
    return field;
}

} // namespace

QPointer<KestrovaOptions> KestrovaOptions::s_current;

KestrovaOptions *KestrovaOptions::Instance()
{
    if (!s_current)
        s_current = new KestrovaOptions;
    return s_current;
}

KestrovaOptions::KestrovaOptions()
    : FixedDialog(nullptr, WindowStyle::FloatingWindowFlags(/*minMaxButtons=*/false))
{
    setObjectName(QStringLiteral("KestrovaOptions"));
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QStringLiteral("Kestrova Options"));
    setFixedSize(280, 252);
    WindowStyle::FillBackground(this);

    auto *server = new QGroupBox(QStringLiteral("Servidor Kestrova"), this);
    server->setObjectName(QStringLiteral("GroupBox1"));
    server->setGeometry(8, 7, 262, 100);
    m_ip = Field(server, "Options_IP", 111, 40);
    m_puerto = Field(server, "Options_Puerto", 111, 71);
    FieldLabel(server, "Label4", QStringLiteral("Puerto:"), 19, 69);

    auto *credentials = new QGroupBox(QStringLiteral("Credenciales por defecto"), this);
    credentials->setObjectName(QStringLiteral("GroupBox2"));
    credentials->setGeometry(8, 108, 262, 100);
    credentials->setToolTip(kCredentialsHelp);
    FieldLabel(credentials, "Label2", QStringLiteral("Usuario:"), 19, 140);
    FieldLabel(credentials, "Label3", QStringLiteral("Password:"), 19, 171);
    m_user = Field(credentials, "Options_User", 112, 141);
    m_password = Field(credentials, "Options_Password", 112, 172);
    m_password->setEchoMode(QLineEdit::Password);

    m_pushButton1 = new QPushButton(QStringLiteral("Guardar Opciones"), this);
    m_pushButton1->setObjectName(QStringLiteral("PushButton1"));
    m_pushButton1->setGeometry(74, 215, 132, 30);
    m_pushButton1->setDefault(true);
    connect(m_pushButton1, &QPushButton::clicked, this, &KestrovaOptions::PushButton1_Action);

    // Belongs to the window, drawn over the first group box.
    FieldLabel(this, "Label1", QStringLiteral("Dirección IP:"), 19, 38);

    setTabOrder(m_ip, m_puerto);
    setTabOrder(m_puerto, m_user);
    setTabOrder(m_user, m_password);
    setTabOrder(m_password, m_pushButton1);
    m_ip->setFocus();

    // Whatever closes the window (the button, the close box) reloads the settings.
    connect(this, &QDialog::finished, this, &KestrovaOptions::Event_Close);

    Event_Open();
}

void KestrovaOptions::Event_Open()
{
    KS_Config &config = *Utiles::Config;
    Utiles::Init->PrintConfig = config.Load();
    if (Utiles::Init->PrintConfig) {
        m_ip->setText(config.Text(SettingsKey::Ip));
        m_puerto->setText(config.Text(SettingsKey::Puerto));
        m_user->setText(config.Text(SettingsKey::User));
        m_password->setText(Utiles::Common->Desencripta(config.Get(SettingsKey::Password)));
    } else {
        m_ip->clear();
        m_puerto->clear();
        m_user->clear();
        m_password->clear();
    }
    // What the site locks is shown, not edited.
    for (const auto &[key, field] : Fields()) {
        const bool locked = config.IsLocked(key);
        field->setReadOnly(locked);
        field->setToolTip(locked ? kLockedHelp : QString());
    }
}

std::array<std::pair<SettingsKey, QLineEdit *>, 4> KestrovaOptions::Fields() const
{
    return {{{SettingsKey::Ip, m_ip},
             {SettingsKey::Puerto, m_puerto},
             {SettingsKey::User, m_user},
             {SettingsKey::Password, m_password}}};
}

void KestrovaOptions::PushButton1_Action()
{
    // The window shows the effective values; the editor keeps in the user's file only what
    // differs from the site's and leaves out empty fields and locked keys. The password goes
    // first: one the cipher cannot take changes nothing, not even in memory.
    KS_Config &config = *Utiles::Config;
    if (!config.IsLocked(SettingsKey::Puerto) && !ServerAddress::PortFromText(m_puerto->text())) {
        Utiles::Common->Msg(kBadPort);
        return;
    }
    SettingsEditor editor =
        SettingsEditor::ForUser(config, Utiles::Init->KeyPublic, Utiles::Init->KeyPrivate);
    if (editor.SetText(SettingsKey::Password, m_password->text()) ==
        SettingsEditor::Outcome::PasswordTooLong) {
        Utiles::Common->Msg(kPasswordTooLong);
        return;
    }
    editor.SetText(SettingsKey::Ip, m_ip->text());
    editor.SetText(SettingsKey::Puerto, m_puerto->text());
    editor.SetText(SettingsKey::User, m_user->text());

    KS_Config::SaveError why = KS_Config::SaveError::None;
    if (config.Save(&why)) {
        close();
        // Says where the password went: the system's keychain or the settings file.
        const QString where = StoredPassword::Sentence(config.PasswordPlace);
        Utiles::Common->Msg(where.isEmpty() ? kSaved : kSaved + QLatin1Char('\n') + where);
    } else {
        Utiles::Common->Msg(why == KS_Config::SaveError::FileUnreadable ? kUnreadableFile
                                                                        : kSaveFailed);
    }
}

void KestrovaOptions::Event_Close()
{
    Utiles::Init->PrintConfig = Utiles::Config->Load();
    // A job that waited for these settings goes on now.
    if (JobFlow *flow = App::Instance() ? App::Instance()->Flow() : nullptr)
        flow->SettingsChanged();
}
