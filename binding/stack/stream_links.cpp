// The stack's byte-stream transports: the main TCP or TLS link (its reconnection, which
// rebinds the accounts, is in calls/stack_accounts.cpp), and
// the stream links the engine asks for on a UDP stack, each under a transport number of its
// own. Connections are made on worker threads, never on the poll loop; every queue here is
// entered briefly and no engine call, connection set-up or sleep happens inside one.
#include <chrono>
#include <thread>

#include "binding/c/c_interface.hpp"
#include "binding/c/ccall.hpp"
#include "binding/c/error.hpp"
#include "binding/stack/stack.hpp"
#include "binding/statics/stack_statics.hpp"

namespace {

// A flood of requests between two turns is cut here; the engine asks again.
constexpr std::size_t maxStreamsAsked = 256;

// Gives openStreamLink the verb for its failure sentence; an error without a case of its own, such
// as other, reads "failed".
std::string word(KelvorTransportError error) {
    switch (error) {
        case KelvorTransportError::connectionRefused: return "refused";
        case KelvorTransportError::connectionReset: return "reset";
        case KelvorTransportError::unreachable: return "unreachable";
        case KelvorTransportError::timedOut: return "timed out";
        case KelvorTransportError::closed: return "closed";
        default: return "failed";
    }
}

// The first transport is how the connection is made, the second is what the engine is told it is
// bound as, and the two may differ: raw 4 connects over plain TCP but binds as ws, and raw 1
// connects over TCP and binds as udp. A number not listed, 0 included, gives TCP for both.
std::pair<KelvorTransport, KelvorTransport> protocols(std::uint32_t raw) {
    switch (raw) {
        case 1: return {KelvorTransport::tcp, KelvorTransport::udp};
        case 3: return {KelvorTransport::tls, KelvorTransport::tls};
        case 4: return {KelvorTransport::tcp, KelvorTransport::ws};
        case 5: return {KelvorTransport::tls, KelvorTransport::wss};
        default: return {KelvorTransport::tcp, KelvorTransport::tcp};
    }
}

}  // namespace

// Picks the first free number from next onward and moves next past it, so a number just given up
// is not handed out again at once. With next 5 and 5 and 6 taken, it returns 7 and leaves next at
// 8. 0 is never returned because it means the main link. The caller holds signallingQueue_, which
// keeps next and the taken set consistent.
std::uint32_t KelvorStack::takeLinkId(std::uint32_t& next, const std::set<std::uint32_t>& taken) {
    std::uint32_t candidate = next;
    while (candidate == 0 || taken.contains(candidate)) ++candidate;  // wraps to 0, which is skipped
    next = candidate + 1;
    return candidate;
}

// Counts links that are open and listed; those still in streamsOpening_, the main link and the
// recording links are not included.
std::size_t KelvorStack::streamLinkCount() {
    return signallingQueue_.sync([&] { return streamLinks_.size(); });
}

// A UDP stack has no main link to wait for, so it always counts as connected. Otherwise the answer
// turns true as soon as install puts the link in place, which is shortly before the engine has
// bound it.
bool KelvorStack::connected() {
    if (signalling_ == KelvorTransport::udp) return true;
    return signallingQueue_.sync([&] { return link_ != nullptr; });
}

// The refusal stays readable while reconnection goes on and is cleared by the next install that
// binds.
std::optional<SignallingRefusal> KelvorStack::linkRefusal() {
    return signallingQueue_.sync([&] { return linkRefusal_; });
}

KelvorStack::SignallingConnection::Settings KelvorStack::mainLinkSettings() {
    SignallingConnection::Settings s;
    s.server = signallingServer_.value_or("");
    // The host is read through the queue because links coming and going share that state; the
    // other settings are read directly.
    s.bindHost = signallingQueue_.sync([&] { return linkHost_; });
    s.transport = signalling_;
    s.serverName = tlsServerName_;
    s.trust = tlsTrust_;
    s.domainRules = tlsDomainRules_;
    s.patienceMs = 5000;
    s.clientIdentity = tlsClientIdentity_;
    return s;
}

// ---- the main link

