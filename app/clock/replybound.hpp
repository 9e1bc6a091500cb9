#pragma once
// One bound in all on an HTTP exchange, on the application's clock. A request's transfer
// time-out notices only silence: a server that sends a byte now and then, or its headers and
// then nothing, would hold the exchange for ever. `bound` ends it at its time whatever the
// server's pace, and at its size as soon as more came than the caller reads; `failure` says
// afterwards why a finished reply brought no whole answer, in the words every log line of
// such an exchange uses.
#include "clock/scheduler.hpp"

#include <QString>
#include <QtGlobal>

#include <optional>

class QNetworkReply;

namespace replybound {

// Aborts `reply` when it has not finished `totalMs` after this call, or when more than
// `maxAnswerBytes` of its body came in. The bound's task goes with the reply.
void bound(QNetworkReply* reply, KelvorScheduler& clock, int totalMs, qint64 maxAnswerBytes);

struct Failure {
    enum class Kind {
        noAnswer,  // no HTTP answer at all (refused, unreachable, silent before its status line)
        overTime,  // the bound in all ran out, or the request's time-out for silence
        tooLarge,  // more than the caller's limit came
        cut,       // a status line came, then the body ended short of what it declared
    };
    Kind kind;
    QString reason;  // for the log
};

// Why a finished reply brought no whole answer; none for a whole HTTP answer, whatever its
// status. A body the caller read out while it came is counted as it came.
std::optional<Failure> failure(const QNetworkReply& reply);

}  // namespace replybound
