#include "TraceText.h"

namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendHexEscape(QByteArray &out, unsigned char byte)
{
    out.append("\\x");
    out.append(kHex[byte >> 4]);
    out.append(kHex[byte & 0x0f]);
}

// Length of the well-formed UTF-8 sequence at bytes[i] (RFC 3629: no overlong forms, no
// surrogates, nothing above U+10FFFF); 0 when the bytes there are not one.
qsizetype utf8SequenceLength(QByteArrayView bytes, qsizetype i)
{
    const auto at = [&](qsizetype k) { return static_cast<unsigned char>(bytes[k]); };
    const unsigned char lead = at(i);
    qsizetype length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xbf;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        if (lead == 0xe0)
            low = 0xa0;
        else if (lead == 0xed)
            high = 0x9f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        if (lead == 0xf0)
            low = 0x90;
        else if (lead == 0xf4)
            high = 0x8f;
    } else {
        return 0;
    }
    if (i + length > bytes.size())
        return 0;
    if (at(i + 1) < low || at(i + 1) > high)
        return 0;
    for (qsizetype k = 2; k < length; ++k) {
        if (at(i + k) < 0x80 || at(i + k) > 0xbf)
            return 0;
    }
    return length;
}

} // namespace

QByteArray TraceText(QByteArrayView bytes, qsizetype maxBytes)
{
    QByteArray out;
    const qsizetype shown = qMin(bytes.size(), qMax<qsizetype>(maxBytes, 0));
    out.reserve(shown + 16);
    qsizetype i = 0;
    while (i < shown) {
        const auto byte = static_cast<unsigned char>(bytes[i]);
        if (byte >= 0x20 && byte < 0x7f) {
            if (byte == '\\')
                out.append("\\\\");
            else
                out.append(char(byte));
            ++i;
            continue;
        }
        if (byte < 0x80) {
            switch (byte) {
            case '\n':
                out.append("\\n");
                break;
            case '\r':
                out.append("\\r");
                break;
            case '\t':
                out.append("\\t");
                break;
            default:
                appendHexEscape(out, byte);
            }
            ++i;
            continue;
        }
        const qsizetype length = utf8SequenceLength(bytes, i);
        if (length == 0) {
            appendHexEscape(out, byte);
            ++i;
        } else if (i + length > shown) {
            break; // a character cut by the limit: leave it out whole
        } else if (byte == 0xc2 && static_cast<unsigned char>(bytes[i + 1]) < 0xa0) {
            // C1 control characters (U+0080..U+009F), e.g. the one-byte CSI.
            appendHexEscape(out, byte);
            appendHexEscape(out, static_cast<unsigned char>(bytes[i + 1]));
            i += length;
        } else {
            out.append(bytes.sliced(i, length));
            i += length;
        }
    }
    if (bytes.size() > shown)
        out.append("\u2026 (" + QByteArray::number(bytes.size()) + " bytes)");
    return out;
}