void KelvorStack::install(std::shared_ptr<SignallingConnection> link) {
    // The link is in place before the engine hears of it: what the engine sends on the main
    // transport as soon as it is bound (a BYE that waited for it) finds the link, not a gap.
    signallingQueue_.sync([&] { link_ = link; });
    try {
        command([&] {
            Kelvor::stackTransportBind(handle_, 0, static_cast<std::uint32_t>(signalling_), link->local(),
                                       link->remote(), nowMs());
        });
    } catch (...) {
        // A link the engine would not bind must not stay in place, or connected() would go on
        // saying true. The comparison spares a newer link that may have taken its place meanwhile.
        // The caller gets the exception after the link is closed.
        signallingQueue_.sync([&] {
            if (link_ == link) link_.reset();
        });
        link->close();
        throw;
    }
    signallingQueue_.sync([&] {
        linkLocal_ = link->local();
        linkRefusal_.reset();
    });
    // The callbacks are handed to the link itself, so a strong reference to it would be a cycle
    // that keeps it alive for good. A callback that finds the stack or the link gone does nothing.
    std::weak_ptr<KelvorStack> weak = weak_from_this();
    std::weak_ptr<SignallingConnection> weakLink = link;
    // Comes after the bind, so that no bytes are delivered for a transport the engine does not
    // know yet.
    link->start(
        [weak, weakLink](std::span<const std::uint8_t> bytes) {
            auto stack = weak.lock();
            auto held = weakLink.lock();
            if (stack && held) stack->linkReceived(held, bytes);
        },
        [weak, weakLink](std::optional<SignallingRefusal> refusal) {
            auto stack = weak.lock();
            auto held = weakLink.lock();
            if (stack && held) stack->lose(held, refusal);
        });
}

void KelvorStack::report(const SignallingRefusal& refusal) {
    // Kept before the engine hears of it, so whoever reads an engine event the refusal
    // caused finds it here.
    signallingQueue_.sync([&] { linkRefusal_ = refusal; });
    auto failure = Kelvor::sized<kelvor_transport_failure_t>();
    failure.transport = 0;
    failure.error = static_cast<std::uint32_t>(refusal.error);
    // A TLS reason has meaning only on a TLS stack; on any other the field is 0.
    failure.tls = signalling_ == KelvorTransport::tls ? static_cast<std::uint32_t>(refusal.tls) : 0u;
    // The engine is lent a pointer into refusal, which outlives the call below.
    failure.detail = refusal.detail.empty() ? nullptr : refusal.detail.data();
    failure.detail_len = refusal.detail.size();
    try {
        // A report the engine rejects is dropped on purpose: the refusal is already kept above,
        // and lose must still get to its reconnection.
        command([&] { Kelvor::stackTransportFailedWith(handle_, failure, nowMs()); });
    } catch (const std::exception&) {
    }
}

// Passes bytes to the engine as transport 0. If delivery fails for good, the bytes are lost, and a
// byte stream with a hole in it cannot be read on, so the link is given up and a new one asked
// for.
void KelvorStack::linkReceived(const std::shared_ptr<SignallingConnection>& link, std::span<const std::uint8_t> bytes) {
    try {
        Kelvor::deliverRetrying([&] { Kelvor::stackReceiveStream(handle_, 0, bytes, nowMs()); },
                                [&] { return closed(); });
        wake();
        return;
    } catch (const std::exception&) {
    }
    // Comparing and clearing in one entry lets only one caller take the link. A late callback from
    // an old link finds another one here, or none, and must not tear that down or start a second
    // reconnection.
    const bool ours = signallingQueue_.sync([&] {
        if (link_ != link) return false;
        link_.reset();
        return true;
    });
    if (!ours) return;
    link->close();
    if (!closed()) reconnectLater();
}

