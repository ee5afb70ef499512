#pragma once

// What every upload test needs: the shared client objects with a real KS_Upload, a clean job
// state per case, and job files of arbitrary bytes.
#include "KS_Config.h"
#include "KS_Init.h"
#include "KS_Upload.h"
#include "Utiles.h"

#include <QFile>
#include <QRandomGenerator>
#include <QString>
#include <memory>

namespace UploadTestJob {

// Settings go to a private home, never the user's; the shared objects are created once.
inline KS_Upload *InitializeClient(const QString &home)
{
    qputenv("HOME", home.toUtf8());
    qputenv("XDG_DATA_HOME", home.toUtf8());
    qputenv("XDG_CONFIG_HOME", home.toUtf8());
    Utiles::Initialize([] { return new KS_Upload; });
    return Utiles::Upload;
}

inline void ResetJobState()
{
    KS_Init &init = *Utiles::Init;
    init.PrintBinary.reset();
    init.PrintJob.reset();
    init.PrintAnnounced = false;
    init.PrintFile.clear();
    init.PrintID = 0;
    init.PrintSecure.clear();
}

inline void PointAt(const QString &host, quint16 port)
{
    (*Utiles::Config)["ip"] = host.toStdString();
    (*Utiles::Config)["puerto"] = QString::number(port).toStdString();
}

// Writes a job file of pseudo-random bytes (NUL, CR, LF and bytes above 127 included) and
// opens it for reading in PrintBinary. Returns its content, or nothing when it cannot.
inline QByteArray Open(const QString &path, qint64 size, quint32 seed)
{
    QByteArray content(size, Qt::Uninitialized);
    QRandomGenerator random(seed);
    for (char &c : content)
        c = static_cast<char>(random.bounded(256));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != size)
        return {};
    file.close();
    KS_Init &init = *Utiles::Init;
    init.PrintFile = path;
    init.PrintBinary = std::make_unique<QFile>(path);
    if (!init.PrintBinary->open(QIODevice::ReadOnly))
        return {};
    return content;
}

} // namespace UploadTestJob
