// Recording links: the stream a recording session (SIPREC) runs its own SIP over, opened when
// the application records a call to a server that names its own destination. A link is never
// reconnected; it is closed a second after its session ended, so the session's last answers
// still arrive, and a loss is reported to the engine once.
#include "binding/c/c_interface.hpp"
#include "binding/c/ccall.hpp"
#include "binding/c/error.hpp"
#include "binding/stack/stack.hpp"
#include "binding/statics/stack_statics.hpp"

// Opens, feeds and ends the separate streams that recordings use. A link is connected first, then
// bound in the engine under a number, entered in recordingLinks_ and only then started, because
// its callbacks know it by that number alone. The map is touched only on signallingQueue_.
// Whichever path takes an entry out finishes that link, so a close and a loss that meet do not
// both report it.
std::uint32_t KelvorStack::openRecordingLink(const std::string& to, KelvorTransport over) {
    const bool tls = over == KelvorTransport::tls;
    // TLS is tested first, so a TLS link leaves the flag unset and the first clear link still
    // warns; later ones stay silent.
    if (!tls && !clearRecordingWarned_.exchange(true)) {
        logHost(KelvorLogLevel::warn, "recording",
                "calls are recorded to " + to + " over TCP in clear: the recording session's signalling can be read on the way");
    }
    SignallingConnection::Settings s;
    s.server = to;
    s.bindHost = signallingQueue_.sync([&] { return linkHost_; });
    // Anything but tls becomes tcp, and the bind below passes this settled value to the engine
    // rather than the caller's `over`.
    s.transport = tls ? KelvorTransport::tls : KelvorTransport::tcp;
    s.serverName = UDPSocket::parse(to).host;
    s.trust = TLSTrust::platform();
    s.domainRules = KelvorDomainRules::platform;
    s.patienceMs = 5000;
    std::shared_ptr<SignallingConnection> link;
    try {
        // This can block for the whole patience, so it runs outside signallingQueue_.
        link = SignallingConnection::open(s);
    } catch (const SignallingRefusal& refusal) {
        throw KelvorError(KelvorStatus::transportDown, "the recording server " + to + ": " + refusal.detail);
    }
    // Both maps share one number space: with 1 and 2 in streamLinks_ and 3 in recordingLinks_, all
    // three count as taken.
    const std::uint32_t number = signallingQueue_.sync([&] {
        std::set<std::uint32_t> taken;
        for (const auto& [n, entry] : streamLinks_) taken.insert(n);
        for (const auto& [n, entry] : recordingLinks_) taken.insert(n);
        return takeLinkId(nextLink_, taken);
    });
    try {
        command([&] {
            Kelvor::stackTransportBind(handle_, number, static_cast<std::uint32_t>(s.transport), link->local(),
                                       link->remote(), nowMs());
        });
    } catch (...) {
        // The link is not in the map yet, so closeRecordingLink could not find it; it is closed
        // directly.
        link->close();
        throw;
    }
    // Must come before start: a loss reported at once would otherwise find no entry and never
    // reach the engine.
    signallingQueue_.sync([&] { recordingLinks_[number] = link; });
    // The stack holds the link and the link holds these callbacks; a strong pointer would close a
    // cycle.
    std::weak_ptr<KelvorStack> weak = weak_from_this();
    link->start(
        [weak, number](std::span<const std::uint8_t> bytes) {
            if (auto stack = weak.lock()) stack->recordingReceived(number, bytes);
        },
        [weak, number](const std::optional<SignallingRefusal>& refusal) {
            if (auto stack = weak.lock()) stack->recordingLinkLost(number, refusal);
        });
    return number;
}

std::size_t KelvorStack::recordingLinkCount() {
    return signallingQueue_.sync([&] { return recordingLinks_.size(); });
}

void KelvorStack::closeRecordingLink(std::uint32_t number) {
    auto link = signallingQueue_.sync([&]() -> std::shared_ptr<SignallingConnection> {
        // Lookup and removal are one step, so a second call for the same number gets null and
        // returns.
        auto node = recordingLinks_.extract(number);
        return node ? node.mapped() : nullptr;
    });
    if (!link) return;  // closed or lost before
    link->close();
    try {
        command([&] { Kelvor::stackStreamClosed(handle_, number, nowMs()); });
    } catch (const std::exception&) {
    }
}

void KelvorStack::recordingReceived(std::uint32_t number, std::span<const std::uint8_t> bytes) {
    try {
        Kelvor::deliverRetrying([&] { Kelvor::stackReceiveStream(handle_, number, bytes, nowMs()); },
                                [&] { return closed(); });
        // Lets the poll loop send what the engine answered without waiting for its next deadline.
        wake();
    } catch (const std::exception&) {
        closeRecordingLink(number);  // bytes that start no SIP message, or a number the engine forgot
    }
}

void KelvorStack::recordingLinkLost(std::uint32_t number, const std::optional<SignallingRefusal>& refusal) {
    const bool removed = signallingQueue_.sync([&] { return recordingLinks_.erase(number) != 0; });
    if (!removed || closed()) return;
    try {
        // No refusal means the peer closed cleanly, which the engine hears as a closed stream, not
        // a failure.
        if (!refusal) {
            command([&] { Kelvor::stackStreamClosed(handle_, number, nowMs()); });
            return;
        }
        auto failure = Kelvor::sized<kelvor_transport_failure_t>();
        failure.transport = number;
        failure.error = static_cast<std::uint32_t>(refusal->error);
        failure.tls = 0;
        // Points into the refusal's own string, which must outlive the command below.
        failure.detail = refusal->detail.empty() ? nullptr : refusal->detail.data();
        failure.detail_len = refusal->detail.size();
        command([&] { Kelvor::stackTransportFailedWith(handle_, failure, nowMs()); });
    } catch (const std::exception&) {
    }
}

void KelvorStack::recordingStarted(std::uint64_t recording, const std::shared_ptr<Kelvor::Call>& of,
                                   std::optional<std::uint32_t> link) {
    callsQueue_.sync([&] { recordings_[recording] = {of, link}; });
}

void KelvorStack::closeRecordingLinks() {
    // Empties the map in one step and closes outside the queue; the engine is not told here.
    auto links = signallingQueue_.sync([&] { return std::exchange(recordingLinks_, {}); });
    for (auto& [number, link] : links) link->close();
}