// Runs when the link ends by itself. With a refusal the engine hears of a failure with its reason,
// without one of a plain close of transport 0.
void KelvorStack::lose(const std::shared_ptr<SignallingConnection>& link, const std::optional<SignallingRefusal>& refusal) {
    const bool ours = signallingQueue_.sync([&] {
        if (link_ != link) return false;
        link_.reset();
        return true;
    });
    if (!ours) return;  // the end of a link already replaced
    // Done before the closed() test, so that the link is closed even when the stack is already
    // shutting down.
    link->close();
    if (closed()) return;
    if (refusal) {
        report(*refusal);
    } else {
        try {
            command([&] { Kelvor::stackStreamClosed(handle_, 0, nowMs()); });
        } catch (const std::exception&) {
        }
    }
    // Asked last, so that the engine hears of this loss before the link that replaces it can be
    // bound.
    reconnectLater();
}

// Carries out what noteStreamEvent noted for the main link. The engine reported this failure
// itself, so it gets no stackStreamClosed. The flag is cleared and the link taken in one entry, so
// one request drops at most one link.
void KelvorStack::letMainLinkGo() {
    auto taken = signallingQueue_.sync([&]() -> std::shared_ptr<SignallingConnection> {
        if (!mainLetGo_) return nullptr;
        mainLetGo_ = false;
        return std::exchange(link_, nullptr);
    });
    if (!taken) return;
    taken->close();
    if (!closed()) reconnectLater();
}

// While reconnecting_ is set further calls return at once, so several losses close together lead
// to one reconnect. Testing and setting the flag in one entry keeps two threads from both
// starting.
void KelvorStack::reconnectLater() {
    const bool start = stateQueue_.sync([&] {
        // A stack that is closing makes no new link: its close has begun and nobody waits for one.
        if (closed_ || closing_ || reconnecting_) return false;
        reconnecting_ = true;
        return true;
    });
    if (!start) return;
    // The waiting job does not keep the stack alive; if it is gone by then, nothing is done.
    std::weak_ptr<KelvorStack> weak = weak_from_this();
    dispatch::global([weak] {
        if (auto stack = weak.lock()) stack->reconnect();
    });
}

// ---- stream links

void KelvorStack::noteStreamEvent(const KelvorEvent& event) {
    if (event.transportWantedData && signalling_ == KelvorTransport::udp) {
        signallingQueue_.sync([&] {
            if (streamsAsked_.size() < maxStreamsAsked) streamsAsked_.push_back(*event.transportWantedData);
            // Raised even when the list was full, so that the turn that empties it still comes.
            noteAsked(streamsAsked);
        });
    }
    if (event.transportFailedData && event.kind == KelvorEventKind::transportFailed) {
        const std::uint32_t number = event.transportFailedData->transport;
        if (signalling_ != KelvorTransport::udp) {
            // Without UDP signalling only transport 0 is acted on here; a failure under another
            // number is passed over.
            if (number == 0) {
                signallingQueue_.sync([&] {
                    mainLetGo_ = true;
                    noteAsked(mainLinkLetGo);
                });
            }
        } else {
            signallingQueue_.sync([&] {
                if (streamsLetGo_.size() < maxStreamsAsked) streamsLetGo_.push_back(number);
                noteAsked(streamsAsked);
            });
        }
    }
}

