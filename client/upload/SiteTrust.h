#pragma once

#include <QList>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QString>

// What an https connection to the print server is checked against: the system's store plus
// the site's own CA file ("ca_file" in the site or user settings, PEM). The same trust holds
// for the uploads and for the release page in the web view.
namespace SiteTrust {

struct CaFile
{
    QList<QSslCertificate> certificates;
    QString error; // why the file is unusable; empty when it is usable or not configured
};

// The certificates in the PEM file at path; an empty path means no site CA. Only a regular
// file of at most 4 MiB is read; anything else (a FIFO, a device, a folder) is refused
// without waiting on it.
CaFile ReadCaFile(const QString &path);
// The site CA of the effective settings ("ca_file").
CaFile SiteCaFile();

// TLS 1.2 or later, the peer verified against the system's store plus siteCa, no question
// ever asked: any certificate error ends the connection.
QSslConfiguration ClientConfiguration(const QList<QSslCertificate> &siteCa);

// Whether a server certificate names its hosts in subjectAltName. One that names a host only
// in its common name is refused everywhere, as browsers do.
bool NamesItsHosts(const QSslCertificate &certificate);

// The web view's decision for a page whose certificate chain the system store does not
// trust: accept only a chain that verifies against the site CA for host (the page's host
// name, checked against the leaf certificate, which must carry subjectAltName). Without a
// site CA nothing is accepted.
bool AcceptPageCertificate(const QList<QSslCertificate> &chain, const QString &host,
                           const QList<QSslCertificate> &siteCa);

} // namespace SiteTrust
