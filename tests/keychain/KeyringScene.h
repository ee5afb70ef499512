#pragma once

#include <QByteArray>
#include <QtGlobal>

// The scene run-with-keyring.sh set up: "unlocked", "locked" or "absent"; empty when the test
// was started some other way.
inline QByteArray KeyringScene()
{
    const QByteArray scene = qgetenv("KESTROVA_KEYRING");
    return scene == "unlocked" || scene == "locked" || scene == "absent" ? scene : QByteArray();
}
