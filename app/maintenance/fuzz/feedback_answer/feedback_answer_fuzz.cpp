// The portal's answers to feedback as the feedback service reads them, over HTTPS from the
// portal's loopback stand-in: the accepted answer and its id, a refusal of the log excerpt
// (the submission sent again shorter), the other refusals; and the offline queue as it is read
// from its file and sent again at start.
//
// Input: byte 0, bit 0: the queue (else one submission with a long log excerpt); then, for the
// queue, two bytes of length and the queue file's text; the rest is the portal's answers, one
// per request in the order they come: each two bytes of status (100 + n mod 500), two of body
// length, then the body; past them the portal answers 201.
//
// What must hold: a submission ends with one outcome within its time-outs; the queue file keeps
// at most its cap of submissions, and what a resend leaves in it reads again.
#include "maintenance/feedbackmanager.hpp"
#include "maintenance/tests/portalstandin.hpp"
#include "testing/fuzzhome.hpp"

#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

#define CHECK(cond)                \
    do {                           \
        if (!(cond)) std::abort(); \
    } while (0)

struct Portal {
    QTemporaryDir folder;
    maintenancetest::TestPki pki = maintenancetest::TestPki::make(folder.path());
    maintenancetest::PortalStandIn standIn{pki};
    Portal() { CHECK(pki.ok && standIn.listening()); }
    static Portal& shared() {
        static Portal* made = new Portal();
        return *made;
    }
};

void wait(const std::function<bool()>& done) {
    // Above the time-outs of the requests of one submission and its shorter retries.
    const QDeadlineTimer deadline(4 * FeedbackManager::requestTimeoutMs + 10000);
    while (!done()) {
        if (deadline.hasExpired()) {
            std::fprintf(stderr, "the feedback service never ended\n");
            std::abort();
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
    }
}

QList<maintenancetest::PortalStandIn::Answer> answers(const std::uint8_t* data, std::size_t size) {
    QList<maintenancetest::PortalStandIn::Answer> out;
    std::size_t at = 0;
    while (at + 4 <= size) {
        const int status = 100 + ((data[at] << 8 | data[at + 1]) % 500);
        const std::size_t length = std::min<std::size_t>(data[at + 2] << 8 | data[at + 3], size - at - 4);
        out.push_back({status, QByteArray(reinterpret_cast<const char*>(data + at + 4), qsizetype(length)), false});
        at += 4 + length;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzhome::quietStandardOutput();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    fuzzhome::Home::shared().clear();
    Portal& portal = Portal::shared();
    FeedbackManager& feedback = FeedbackManager::shared();
    feedback.setPortal(portal.standIn.url(), portal.pki.authorities());
    const bool queue = data[0] & 1;
    std::size_t at = 1;
    QFile::remove(FeedbackManager::queueFileURL());
    if (queue) {
        if (size < 3) return 0;
        const std::size_t length = std::min<std::size_t>(data[1] << 8 | data[2], size - 3);
        QDir().mkpath(QFileInfo(FeedbackManager::queueFileURL()).absolutePath());
        QFile file(FeedbackManager::queueFileURL());
        CHECK(file.open(QIODevice::WriteOnly));
        file.write(reinterpret_cast<const char*>(data + 3), qint64(length));
        file.close();
        at = 3 + length;
    }
    portal.standIn.requests.clear();
    portal.standIn.script = answers(data + at, size - at);
    portal.standIn.otherwise = maintenancetest::PortalStandIn::Answer{201, R"({"feedback_id":7})", false};
    if (queue) {
        bool done = false;
        feedback.retryQueuedFeedback([&] { done = true; });
        wait([&] { return done; });
    } else {
        FeedbackSubmission s;
        s.machineId = QStringLiteral("0123456789abcdef0123456789abcdef");
        s.appVersion = QStringLiteral("2.4.0");
        s.subject = QStringLiteral("It rang twice");
        s.body = QStringLiteral("Both phones rang.");
        s.severity = FeedbackSeverity::high;
        s.logSnippet = QStringLiteral("[engine] kelvor 2.4.0\n") + QString(3000, QLatin1Char('x'));
        int outcomes = 0;
        feedback.submitDetailed(s, false, [&](FeedbackSendOutcome) { ++outcomes; });
        wait([&] { return outcomes > 0; });
        fuzzhome::settle();
        CHECK(outcomes == 1);
    }
    const QList<FeedbackSubmission> left = FeedbackManager::loadQueue();
    CHECK(left.size() <= FeedbackManager::queueCap);
    fuzzhome::settle();
    return 0;
}