// Closes what the engine let go before it looks at new requests. A freed place therefore counts at
// once: with maxStreamLinks open, one let go and one new target asked, the new one is still
// opened. A target just let go can also be opened again in the same turn.
void KelvorStack::actOnStreamsWanted() {
    // Swapping the list out empties it in one short entry, and the closing happens outside the
    // queue.
    auto letGo = signallingQueue_.sync([&] { return std::exchange(streamsLetGo_, {}); });
    for (const std::uint32_t number : letGo) {
        auto link = signallingQueue_.sync([&]() -> std::shared_ptr<SignallingConnection> {
            auto found = streamLinks_.find(number);
            if (found == streamLinks_.end()) return nullptr;
            auto taken = found->second.link;
            streamLinks_.erase(found);
            return taken;
        });
        if (link) link->close();  // the engine asked for this: it is not told again
    }
    auto asked = signallingQueue_.sync([&] { return std::exchange(streamsAsked_, {}); });
    std::set<StreamTarget> seen;
    for (const auto& wanted : asked) {
        StreamTarget target{wanted.destination, wanted.serverName, wanted.tlsPinSha256, wanted.tlsClientTag};
        // Repeats within this batch are dropped without a word to the engine; the first one's
        // outcome answers for them. Targets already open or opening from earlier turns are caught
        // below.
        if (!seen.insert(target).second) continue;
        // With the fallback off, a request goes ahead only if both sizes are 0; one with
        // requestBytes 1400 and limitBytes 1300 is refused.
        const bool allowed = streamFallback_ || (wanted.requestBytes == 0 && wanted.limitBytes == 0);
        bool crowded = false;
        // The duplicate check, the limit and the reservation share one entry, so a worker
        // finishing at the same time cannot slip between them. No number means a duplicate. A
        // request that will be refused still gets a number, because its failure is reported under
        // one.
        const auto number = signallingQueue_.sync([&]() -> std::optional<std::uint32_t> {
            if (streamsOpening_.contains(target)) return std::nullopt;
            for (const auto& [n, entry] : streamLinks_) {
                if (entry.target == target) return std::nullopt;
            }
            std::set<std::uint32_t> taken;
            for (const auto& [n, entry] : streamLinks_) taken.insert(n);
            // sendOnLink looks up recording links and stream links by the same number, so the two
            // must not overlap.
            for (const auto& [n, link] : recordingLinks_) taken.insert(n);
            // Links being opened use up places too: one short of the limit with one opening
            // already counts as full.
            crowded = streamLinks_.size() + streamsOpening_.size() >= maxStreamLinks;
            if (allowed && !crowded) streamsOpening_.insert(target);
            return takeLinkId(nextLink_, taken);
        });
        if (!number) continue;
        if (!allowed) {
            sayNoStream(*number, KelvorTransportError::connectionRefused,
                        "to " + target.destination + " not tried: streamFallback is off", KelvorTransport::tcp,
                        KelvorTlsFailure::none);
            continue;
        }
        if (crowded) {
            sayNoStream(*number, KelvorTransportError::connectionRefused,
                        "to " + target.destination + " not tried: " + std::to_string(maxStreamLinks) +
                            " stream links are open already",
                        KelvorTransport::tcp, KelvorTlsFailure::none);
            continue;
        }
        const auto [over, boundAs] = protocols(wanted.protocolRaw);
        std::weak_ptr<KelvorStack> weak = weak_from_this();
        // Everything is captured by value, since the job runs after this loop has moved on.
        dispatch::global([weak, n = *number, target, over, boundAs] {
            if (auto stack = weak.lock()) stack->openStreamLink(n, target, over, boundAs);
        });
    }
}

