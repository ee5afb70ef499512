#include "KestrovaMessage.h"

#include "WindowStyle.h"

#include <QLabel>
#include <QPushButton>
#include <algorithm>
#include <deque>
#include <utility>

namespace {
const QColor kBandColour(0xEC, 0xF0, 0xF5);
// The design's text area; the window grows down when a text needs more lines than it holds.
const QRect kTextArea(27, 11, 404, 42);
const QRect kButton(355, 75, 80, 22);
constexpr int kDesignHeight = 106;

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
    setWindowTitle(tr("Kestrova Message"));
    resize(442, 106);
    setMinimumSize(64, 64);
    setMaximumSize(32000, 32000);
    setSizeGripEnabled(false);
    WindowStyle::FillBackground(this);

    // Created bottom to top: the band, the button on it, the text, the bar beside the text.
    m_rectangle1 = FilledRectangle(this, "Rectangle1", QRect(-19, 67, 472, 53));

    m_pushButton1 = new QPushButton(tr("Aceptar"), this);
    m_pushButton1->setObjectName(QStringLiteral("PushButton1"));
    m_pushButton1->setGeometry(kButton);
    m_pushButton1->setDefault(true);
    connect(m_pushButton1, &QPushButton::clicked, this, &KestrovaMessage::PushButton1_Action);
    m_pushButton1->setAccessibleName(tr("Aceptar"));
    m_pushButton1->setAccessibleDescription(tr("Cierra el mensaje."));

    m_labelText = new QLabel(QStringLiteral("Untitled"), this);
    m_labelText->setObjectName(QStringLiteral("LabelText"));
    m_labelText->setGeometry(kTextArea);
    m_labelText->setWordWrap(true);
    m_labelText->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    m_labelText->setTextFormat(Qt::PlainText);
    m_labelText->setTextInteractionFlags(Qt::NoTextInteraction);
    m_labelText->setAccessibleName(tr("Mensaje"));
    m_labelText->setAccessibleDescription(tr("El mensaje de Kestrova Print."));

    m_rectangle2 = FilledRectangle(this, "Rectangle2", QRect(13, 10, 6, 47));

    m_pushButton1->setFocus();
}

namespace {
struct Waiting
{
    QString text;
    std::function<void()> closed;
};
// Messages asked for while one was open, in the order asked.
std::deque<Waiting> &Queue()
{
    static std::deque<Waiting> queue;
    return queue;
}
} // namespace

void KestrovaMessage::Show(const QString &text, std::function<void()> closed)
{
    // One message window at a time: the others come after it.
    if (s_current) {
        Queue().push_back({text, std::move(closed)});
        return;
    }
    auto *window = new KestrovaMessage;
    s_current = window;
    window->SetText(text);
    connect(window, &QDialog::finished, window, [closed = std::move(closed)] {
        // Closed counts as gone at once; the window itself goes when control returns.
        s_current = nullptr;
        if (closed)
            closed();
        if (!s_current && !Queue().empty()) {
            Waiting next = std::move(Queue().front());
            Queue().pop_front();
            Show(next.text, std::move(next.closed));
        }
    });
    // Modal to the whole client, as the message window has always been, but nobody waits in
    // a loop of its own for it.
    window->setWindowModality(Qt::ApplicationModal);
    window->show();
}

void KestrovaMessage::DismissAll()
{
    std::deque<Waiting> dropped = std::exchange(Queue(), {});
    if (s_current)
        s_current->close();
    for (Waiting &waiting : dropped) {
        if (waiting.closed)
            waiting.closed();
    }
}

void KestrovaMessage::SetText(const QString &text)
{
    m_labelText->setText(text);
    // More lines than the design's two: the text area, the bar beside it and the window grow
    // by what the text needs, and the band with the button moves down with the bottom. A
    // larger font widens the button to the left and makes the band taller.
    const int extra =
        std::max(0, m_labelText->heightForWidth(kTextArea.width()) - kTextArea.height());
    m_labelText->resize(kTextArea.width(), kTextArea.height() + extra);
    m_rectangle2->resize(m_rectangle2->width(), 47 + extra);
    const QSize button = m_pushButton1->sizeHint().expandedTo(kButton.size());
    m_pushButton1->setGeometry(kButton.right() + 1 - button.width(), kButton.top() + extra,
                               button.width(), button.height());
    const int height = std::max(kDesignHeight + extra, m_pushButton1->geometry().bottom() + 1 + 9);
    m_rectangle1->setGeometry(-19, 67 + extra, 472, height - 67 - extra + 14);
    if (height != kDesignHeight)
        resize(width(), height);
}

void KestrovaMessage::PushButton1_Action()
{
    close();
}
