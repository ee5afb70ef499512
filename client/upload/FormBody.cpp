#include "FormBody.h"

#include <QCryptographicHash>
#include <chrono>

namespace {

const QByteArray &Crlf()
{
    static const QByteArray crlf("\r\n");
    return crlf;
}

constexpr QByteArrayView DispositionStart = "Content-Disposition: form-data; name=\"";

} // namespace

QByteArray MakeBoundary(qint64 counter)
{
    const QByteArray digest =
        QCryptographicHash::hash(QByteArray::number(counter), QCryptographicHash::Md5).toHex();
    return QByteArray("--") + digest.right(24) + QByteArray("-bOuNdArY");
}

QByteArray NewBoundary()
{
    using namespace std::chrono;
    // steady_clock counts from boot on Linux and macOS: the "time since start-up" counter.
    const auto micros = duration_cast<microseconds>(steady_clock::now().time_since_epoch());
    return MakeBoundary(static_cast<qint64>(micros.count()));
}

qint64 MultipartBodySize(const FormFields &fields, const QByteArray &boundary)
{
    // Delimiter "--B" CRLF, disposition start + name + quote CRLF, CRLF, value CRLF.
    const qint64 perField = 2 + boundary.size() + 2 + DispositionStart.size() + 1 + 2 + 2 + 2;
    qint64 size = 2 + boundary.size() + 2 + 2; // closing line "--B--" CRLF
    for (const auto &[name, value] : fields)
        size += perField + name.size() + value.size();
    return size;
}

QByteArray MultipartBody(const FormFields &fields, const QByteArray &boundary)
{
    QByteArray body;
    body.reserve(MultipartBodySize(fields, boundary));
    for (const auto &[name, value] : fields) {
        body.append("--").append(boundary).append(Crlf());
        body.append(DispositionStart).append(name).append('"').append(Crlf());
        body.append(Crlf());
        body.append(value).append(Crlf());
    }
    body.append("--").append(boundary).append("--").append(Crlf());
    return body;
}

QByteArray MultipartContentType(const QByteArray &boundary)
{
    return QByteArray("multipart/form-data; boundary=") + boundary;
}
