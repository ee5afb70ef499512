// Compiled once per site folder (see client/core/CMakeLists.txt). This file must define
// nothing else: a test's copy replaces the product's one at link time.
#include "SiteSettingsFolder.h"

#ifndef KESTROVA_SITE_SETTINGS_DIR
#error "KESTROVA_SITE_SETTINGS_DIR must name the site settings folder"
#endif

QString SiteSettingsFolder()
{
    return QStringLiteral(KESTROVA_SITE_SETTINGS_DIR);
}
