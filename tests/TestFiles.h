#pragma once

// Reading and writing whole files in tests, and dating them back.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QString>
#include <QtTest>

#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>

namespace TestFiles {

// The file's bytes; empty when it cannot be read.
inline QByteArray ReadAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Writes the bytes, making the folder first; fails the test when it cannot.
inline void WriteFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(bytes), bytes.size());
}

// Bytes of every value (NUL, CR, LF, above 127); the same size always gives the same bytes.
inline QByteArray RandomBytes(qint64 size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator generator{static_cast<quint32>(size)};
    for (char &byte : bytes)
        byte = char(generator.bounded(256));
    return bytes;
}

// Writes the bytes; false when the file cannot be written whole.
inline bool TryWriteFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(bytes) == bytes.size();
}

// Sets the file's access and modification times `seconds` back from now (a link itself, not
// what it names); false when it cannot.
inline bool SetModifiedAgo(const QString &path, qint64 seconds)
{
    const std::time_t when = std::time(nullptr) - std::time_t(seconds);
    const timespec times[2] = {{when, 0}, {when, 0}};
    return ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, AT_SYMLINK_NOFOLLOW) ==
           0;
}

} // namespace TestFiles
