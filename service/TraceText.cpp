/*
 * Adapts Qt byte types to OneLine's string_view interface, and clamps a negative maxBytes to 0.
 */
#include "TraceText.h"

#include "LineText.h"

#include <string_view>

QByteArray TraceText(QByteArrayView bytes, qsizetype maxBytes)
{
    return QByteArray::fromStdString(kestrova::text::OneLine(
        std::string_view(bytes.data(), static_cast<std::size_t>(bytes.size())),
        static_cast<std::size_t>(qMax<qsizetype>(maxBytes, 0))));
}
