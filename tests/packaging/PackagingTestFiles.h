#pragma once

// File helpers shared by the packaging tests (with those of TestFiles.h).
#include "TestFiles.h"

#include <QDir>
#include <QDirIterator>
#include <QString>
#include <QStringList>

namespace PackagingTestFiles {

// Every file below dir, hidden ones included.
inline QStringList FilesUnder(const QString &dir)
{
    QStringList out;
    QDirIterator it(dir, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext())
        out << it.next();
    return out;
}

} // namespace PackagingTestFiles
