// The portal's answers to feedback as the feedback service reads them, in process: each status
// and body go straight to the service's reader, with no server and no event loop turn: the
// accepted answer and its id, a refusal of the log excerpt (the submission sent again shorter),
// the other refusals; and the offline queue's text as it is read and written.
//
// Input: byte 0, bit 0: the queue (else one submission with a long log excerpt); then, for the
// queue, two bytes of length and the queue file's text; the rest is the portal's answers, one
// per request in the order they come: each two bytes of status (100 + n mod 500), two of body
// length, then the body; past them the portal answers 201.
//
// What must hold: a submission ends with one outcome, each shorter excerpt it is sent again
// with shorter than the one before (so the refusals of the excerpt end); the queue's text reads
// back as the entries it was written from, and an entry the portal answers keeps its fields.
#include "maintenance/crashreportmanager.hpp"
#include "maintenance/feedbackmanager.hpp"

#include <QByteArray>
#include <QList>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

#define CHECK(cond)                \
    do {                           \
        if (!(cond)) std::abort(); \
    } while (0)

struct Answer {
    int status = 201;
    QByteArray body;
};

QList<Answer> answers(const std::uint8_t* data, std::size_t size) {
    QList<Answer> out;
    std::size_t at = 0;
    while (at + 4 <= size) {
        const int status = 100 + ((data[at] << 8 | data[at + 1]) % 500);
        const std::size_t length = std::min<std::size_t>(data[at + 2] << 8 | data[at + 3], size - at - 4);
        out.push_back({status, QByteArray(reinterpret_cast<const char*>(data + at + 4), qsizetype(length))});
        at += 4 + length;
    }
    return out;
}

qsizetype excerptLength(const FeedbackSubmission& s) { return s.logSnippet ? crashtext::length(*s.logSnippet) : -1; }

// One submission through the answers from `next` on, as the service sends it: again with a
// shorter excerpt while the portal refuses the excerpt, until another answer ends it.
FeedbackAnswer::Kind submit(FeedbackSubmission sent, const QList<Answer>& script, qsizetype& next) {
    for (int round = 0;; ++round) {
        // An excerpt is cut to the legacy size, then to its engine line, then left out: at most
        // three shorter sends, and the fourth answer ends it whatever it says.
        CHECK(round <= 3);
        const Answer a = next < script.size() ? script[next++] : Answer{201, R"({"feedback_id":7})"};
        const FeedbackAnswer read = FeedbackManager::readAnswer(sent, a.status, a.body);
        CHECK(read.status == a.status);
        if (read.kind != FeedbackAnswer::Kind::shorterExcerpt) {
            CHECK(!read.resend);
            if (read.kind == FeedbackAnswer::Kind::rateLimited) CHECK(read.minutes >= 1);
            if (read.kind == FeedbackAnswer::Kind::validationRejected) CHECK(!read.message.isEmpty());
            return read.kind;
        }
        CHECK(a.status == 422 && read.resend && !read.note.isEmpty());
        const FeedbackSubmission& shorter = *read.resend;
        // Only the excerpt changes, and it shrinks.
        CHECK(excerptLength(shorter) < excerptLength(sent));
        CHECK(excerptLength(shorter) <= FeedbackManager::legacySnippetChars);
        FeedbackSubmission same = shorter;
        same.logSnippet = sent.logSnippet;
        CHECK(same == sent);
        sent = shorter;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const bool queue = data[0] & 1;
    std::size_t at = 1;
    QList<FeedbackSubmission> entries;
    if (queue) {
        if (size < 3) return 0;
        const std::size_t length = std::min<std::size_t>(data[1] << 8 | data[2], size - 3);
        entries = FeedbackManager::readQueue(QByteArray(reinterpret_cast<const char*>(data + 3), qsizetype(length)));
        // What is written reads back as it was.
        CHECK(FeedbackManager::readQueue(FeedbackManager::queueText(entries)) == entries);
        at = 3 + length;
    } else {
        FeedbackSubmission s;
        s.machineId = QStringLiteral("0123456789abcdef0123456789abcdef");
        s.appVersion = QStringLiteral("2.4.0");
        s.subject = QStringLiteral("It rang twice");
        s.body = QStringLiteral("Both phones rang.");
        s.severity = FeedbackSeverity::high;
        s.logSnippet = QStringLiteral("[engine] kelvor 2.4.0\n") + QString(3000, QLatin1Char('x'));
        entries = {s};
    }
    const QList<Answer> script = answers(data + at, size - at);
    qsizetype next = 0;
    for (const FeedbackSubmission& s : entries) (void)submit(s, script, next);
    return 0;
}