// Runs on a worker thread: announces the number to the engine, connects, lists the link, binds it
// and only then starts it. The target was reserved in streamsOpening_ by the caller, and that
// reservation has to end here on failure as well as on success.
void KelvorStack::openStreamLink(std::uint32_t number, StreamTarget target, KelvorTransport over,
                                 KelvorTransport boundAs) {
    // Only plain TCP is sent by way of the configured stream server; TLS goes to the destination
    // itself. The engine is given the target's destination in both cases.
    const bool viaServer = over == KelvorTransport::tcp && streamServer_.has_value();
    const std::string effective = viaServer ? *streamServer_ : target.destination;
    // A reservation left behind would make later requests for this target look like duplicates and
    // would hold a place under the limit.
    auto forget = [&] { signallingQueue_.sync([&] { streamsOpening_.erase(target); }); };
    try {
        auto opening = Kelvor::sized<kelvor_stream_opening_t>();
        opening.transport = number;
        opening.protocol = static_cast<std::uint32_t>(boundAs);
        // These pointers lead into target, which is this function's own copy and so lives through
        // the call.
        opening.destination = target.destination.data();
        opening.destination_len = target.destination.size();
        opening.server_name = target.serverName.data();
        opening.server_name_len = target.serverName.size();
        opening.tls_pin_sha256 = target.pin.data();
        opening.tls_pin_sha256_len = target.pin.size();
        opening.tls_client_tag = target.clientTag.data();
        opening.tls_client_tag_len = target.clientTag.size();
        command([&] { Kelvor::stackStreamOpening(handle_, opening); });
    } catch (const KelvorError& e) {
        forget();
        sayNoStream(number, KelvorTransportError::other, "to " + target.destination + " not tried: " + e.description(),
                    over, KelvorTlsFailure::none);
        return;
    }

    SignallingConnection::Settings s;
    s.server = effective;
    s.bindHost = signallingQueue_.sync([&] { return linkHost_; });
    s.transport = over;
    s.patienceMs = 5000;
    s.domainRules = tlsDomainRules_;
    if (over == KelvorTransport::tls) {
        // Each link is checked against its own destination; the configured name names only
        // the configured server's links.
        const std::string host = Kelvor::UDPSocket::parse(target.destination).host;
        // Hosts alone are compared, so another port on the configured server still gets the
        // configured name. After that comes the name in the request, and last the destination's
        // host.
        const bool configured = signallingServer_ && Kelvor::UDPSocket::parse(*signallingServer_).host == host;
        s.serverName = givenTlsServerName_ && configured ? *givenTlsServerName_
                       : !target.serverName.empty()      ? target.serverName
                                                         : host;
        s.trust = tlsTrust_;
        s.clientIdentity = tlsClientIdentity_;
        // Changes the trust of this link alone, as s is a local copy.
        if (!target.pin.empty()) {
            try {
                s.trust = TLSTrust::pinned(target.pin);
            } catch (const KelvorError&) {
                // A pin that does not read leaves the stack's own trust.
            }
        }
    } else {
        s.serverName = Kelvor::UDPSocket::parse(effective).host;
    }

    std::shared_ptr<SignallingConnection> link;
    try {
        // Connecting can take long and throws on failure, so it is done outside the queue.
        link = SignallingConnection::open(s);
    } catch (const std::exception& e) {
        forget();
        // A SignallingRefusal brings its own error and TLS reason; any other exception is reported
        // as other, with its message as the detail.
        const auto* refusal = dynamic_cast<const SignallingRefusal*>(&e);
        const KelvorTransportError error = refusal ? refusal->error : KelvorTransportError::other;
        const std::string detail = refusal ? refusal->detail : e.what();
        // When a stream server stood in between, both names are given, since the refusal came from
        // the server and not from the destination. Over TCP with an empty detail, a refused
        // connection becomes "TCP to", the name, then "refused".
        const std::string name =
            effective == target.destination ? target.destination : effective + " (for " + target.destination + ")";
        sayNoStream(number, error, "to " + name + " " + word(error) + (detail.empty() ? "" : ": " + detail), over,
                    refusal && over == KelvorTransport::tls ? refusal->tls : KelvorTlsFailure::none);
        return;
    }

    const bool isClosed = closed();
    // The reservation turns into a listed link in one entry, so the duplicate check sees the
    // target at every moment. Listing comes before the bind for the same reason as in install:
    // what the engine sends on being bound must find the link.
    signallingQueue_.sync([&] {
        streamsOpening_.erase(target);
        if (!isClosed) streamLinks_[number] = StreamLink{target, link};
    });
    if (isClosed) {
        link->close();
        return;
    }
    try {
        command([&] {
            Kelvor::stackTransportBind(handle_, number, static_cast<std::uint32_t>(boundAs), link->local(),
                                       target.destination, nowMs());
        });
    } catch (const KelvorError& e) {
        // Looked up again because closeLinks or a failed transport may have taken the link during
        // the bind; whoever takes it out of the map closes it.
        auto removed = signallingQueue_.sync([&]() -> std::shared_ptr<SignallingConnection> {
            auto found = streamLinks_.find(number);
            if (found == streamLinks_.end()) return nullptr;
            auto taken = found->second.link;
            streamLinks_.erase(found);
            return taken;
        });
        if (removed) removed->close();
        sayNoStream(number, KelvorTransportError::other,
                    "to " + target.destination + " connected, and the stack would not bind it: " + e.description(),
                    KelvorTransport::tcp, KelvorTlsFailure::none);
        return;
    }
    std::weak_ptr<KelvorStack> weak = weak_from_this();
    // The callbacks hold the number and not the link, so the map decides whether the link still
    // counts.
    link->start(
        [weak, number](std::span<const std::uint8_t> bytes) {
            if (auto stack = weak.lock()) stack->streamReceived(number, bytes);
        },
        [weak, number](std::optional<SignallingRefusal>) {
            if (auto stack = weak.lock()) stack->loseStreamLink(number);
        });
}

