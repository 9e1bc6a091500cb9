#pragma once
// The AMI byte stream cut into messages. A message is a run of "Key: Value" lines ended by
// CR LF, closed by an empty line (CR LF CR LF). The PBX's greeting line, which has no colon,
// simply rides in front of the first message and is ignored by the header reader.
//
// What arrives from the PBX is outside input: one message may hold at most kMaxMessage
// bytes, and a stream that goes past it without a terminator is refused, so a PBX (or
// anything on its port) cannot make the buffer grow without end.
#include <QByteArray>
#include <QByteArrayView>
#include <QMap>
#include <QString>

#include <functional>
#include <optional>

namespace ami {

// Header name to value; names compare exactly, with case. A name repeated in one message
// keeps its last value.
using Headers = QMap<QString, QString>;

inline constexpr qsizetype kMaxMessage = 1 << 20;  // 1 MiB, terminator excluded

// The headers of one message: lines split at CR LF; key the text before the first colon,
// value the text after it, both trimmed of blanks and tabs; in a value, each run of bare
// carriage returns and line feeds (no line end in AMI) is one blank. Lines without a colon
// are skipped. None when the bytes are not valid UTF-8.
std::optional<Headers> parseMessage(QByteArrayView message);

class Framer {
public:
    enum class Status { ok, oversize };

    explicit Framer(qsizetype maxMessage = kMaxMessage) : max_(maxMessage) {}

    // Appends `bytes` and hands every complete message (terminator excluded) to `message`,
    // in order; the view is valid only during the call. `message` answers false to stop
    // (the rest stays buffered). A trailing partial message is kept for the next call.
    // `oversize` when one message is longer than the limit: everything
    // buffered is dropped, and the stream should be given up (its framing is lost).
    Status feed(QByteArrayView bytes, const std::function<bool(QByteArrayView)>& message);
    void reset();
    qsizetype buffered() const { return buffer_.size(); }

private:
    qsizetype max_;
    QByteArray buffer_;
    // Bytes at the front of buffer_ already searched for a terminator without success.
    qsizetype searched_ = 0;
};

}  // namespace ami
