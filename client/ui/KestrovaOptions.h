#pragma once

#include "FixedDialog.h"
#include "SettingsKeys.h"

#include <QPointer>
#include <array>
#include <utility>

class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;

// Where the user enters the print server's address and port and the default credentials
// for the automatic login. Shown modally from Edit -> Options.
class KestrovaOptions : public FixedDialog
{
    Q_OBJECT

public:
    // The open Options window, created when none is open. Closing destroys it.
    static KestrovaOptions *Instance();
    static KestrovaOptions *Current() { return s_current; }

    QLineEdit *Options_IP() const { return m_ip; }
    QLineEdit *Options_Puerto() const { return m_puerto; }
    QLineEdit *Options_User() const { return m_user; }
    QLineEdit *Options_Password() const { return m_password; }
    QPushButton *PushButton1() const { return m_pushButton1; }

    void Event_Open();
    void PushButton1_Action();
    void Event_Close();

protected:
    void keyPressEvent(QKeyEvent *event) override;

private:
    void PlaceNotes();
    // The password the settings hold in memory, in the clear.
    void ShowPassword();
    // Reads the settings again; whoever follows them hears of it.
    static void Reload();
    KestrovaOptions();
    // Each field with the key it shows.
    std::array<std::pair<SettingsKey, QLineEdit *>, 4> Fields() const;

    QLineEdit *m_ip = nullptr;
    QLineEdit *m_puerto = nullptr;
    QLineEdit *m_user = nullptr;
    QLineEdit *m_password = nullptr;
    QPushButton *m_pushButton1 = nullptr;
    QLabel *m_labelLocked = nullptr;
    QLabel *m_labelCaFile = nullptr;
    bool m_saving = false;

    static QPointer<KestrovaOptions> s_current;
};
