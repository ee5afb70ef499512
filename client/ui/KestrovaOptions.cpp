#include "KestrovaOptions.h"

#include "KS_Common.h"
#include "KS_Config.h"
#include "KS_Init.h"
#include "ServerAddress.h"
#include "SettingsEditor.h"
#include "Utiles.h"
#include "WindowStyle.h"

#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

namespace {

const char *const kSaved = QT_TRANSLATE_NOOP(
    "KestrovaOptions",
    "Configuración guardada. Sus cambios tendrán efecto en la siguiente impresión");
const char *const kSaveFailed =
    QT_TRANSLATE_NOOP("KestrovaOptions", "No se ha podido guardar la Configuración. Debe ser "
                                         "administrador para poder cambiar los datos.");
// The usual failure text speaks of rights; a file that is there but cannot be read needs
// its own words, since saving over it would lose what it holds.
const char *const kUnreadableFile = QT_TRANSLATE_NOOP(
    "KestrovaOptions", "No se ha podido guardar la Configuración. El archivo de configuración "
                       "actual no se puede leer: corríjalo o bórrelo y vuelva a intentarlo.");
const char *const kPasswordTooLong = QT_TRANSLATE_NOOP(
    "KestrovaOptions", "La contraseña es demasiado larga. No se ha guardado la Configuración.");
// A port is a number, so that nothing typed here can name another server.
const char *const kBadPort = QT_TRANSLATE_NOOP(
    "KestrovaOptions", "El puerto debe ser un número entre 1 y 65535, o quedar vacío. No se ha "
                       "guardado la Configuración.");
// Shown over a field whose value the site's settings fix, with the site file's path.
const char *const kLockedHelp = QT_TRANSLATE_NOOP(
    "KestrovaOptions", "Valor fijado por el administrador en la configuración del equipo (%1).");
const char *const kCredentialsHelp = QT_TRANSLATE_NOOP(
    "KestrovaOptions",
    "Las Credenciales por defecto son parámetros opcionales. Se debe configurar si se desea "
    "autenticar las impresiones siempre con el mismo usuario y contraseña y sin que el sistema "
    "nos pida usuario ni contraseña.");
// The design's window; the notes of a site's settings go between the boxes and the button.
constexpr int kDesignHeight = 252;
constexpr int kNotesTop = 212;
constexpr int kButtonTop = 215;
constexpr int kNoteWidth = 262;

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

QLineEdit *Field(QWidget *parent, const char *name, int left, int top,
                 const QString &accessibleName, const QString &description)
{
    auto *field = new QLineEdit(parent);
    field->setObjectName(QLatin1String(name));
    field->setGeometry(InWindow(parent, left, top, 139, 22));
    field->setAccessibleName(accessibleName);
    field->setAccessibleDescription(description);
    return field;
}

// A note under the boxes, one or more lines at the window's width: a site's setting.
QLabel *Note(QWidget *parent, const char *name)
{
    auto *note = new QLabel(parent);
    note->setObjectName(QLatin1String(name));
    note->setTextFormat(Qt::PlainText);
    note->setWordWrap(true);
    note->setTextInteractionFlags(Qt::NoTextInteraction);
    note->hide();
    return note;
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
    setWindowTitle(tr("Kestrova Options"));
    setFixedSize(280, kDesignHeight);
    WindowStyle::FillBackground(this);

    auto *server = new QGroupBox(tr("Servidor Kestrova"), this);
    server->setObjectName(QStringLiteral("GroupBox1"));
    server->setGeometry(8, 7, 262, 100);
    server->setAccessibleDescription(tr("La dirección y el puerto del servidor de impresión."));
    m_ip = Field(server, "Options_IP", 111, 40, tr("Dirección IP"),
                 tr("La dirección del servidor de impresión Kestrova."));
    m_puerto = Field(server, "Options_Puerto", 111, 71, tr("Puerto"),
                     tr("El puerto del servidor de impresión; vacío para el de siempre."));
    FieldLabel(server, "Label4", tr("Puerto:"), 19, 69)->setBuddy(m_puerto);

    auto *credentials = new QGroupBox(tr("Credenciales por defecto"), this);
    credentials->setObjectName(QStringLiteral("GroupBox2"));
    credentials->setGeometry(8, 108, 262, 100);
    credentials->setToolTip(tr(kCredentialsHelp));
    credentials->setAccessibleDescription(tr(kCredentialsHelp));
    auto *userLabel = FieldLabel(credentials, "Label2", tr("Usuario:"), 19, 140);
    auto *passwordLabel = FieldLabel(credentials, "Label3", tr("Password:"), 19, 171);
    m_user = Field(credentials, "Options_User", 112, 141, tr("Usuario"),
                   tr("El usuario con el que se inicia la sesión en la página de Kestrova."));
    m_password = Field(credentials, "Options_Password", 112, 172, tr("Password"),
                       tr("La contraseña de ese usuario; no se muestra."));
    m_password->setEchoMode(QLineEdit::Password);
    userLabel->setBuddy(m_user);
    passwordLabel->setBuddy(m_password);

    m_labelLocked = Note(this, "LabelLocked");
    m_labelLocked->setAccessibleName(tr("Valores fijados"));
    m_labelLocked->setAccessibleDescription(
        tr("Los valores que el administrador ha fijado y que aquí no se pueden cambiar."));
    m_labelCaFile = Note(this, "LabelCaFile");
    m_labelCaFile->setAccessibleName(tr("Certificado del servidor"));
    m_labelCaFile->setAccessibleDescription(
        tr("El archivo de la autoridad de certificación con que se comprueba el servidor."));

    m_pushButton1 = new QPushButton(tr("Guardar Opciones"), this);
    m_pushButton1->setObjectName(QStringLiteral("PushButton1"));
    m_pushButton1->setGeometry(74, kButtonTop, 132, 30);
    m_pushButton1->setDefault(true);
    m_pushButton1->setAccessibleName(tr("Guardar Opciones"));
    m_pushButton1->setAccessibleDescription(
        tr("Guarda los valores y cierra la ventana. Escape la cierra sin guardar."));
    connect(m_pushButton1, &QPushButton::clicked, this, &KestrovaOptions::PushButton1_Action);

    // Belongs to the window, drawn over the first group box.
    FieldLabel(this, "Label1", tr("Dirección IP:"), 19, 38)->setBuddy(m_ip);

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
    Utiles::Init->PrintConfig = config.Load(KS_Config::Folder::Create, KS_Config::Password::Later);
    if (Utiles::Init->PrintConfig) {
        m_ip->setText(config.Text(SettingsKey::Ip));
        m_puerto->setText(config.Text(SettingsKey::Puerto));
        m_user->setText(config.Text(SettingsKey::User));
        ShowPassword();
        // The credential store answers later; what the user typed meanwhile stays.
        StoredPassword::FetchLater(config, [window = QPointer<KestrovaOptions>(this)] {
            if (window && !window->m_password->isModified())
                window->ShowPassword();
        });
    } else {
        m_ip->clear();
        m_puerto->clear();
        m_user->clear();
        m_password->clear();
    }
    // What the site locks is shown, not edited, and the note under the boxes says so.
    const QString lockedHelp = tr(kLockedHelp).arg(config.SiteFile);
    QStringList lockedNames;
    for (const auto &[key, field] : Fields()) {
        const bool locked = config.IsLocked(key);
        field->setReadOnly(locked);
        field->setToolTip(locked ? lockedHelp : QString());
        if (locked)
            lockedNames << field->accessibleName();
    }
    m_labelLocked->setText(
        lockedNames.isEmpty()
            ? QString()
            : tr("Fijado por el administrador: %1").arg(lockedNames.join(QStringLiteral(", "))));
    m_labelLocked->setToolTip(lockedHelp);
    // The site's CA (or the user's own) decides which https servers are trusted.
    const QString caFile = config.Text(SettingsKey::CaFile);
    const bool caLocked = config.IsLocked(SettingsKey::CaFile);
    m_labelCaFile->setText(caFile.isEmpty() ? QString()
                           : caLocked       ? tr("CA del servidor (fijada): %1").arg(caFile)
                                            : tr("CA del servidor: %1").arg(caFile));
    m_labelCaFile->setToolTip(caLocked ? lockedHelp : QString());
    PlaceNotes();
}

void KestrovaOptions::ShowPassword()
{
    m_password->setText(Utiles::Common->Desencripta(Utiles::Config->Get(SettingsKey::Password))
                            .value_or(QString()));
}

void KestrovaOptions::PlaceNotes()
{
    // Without notes the window keeps its design size; each note shown adds its lines.
    int top = kNotesTop;
    for (QLabel *note : {m_labelLocked, m_labelCaFile}) {
        note->setVisible(!note->text().isEmpty());
        if (note->isHidden())
            continue;
        const int height = note->heightForWidth(kNoteWidth);
        note->setGeometry(9, top, kNoteWidth, height);
        top += height + 2;
    }
    const int extra = top - kNotesTop;
    m_pushButton1->move(m_pushButton1->x(), kButtonTop + extra);
    setFixedSize(width(), kDesignHeight + extra);
}

void KestrovaOptions::keyPressEvent(QKeyEvent *event)
{
    // Escape leaves the window as the close box does: nothing saved.
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        event->accept();
        close();
        return;
    }
    FixedDialog::keyPressEvent(event);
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
    if (m_saving)
        return;
    KS_Config &config = *Utiles::Config;
    if (!config.IsLocked(SettingsKey::Puerto) && !ServerAddress::PortFromText(m_puerto->text())) {
        Utiles::Common->Msg(tr(kBadPort));
        return;
    }
    SettingsEditor editor =
        SettingsEditor::ForUser(config, Utiles::Init->KeyPublic, Utiles::Init->KeyPrivate);
    if (editor.SetText(SettingsKey::Password, m_password->text()) ==
        SettingsEditor::Outcome::PasswordTooLong) {
        Utiles::Common->Msg(tr(kPasswordTooLong));
        return;
    }
    editor.SetText(SettingsKey::Ip, m_ip->text());
    editor.SetText(SettingsKey::Puerto, m_puerto->text());
    editor.SetText(SettingsKey::User, m_user->text());

    // One save at a time: the button (or Return) pressed again meanwhile changes nothing.
    m_saving = true;
    config.SaveLater([window = QPointer<KestrovaOptions>(this)](Done saved) {
        if (window)
            window->m_saving = false;
        const KS_Config &config = *Utiles::Config;
        if (saved) {
            // A window closed meanwhile has reloaded the settings before they were written.
            if (window && window->isVisible())
                window->close();
            else
                Reload();
            // Says where the password went: the system's keychain or the settings file.
            const QString where = StoredPassword::Sentence(config.PasswordPlace);
            const QString text = tr(kSaved);
            Utiles::Common->Msg(where.isEmpty() ? text : text + QLatin1Char('\n') + where);
        } else {
            const bool unreadable =
                saved.error().code == static_cast<int>(KS_Config::SaveError::FileUnreadable);
            Utiles::Common->Msg(tr(unreadable ? kUnreadableFile : kSaveFailed));
        }
    });
}

void KestrovaOptions::Event_Close()
{
    Reload();
}

void KestrovaOptions::Reload()
{
    // A job that waited for these settings goes on once the store says they changed.
    Utiles::Init->PrintConfig = Utiles::Config->ReloadLater();
}
