/*
 * Cuts one announcement into its first two fields and the job path by searching for the separator
 * up to three times.
 */
#include "Announcement.h"

std::optional<Announcement> SplitAnnouncement(QByteArrayView bytes)
{
    const qsizetype sep = AnnouncementSeparator.size();
    const qsizetype first = bytes.indexOf(AnnouncementSeparator);
    if (first < 0)
        return std::nullopt;
    const qsizetype second = bytes.indexOf(AnnouncementSeparator, first + sep);
    if (second < 0)
        return std::nullopt;
    const qsizetype pathStart = second + sep;
    const qsizetype third = bytes.indexOf(AnnouncementSeparator, pathStart);
    // With separator S, "aSbSc/dSx" gives Field1 "a", Field2 "b" and JobPath "c/d"; "aSbS" gives
    // an empty path.
    const qsizetype pathEnd = third < 0 ? bytes.size() : third;

    Announcement result;
    result.Field1 = bytes.first(first).toByteArray();
    result.Field2 = bytes.sliced(first + sep, second - first - sep).toByteArray();
    result.JobPath = bytes.sliced(pathStart, pathEnd - pathStart).toByteArray();
    return result;
}
