#include "pbx/amiframing.hpp"

#include <QStringDecoder>

namespace ami {

namespace {

constexpr QByteArrayView kTerminator("\r\n\r\n");

QStringView trimmed(QStringView s) {
    qsizetype b = 0, e = s.size();
    while (b < e && (s[b] == u' ' || s[b] == u'\t')) ++b;
    while (e > b && (s[e - 1] == u' ' || s[e - 1] == u'\t')) --e;
    return s.sliced(b, e - b);
}

// A line's text with each run of bare carriage returns and line feeds (which do not end an
// AMI line) as one blank: a value cannot carry a line break into what shows or logs it.
QString oneLine(QStringView s) {
    QString out;
    out.reserve(s.size());
    for (qsizetype i = 0; i < s.size(); ++i) {
        if (s[i] != u'\r' && s[i] != u'\n') {
            out.append(s[i]);
            continue;
        }
        while (i + 1 < s.size() && (s[i + 1] == u'\r' || s[i + 1] == u'\n')) ++i;
        out.append(u' ');
    }
    return out;
}

}  // namespace

std::optional<Headers> parseMessage(QByteArrayView message) {
    QStringDecoder decode(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decode(message);
    if (decode.hasError()) return std::nullopt;
    Headers headers;
    const QStringView all(text);
    qsizetype start = 0;
    while (start <= all.size()) {
        qsizetype end = all.indexOf(u"\r\n", start);
        if (end < 0) end = all.size();
        const QStringView line = all.sliced(start, end - start);
        if (const qsizetype colon = line.indexOf(u':'); colon >= 0)
            headers.insert(trimmed(line.first(colon)).toString(), trimmed(oneLine(line.sliced(colon + 1))).toString());
        start = end + 2;
    }
    return headers;
}

Framer::Status Framer::feed(QByteArrayView bytes, const std::function<bool(QByteArrayView)>& message) {
    buffer_.append(bytes);
    qsizetype begin = 0;
    for (;;) {
        // A terminator may straddle the previous read's end: step back three bytes.
        const qsizetype from = std::max(begin, searched_ - qsizetype(kTerminator.size() - 1));
        const qsizetype at = QByteArrayView(buffer_).indexOf(kTerminator, from);
        if (at < 0) {
            searched_ = buffer_.size();
            break;
        }
        if (at - begin > max_) {
            reset();
            return Status::oversize;
        }
        const bool more = message(QByteArrayView(buffer_).sliced(begin, at - begin));
        begin = at + kTerminator.size();
        searched_ = begin;
        if (!more) break;
    }
    if (buffer_.size() - begin > max_ + kTerminator.size() - 1) {
        reset();
        return Status::oversize;
    }
    if (begin > 0) {
        buffer_.remove(0, begin);
        searched_ -= begin;
    }
    return Status::ok;
}

void Framer::reset() {
    buffer_.clear();
    searched_ = 0;
}

}  // namespace ami
