#pragma once

#include "KestrovaWire.h"

#include <QByteArray>
#include <QByteArrayView>
#include <optional>

// The fields of a job announcement that the service reads. The backend frames nothing: the
// bytes that arrived together are one announcement.
struct Announcement
{
    QByteArray Field1;  // set by the backend, not used
    QByteArray Field2;  // set by the backend, not used
    QByteArray JobPath; // the third field, unchanged (a trailing line end stays)
};

// The four bytes between fields.
inline constexpr QByteArrayView AnnouncementSeparator{
    kestrova::wire::FieldSeparator.data(), qsizetype(kestrova::wire::FieldSeparator.size())};

// Splits an announcement on "-**-", counting fields from the start (empty fields count). The job
// path runs from the second separator up to a third one or the end; later fields are ignored.
// Nothing when the announcement holds fewer than two separators.
std::optional<Announcement> SplitAnnouncement(QByteArrayView bytes);
