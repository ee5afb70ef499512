#include "KestrovaMessage.h"

#include "WindowStyle.h"

#include <QEventLoop>
#include <QLabel>
#include <QPushButton>

namespace {
const QColor kBandColour(0xEC, 0xF0, 0xF5);

QWidget *FilledRectangle(QWidget *parent, const char *name, const QRect &geometry)
{
    auto *rectangle = new QWidget(parent);
    rectangle->setObjectName(QLatin1String(name));
    rectangle->setGeometry(geometry);
    WindowStyle::FillBackground(rectangle, kBandColour);
    return rectangle;
}
} // namespace

QPointer<KestrovaMessage> KestrovaMessage::s_current;

KestrovaMessage::KestrovaMessage()
    : FixedDialog(nullptr, WindowStyle::FloatingWindowFlags(/*minMaxButtons=*/true))
{
    setObjectName(QStringLiteral("KestrovaMessage"));
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QStringLiteral("Kestrova Message"));
    resize(442, 106);
    setMinimumSize(64, 64);
    setMaximumSize(32000, 32000);
    setSizeGripEnabled(false);
    WindowStyle::FillBackground(this);

    // Created bottom to top: the band, the button on it, the text, the bar beside the text.
    FilledRectangle(this, "Rectangle1", QRect(-19, 67, 472, 53));

    m_pushButton1 = new QPushButton(QStringLiteral("Aceptar"), this);
    m_pushButton1->setObjectName(QStringLiteral("PushButton1"));
    m_pushButton1->setGeometry(355, 75, 80, 22);
    m_pushButton1->setDefault(true);
    connect(m_pushButton1, &QPushButton::clicked, this, &KestrovaMessage::PushButton1_Action);

    m_labelText = new QLabel(QStringLiteral("Untitled"), this);
    m_labelText->setObjectName(QStringLiteral("LabelText"));
    m_labelText->setGeometry(27, 11, 404, 42);
    m_labelText->setWordWrap(true);
    m_labelText->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    m_labelText->setTextFormat(Qt::PlainText);
    m_labelText->setTextInteractionFlags(Qt::NoTextInteraction);

    FilledRectangle(this, "Rectangle2", QRect(13, 10, 6, 47));

    m_pushButton1->setFocus();
}

void KestrovaMessage::Show(const QString &text)
{
    // One message window at a time: a message asked for while another is open (from an
    // event handler that ran during its modal wait) comes after it.
    while (s_current) {
        QEventLoop wait;
        connect(s_current.data(), &QDialog::finished, &wait, &QEventLoop::quit);
        connect(s_current.data(), &QObject::destroyed, &wait, &QEventLoop::quit);
        wait.exec();
    }
    auto *window = new KestrovaMessage;
    s_current = window;
    // Closed counts as gone at once; exec() destroys the window when it returns.
    connect(window, &QDialog::finished, window, [] { s_current = nullptr; });
    window->m_labelText->setText(text);
    window->exec();
}

void KestrovaMessage::PushButton1_Action()
{
    close();
}
