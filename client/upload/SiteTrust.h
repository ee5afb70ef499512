#pragma once

#include "Result.h"

#include <QList>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QString>

class KS_Config;

// What an https connection to the print server is checked against: the system's store plus
// the site's own CA file ("ca_file" in the site or user settings, PEM). The same trust holds
// for the uploads and for the release page in the web view.
class HttpClient;

namespace SiteTrust {

// The most certificates a site CA file may hold: a site names a few, a copy of every public
// root a few hundred. Decoding costs about half a millisecond each, so a larger file is refused
// before any is decoded.
constexpr int MaxCaFileCertificates = 1000;

// The certificates in the PEM file at path; an empty path means no site CA. Only a regular
// file of at most 4 MiB and MaxCaFileCertificates certificates is read; anything else (a FIFO,
// a device, a folder) is refused without waiting on it.
// The reason names the file and why it is unusable.
Result<QList<QSslCertificate>> ReadCaFile(const QString &path);
// The site CA of the effective settings ("ca_file"); none when it is not configured.
Result<QList<QSslCertificate>> SiteCaFile(const KS_Config &config);

// Prepares TLS on a worker thread, once per process (later calls do nothing): loads and sets up
// the TLS library and, withSystemCa, decodes the system's store (well over 100 ms). The client
// calls it as soon as it knows its server speaks https, so that this runs while the web engine
// starts, not before the first request.
void StartPreparing(bool withSystemCa);
// The system's store, decoded once per process; waits for StartPreparing's decoding (or starts
// it) when it is not done yet.
const QList<QSslCertificate> &SystemCa();

// TLS 1.2 or later, the peer verified against the system's store plus siteCa, no question
// ever asked: any certificate error ends the connection.
QSslConfiguration ClientConfiguration(const QList<QSslCertificate> &siteCa);

// Sets the https trust of client: the system's store plus siteCa. With a site CA, the server is
// checked against that CA alone first and against both only when that fails; a chain that
// verifies against the site CA verifies against both, so the verdict is the same, and the
// site's own server never waits for the system's store to be decoded.
void ConfigureClient(HttpClient &client, const QList<QSslCertificate> &siteCa);

// Whether a server certificate names its hosts in subjectAltName. One that names a host only
// in its common name is refused everywhere, as browsers do.
bool NamesItsHosts(const QSslCertificate &certificate);

// Whether the leaf certificate names host (a name or an address), by the rules Qt's own
// verification applies: an address matches an address entry; a name matches a common name or
// a DNS entry exactly (case and IDN form aside) or through one wildcard that ends the first of
// at least three labels.
bool NamesHost(const QSslCertificate &leaf, const QString &host);

// The web view's decision for a page whose certificate chain the system store does not
// trust: accept only a chain that verifies against the site CA for host (the page's host
// name, checked against the leaf certificate, which must carry subjectAltName). Without a
// site CA nothing is accepted. The chain is verified against the site CA and the system's
// store, the anchors Qt's own verification would use; again, against the site CA alone first,
// so that the system's store is needed only for a chain the site CA does not vouch for.
bool AcceptPageCertificate(const QList<QSslCertificate> &chain, const QString &host,
                           const QList<QSslCertificate> &siteCa);

} // namespace SiteTrust
