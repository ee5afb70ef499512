#pragma once

#include <QLoggingCategory>

// Off unless enabled with QT_LOGGING_RULES="kestrova.core.debug=true"; never carries secrets.
Q_DECLARE_LOGGING_CATEGORY(lcCore)
