#pragma once

#include <QLoggingCategory>

// Off unless enabled with QT_LOGGING_RULES="kestrova.service.debug=true"; the trace on stdout
// is the service's real output.
Q_DECLARE_LOGGING_CATEGORY(lcService)