// Tells the engine that the stream asked for under this number will not be there. Callers first
// give up any reservation or link they hold, so a report that throws leaves nothing to undo.
void KelvorStack::sayNoStream(std::uint32_t number, KelvorTransportError error, const std::string& text,
                              KelvorTransport over, KelvorTlsFailure tls) {
    const std::string detail =
        SignallingRefusal::sentence(std::string(over == KelvorTransport::tls ? "TLS" : "TCP") + " " + text);
    auto failure = Kelvor::sized<kelvor_transport_failure_t>();
    failure.transport = number;
    failure.error = static_cast<std::uint32_t>(error);
    failure.tls = static_cast<std::uint32_t>(tls);
    failure.detail = detail.data();
    failure.detail_len = detail.size();
    try {
        command([&] { Kelvor::stackTransportFailedWith(handle_, failure, nowMs()); });
    } catch (const std::exception&) {
    }
}

// As linkReceived, but a lost stream link is not made again from here; a new one opens only when
// the engine asks.
void KelvorStack::streamReceived(std::uint32_t number, std::span<const std::uint8_t> bytes) {
    try {
        Kelvor::deliverRetrying([&] { Kelvor::stackReceiveStream(handle_, number, bytes, nowMs()); },
                                [&] { return closed(); });
        wake();
        return;
    } catch (const std::exception&) {
    }
    auto removed = signallingQueue_.sync([&]() -> std::shared_ptr<SignallingConnection> {
        auto found = streamLinks_.find(number);
        if (found == streamLinks_.end()) return nullptr;
        auto taken = found->second.link;
        streamLinks_.erase(found);
        return taken;
    });
    if (removed) removed->close();
}

// An entry that is gone means the link was already taken down elsewhere, so the engine is told of
// a close only when the link ended by itself.
void KelvorStack::loseStreamLink(std::uint32_t number) {
    auto removed = signallingQueue_.sync([&]() -> std::shared_ptr<SignallingConnection> {
        auto found = streamLinks_.find(number);
        if (found == streamLinks_.end()) return nullptr;
        auto taken = found->second.link;
        streamLinks_.erase(found);
        return taken;
    });
    if (!removed) return;
    removed->close();
    if (closed()) return;
    try {
        command([&] { Kelvor::stackStreamClosed(handle_, number, nowMs()); });
    } catch (const std::exception&) {
    }
}

// Returns false if no link has this number or the link does not take the bytes. The shared pointer
// is copied out, so sending happens outside the queue and the link stays alive even if another
// thread drops it meanwhile.
bool KelvorStack::sendOnLink(std::uint32_t number, std::span<const std::uint8_t> bytes) {
    auto link = signallingQueue_.sync([&]() -> std::shared_ptr<SignallingConnection> {
        if (number == 0) return link_;
        if (auto recording = recordingLinks_.find(number); recording != recordingLinks_.end()) return recording->second;
        auto found = streamLinks_.find(number);
        return found == streamLinks_.end() ? nullptr : found->second.link;
    });
    return link && link->send(bytes);
}

// Takes the main link and the stream links out in one entry and closes them afterwards. An end
// callback set off by the closing then finds nothing of its own, so it neither tells the engine
// nor asks for a reconnection. Recording links are left alone.
void KelvorStack::closeLinks() {
    auto [main, streams] = signallingQueue_.sync([&] {
        std::vector<std::shared_ptr<SignallingConnection>> taken;
        for (auto& [n, entry] : streamLinks_) taken.push_back(entry.link);
        streamLinks_.clear();
        return std::pair{std::exchange(link_, nullptr), std::move(taken)};
    });
    if (main) main->close();
    for (auto& link : streams) link->close();
}
