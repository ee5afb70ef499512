#pragma once

#include <QByteArray>

// What the service takes from the site settings file (KestrovaOptions.pref of the site
// settings folder, written by root): how many clients run at once.
struct ClientsAtOnceSetting
{
    int Value = 0;
    QByteArray Problem; // one line for the log when the file's value was not usable; else empty
};

// "clients_at_once" from the settings text: a whole number from 1 up (a JSON number or a text of
// digits). No file, no key: the default, silently; anything else: the default and a problem.
ClientsAtOnceSetting ClientsAtOnceFromSettings(const QByteArray &settingsText);
// The same from the file; a missing file is no problem.
ClientsAtOnceSetting ReadClientsAtOnce(const QByteArray &siteSettingsFile);
