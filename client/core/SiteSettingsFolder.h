#pragma once

#include <QString>

// The folder of the site-wide settings file, a build setting (KESTROVA_SITE_SETTINGS_DIR).
// Defined alone in SiteSettingsFolder.cpp so that a test executable can link its own folder.
QString SiteSettingsFolder();
