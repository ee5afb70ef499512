#pragma once

#include "FixedDialog.h"

#include <QPointer>
#include <QString>
#include <functional>

class QLabel;
class QPushButton;

// The client's own message window: one text and an "Aceptar" button, modal to the whole
// application while it is open, without holding up whoever asked for it.
class KestrovaMessage : public FixedDialog
{
    Q_OBJECT

public:
    // Shows the text and returns at once; closed follows when the user has closed the window.
    // A message asked for while another one is open is shown once that one has been closed.
    static void Show(const QString &text, std::function<void()> closed = {});
    // Closes the open window and drops the ones waiting to be shown; each one's closed
    // follows.
    static void DismissAll();
    // The open message window, or null.
    static KestrovaMessage *Current() { return s_current; }

    QLabel *LabelText() const { return m_labelText; }
    QPushButton *PushButton1() const { return m_pushButton1; }

    void PushButton1_Action();
    // The text, with room for all of its lines.
    void SetText(const QString &text);

private:
    KestrovaMessage();

    QLabel *m_labelText = nullptr;
    QPushButton *m_pushButton1 = nullptr;
    QWidget *m_rectangle1 = nullptr;
    QWidget *m_rectangle2 = nullptr;

    static QPointer<KestrovaMessage> s_current;
};
