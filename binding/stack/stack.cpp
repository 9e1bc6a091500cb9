#include "binding/stack/stack.hpp"

#include <arpa/inet.h>
#include <malloc.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <fcntl.h>
#include <unistd.h>
#include <time.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "binding/c/c_interface.hpp"
#include "binding/c/ccall.hpp"
#include "binding/c/text.hpp"
#include "binding/c/error.hpp"
#include "binding/events/event_decoder.hpp"
#include "binding/statics/stack_statics.hpp"
#include "binding/c/utf8_text.hpp"

struct KelvorStack::Box {
    std::weak_ptr<KelvorStack> stack;
};

namespace {

std::uint64_t monotonicNs() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::uint64_t>(t.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(t.tv_nsec);
}

void randomBytes(std::span<std::uint8_t> out) {
    std::size_t filled = 0;
    while (filled < out.size()) {
        const ssize_t n = ::getrandom(out.data() + filled, out.size() - filled, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw KelvorBindingError::socket("getrandom() failed, errno " + std::to_string(errno));
        }
        filled += static_cast<std::size_t>(n);
    }
}

std::uint32_t toggle(const std::optional<bool>& value) { return !value ? 0u : (*value ? 1u : 2u); }

template <class E>
std::uint32_t raw(const std::optional<E>& value) {
    return value ? static_cast<std::uint32_t>(*value) : 0u;
}

std::string hostOf(std::string_view address) { return Kelvor::UDPSocket::parse(address).host; }

// The process's resident size in KiB, from /proc/self/statm; -1 when unreadable.
long residentKib() {
    const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    std::array<char, 128> text{};
    const ssize_t n = ::read(fd, text.data(), text.size() - 1);
    ::close(fd);
    if (n <= 0) return -1;
    // "size resident shared ...", in pages
    const char* p = text.data();
    while (*p != '\0' && *p != ' ') ++p;
    if (*p != ' ') return -1;
    long pages = 0;
    for (++p; *p >= '0' && *p <= '9'; ++p) pages = pages * 10 + (*p - '0');
    return pages * (::sysconf(_SC_PAGESIZE) / 1024);
}

void wipe(std::span<std::uint8_t> bytes) {
    volatile std::uint8_t* p = bytes.data();
    for (std::size_t i = 0; i < bytes.size(); ++i) p[i] = 0;
}

}  // namespace

KelvorStack::KelvorStack()
    : eventBroadcast_(Kelvor::Broadcast<KelvorEvent>::make("org.kelvor.stack.events", eventBuffer)),
      box_(std::make_unique<Box>()),
      wakeFd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      receiveData_(receiveSlots * receiveSlotBytes),
      receiveReads_(receiveSlots),
      transmitData_(65536),
      transmitDestination_(128),
      farewellData_(1500) {
    if (wakeFd_ < 0) throw KelvorBindingError::socket("eventfd() failed, errno " + std::to_string(errno));
    for (std::size_t i = 0; i < receiveSlots; ++i)
        receiveReads_[i].into = std::span(receiveData_).subspan(i * receiveSlotBytes, receiveSlotBytes);
}

KelvorStack::~KelvorStack() {
    if (wakeFd_ >= 0) ::close(wakeFd_);
}

void KelvorStack::wake() noexcept {
    // A write not yet taken in by the loop already has it turn, and that turn comes after
    // this caller's work was queued.
    if (wakePending_.exchange(true)) return;
    // A loop in the middle of a turn looks at the flag before it waits again, and then does
    // not wait: only a loop that waits (or has looked and is about to) needs the write. Both
    // sides store before they read (sequentially consistent), so one of them sees the other.
    if (!loopWaiting_.load()) return;
    // A wait that ends within the timer slack takes the work in then: a timer of the engine
    // is let wait that long too, and a loop kept busy (calls coming and going) is woken
    // through the kernel only when it would otherwise sleep longer.
    if (const std::uint64_t ends = loopWaitEndsMs_.load(); ends != waitsWithoutLimit && ends <= nowMs() + timerSlackMs)
        return;
    const std::uint64_t one = 1;
    // A full counter already wakes the loop; nothing else can fail here.
    (void)!::write(wakeFd_, &one, sizeof one);
}

void KelvorStack::fillConfig(kelvor_stack_config_t& c, const KelvorStackOptions& o, void* box,
                             std::span<const CString> t, std::span<const std::uint8_t, 32> entropy,
                             std::span<const std::uint8_t, 32> mediaSeed, std::uint64_t wallSeconds) {
    const bool device = o.audio == KelvorStackOptions::Audio::device;
    c.event_callback = &KelvorStack::eventCallback;
    c.event_user_data = box;
    c.transport = static_cast<std::uint32_t>(o.signalling);
    c.bind_address = t[0].pointer;
    c.bind_address_len = t[0].count;
    c.user_agent = t[1].pointer;
    c.user_agent_len = t[1].count;
    c.entropy = entropy.data();
    c.entropy_len = entropy.size();
    c.codecs = t[2].pointer;
    c.codecs_len = t[2].count;
    c.frame_ms = o.frameMs;
    c.offer_dtmf = toggle(o.offerDtmf);
    c.media_clock_unix_seconds = wallSeconds;
    c.media_seed = mediaSeed.data();
    c.media_seed_len = mediaSeed.size();
    c.srtp = raw(o.srtp);
    c.ice = raw(o.ice);
    c.nat = o.stunServer ? 2u : 0u;
    c.stun_server = t[3].pointer;
    c.stun_server_len = t[3].count;
    c.g729_annex_b = toggle(o.g729AnnexB);
    c.turn_server = t[4].pointer;
    c.turn_server_len = t[4].count;
    c.turn_username = t[5].pointer;
    c.turn_username_len = t[5].count;
    c.turn_password = reinterpret_cast<const std::uint8_t*>(t[6].pointer);
    c.turn_password_len = t[6].count;
    c.referrals = toggle(o.referrals);
    c.registrar_keepalive = toggle(o.registrarKeepalive);
    c.registrar_keepalive_ms = o.registrarKeepaliveMs;
    c.turn_transport = o.turn ? static_cast<std::uint32_t>(o.turn->transport) : 0u;
    c.audio = device ? 1u : 0u;
    c.audio_activation = device ? static_cast<std::uint32_t>(o.activation) : 0u;
    c.audio_transmit_callback = device ? &KelvorStack::audioTransmitCallback : nullptr;
    c.audio_transmit_user_data = device ? box : nullptr;
    c.audio_probe_ms = o.audioProbeMs;
    c.audio_device_rate_hz = o.audioDeviceRateHz;
    c.max_dialogs = o.maxDialogs;
    c.max_server_transactions = o.maxServerTransactions;
    c.diagnostic_decisions = o.diagnosticDecisions;
    c.diagnostic_records = o.diagnosticRecords;
    c.dtmf_detection = static_cast<std::uint32_t>(o.dtmfDetection);
    c.stun_fallbacks = t[7].pointer;
    c.stun_fallbacks_len = t[7].count;
    c.rtp_port_min = o.rtpPortMin;
    c.rtp_port_max = o.rtpPortMax;
    c.srtp_suites = t[8].pointer;
    c.srtp_suites_len = t[8].count;
    c.path_mtu = o.pathMtu;
    c.datagram_without_stream_bytes = o.datagramWithoutStreamBytes;
    if (o.pseudonymSalt && !o.pseudonymSalt->empty()) {
        c.pseudonym_salt = o.pseudonymSalt->data();
        c.pseudonym_salt_len = o.pseudonymSalt->size();
    }
    c.diagnostic_trace = toggle(o.diagnosticTrace);
    c.system_echo_cancellation = toggle(o.systemEchoCancellation);
    c.held_audio = static_cast<std::uint32_t>(o.heldAudio);
    c.ice_trickle = raw(o.iceTrickle);
}

std::shared_ptr<KelvorStack> KelvorStack::create(const KelvorStackOptions& o) {
    const auto s = o.signalling;
    if (s != KelvorTransport::udp && s != KelvorTransport::tcp && s != KelvorTransport::tls) {
        throw KelvorError(KelvorStatus::invalidArgument, "signalling is .udp, .tcp or .tls");
    }
    if (s != KelvorTransport::udp && !o.signallingServer) {
        throw KelvorError(KelvorStatus::invalidArgument, "SIP over TCP or TLS needs signallingServer, host:port");
    }
    std::shared_ptr<KelvorStack> stack(new KelvorStack());
    stack->signalling_ = s;
    stack->audioMode_ = o.audio;
    stack->routes_ = !o.bindHost;
    stack->routeChosen_ = s != KelvorTransport::udp || o.bindHost || o.streamServer;
    stack->streamServer_ = o.streamServer;
    stack->stunServer_ = o.stunServer;
    stack->stunInUse_.store(o.stunServer.has_value());
    stack->turn_ = o.turn;
    stack->noteNatServers(o.stunServer, o.stunFallbacks);
    stack->tlsClientIdentity_ = o.tlsClientIdentity;
    if (o.rtpPortMin != 0 || o.rtpPortMax != 0) stack->rtpPorts_ = std::pair{o.rtpPortMin, o.rtpPortMax};

    stack->linkHost_ = o.bindHost;
    stack->chosenPort_ = o.bindPort;
    stack->streamFallback_ = o.streamFallback;
    stack->signallingServer_ = o.signallingServer;
    stack->givenTlsServerName_ = o.tlsServerName;
    stack->tlsServerName_ = o.tlsServerName      ? *o.tlsServerName
                            : o.signallingServer ? hostOf(*o.signallingServer)
                                                 : o.bindHost.value_or("");
    stack->tlsTrust_ = o.tlsTrust;
    stack->tlsDomainRules_ = o.tlsDomainRules;
    stack->resolver_ = o.resolver ? o.resolver : KelvorDns::Resolver(&KelvorDns::platform);

    // The main TCP or TLS link; a refused one leaves the stack to reconnect in the background.
    std::shared_ptr<Kelvor::SignallingConnection> mainLink;
    std::optional<SignallingRefusal> mainRefusal;
    if (s != KelvorTransport::udp) {
        try {
            mainLink = Kelvor::SignallingConnection::open(stack->mainLinkSettings());
            stack->linkLocal_ = mainLink->local();
        } catch (const SignallingRefusal& refusal) {
            mainRefusal = refusal;
            const std::string host = o.bindHost ? *o.bindHost : routeHost(o.signallingServer);
            stack->linkLocal_ = (host.find(':') != std::string::npos && !host.starts_with("[") ? "[" + host + "]" : host) +
                                ":" + std::to_string(o.bindPort);
        }
    } else {
        stack->socket_ = std::make_unique<Kelvor::UDPSocket>(o.bindHost.value_or("0.0.0.0"), o.bindPort);
        if (o.bindHost) {
            stack->linkLocal_ = stack->socket_->localAddress();
        } else {
            const std::string host = routeHost(o.streamServer);
            stack->linkLocal_ = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
                                std::to_string(stack->socket_->port());
            stack->advertisedLocal_ = stack->linkLocal_;
        }
    }
    stack->originNs_ = monotonicNs();

    std::array<std::uint8_t, 32> entropy{};
    std::array<std::uint8_t, 32> seed{};
    randomBytes(entropy);
    randomBytes(seed);
    timespec wall{};
    ::clock_gettime(CLOCK_REALTIME, &wall);
    const std::optional<std::string> texts[] = {
        stack->linkLocal_, o.userAgent, o.codecs, o.stunServer,
        o.turn ? std::optional(o.turn->address) : std::nullopt, o.turn ? o.turn->username : std::nullopt,
        o.turn ? o.turn->password : std::nullopt, Kelvor::joined(o.stunFallbacks, ","), Kelvor::joined(o.srtpSuites, ",")};
    try {
        CStrings::with(texts, [&](std::span<const CString> lent) {
            auto config = Kelvor::sized<kelvor_stack_config_t>();
            fillConfig(config, o, stack->box_.get(), lent, entropy, seed, static_cast<std::uint64_t>(wall.tv_sec));
            stack->handle_ = Kelvor::stackCreate(config);
        });
    } catch (...) {
        wipe(entropy);
        wipe(seed);
        throw;
    }
    wipe(entropy);
    wipe(seed);
    stack->box_->stack = stack;

    if (mainLink) {
        try {
            stack->install(mainLink);
        } catch (...) {
            stack->close();
            throw;
        }
    } else if (mainRefusal) {
        stack->report(*mainRefusal);
        stack->reconnectLater();
    }

    std::weak_ptr<KelvorStack> weak = stack;
    dispatch::global([weak] {
        if (auto running = weak.lock()) running->run();
    });
    return stack;
}

std::uint64_t KelvorStack::nowMs() const { return (monotonicNs() - originNs_) / 1'000'000u; }

bool KelvorStack::closed() {
    return stateQueue_.sync([&] { return closed_; });
}

std::string KelvorStack::bindAddress() {
    return signallingQueue_.sync([&] {
        if (advertisedLocal_) return *advertisedLocal_;
        if (socket_) return socket_->localAddress();
        return linkLocal_;
    });
}

// ---- the poll loop

void KelvorStack::run() {
    loopThread_.store(std::this_thread::get_id());
    // The first window of the flood watch starts here, with what the process holds now.
    windowStartMs_ = nowMs();
    windowStartKib_ = residentKib();
    while (!closed()) {
        try {
            turn();
        } catch (const std::exception&) {
            // A turn that failed (memory, a socket gone) is given up; the next one starts afresh.
        }
    }
    signallingQueue_.sync([&] {
        loopEnded_ = true;
        closeRetiredSockets();
    });
    retiredSemaphore_.signal();
    closedSemaphore_.signal();
}

std::uint64_t KelvorStack::retireSocket(std::unique_ptr<UDPSocket> socket) {
    if (!socket) return socketsRetired_;
    retiredSockets_.push_back(std::move(socket));
    ++socketsRetired_;
    if (loopEnded_) closeRetiredSockets();
    return socketsRetired_;
}

void KelvorStack::closeRetiredSockets() {
    for (auto& socket : retiredSockets_) socket->close();
    retiredSockets_.clear();
    socketsClosed_ = socketsRetired_;
}

bool KelvorStack::retiredClosed(std::uint64_t count) {
    wake();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (;;) {
        if (signallingQueue_.sync([&] { return socketsClosed_ >= count; })) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        (void)retiredSemaphore_.wait(std::chrono::milliseconds(20));
    }
}

void KelvorStack::turn() {
    turnsStarted_.fetch_add(1);
    // A main socket a move replaced is closed here, where no poll of this loop watches it
    // and no read of it is under way.
    UDPSocket* socket = nullptr;
    int socketFd = -1;
    bool letGo = false;
    signallingQueue_.sync([&] {
        letGo = !retiredSockets_.empty();
        closeRetiredSockets();
        socket = socket_.get();
        socketFd = socket ? socket->fd() : -1;
    });
    if (letGo) retiredSemaphore_.signal();
    // Entry 0 the main socket (skipped when there is none), 1 the wake, then the media
    // sockets under NAT mapping. The loop sleeps until one of them has something, or until
    // the engine's next deadline.
    pollEntries_.clear();
    pollEntries_.push_back({socketFd, POLLIN, 0});
    pollEntries_.push_back({wakeFd_, POLLIN, 0});
    stunDescriptors_.clear();
    if (natSocketsHeld_.load(std::memory_order_acquire)) pollStunSockets(stunDescriptors_);
    for (int fd : stunDescriptors_) pollEntries_.push_back({fd, POLLIN, 0});
    // A wake that came during the last turn found the loop awake and wrote nothing: the
    // loop looks for it, after saying it waits, and then only looks at its sockets.
    // When the wait ends goes first, so a waker that sees the loop waiting sees it too.
    loopWaitEndsMs_.store(waitMs_ < 0 ? waitsWithoutLimit : nowMs() + static_cast<std::uint64_t>(waitMs_));
    loopWaiting_.store(true);
    const int waitMs = wakePending_.load() ? 0 : waitMs_;
    ::poll(pollEntries_.data(), pollEntries_.size(), waitMs);
    loopWaiting_.store(false);
    if ((pollEntries_[1].revents & POLLIN) != 0) {
        std::uint64_t wakes = 0;
        (void)!::read(wakeFd_, &wakes, sizeof wakes);
    }
    // From here on the turn takes in what wakers queued: the next waker writes again.
    wakePending_.store(false);
    // The events this turn raises reach the readers' buffers as they come, and wake a
    // waiting reader once, as the turn ends (after its answers have left), not once each.
    const Broadcast<KelvorEvent>::Hold held(*eventBroadcast_);
    // A call placed and registered since the last turn gets what the loop kept for it.
    handOverKept();
    if (std::any_of(pollEntries_.begin() + 2, pollEntries_.end(), [](const pollfd& e) { return (e.revents & POLLIN) != 0; }))
        receiveStun();
    moreToRead_ = false;
    const std::size_t received = socket && (pollEntries_[0].revents & POLLIN) != 0 ? receiveMain(socket) : 0;
    noteDatagrams(received, nowMs());
    // Nothing else known to wait for: no turn until a socket, a wake or the loop's own
    // flood watch asks for one.
    waitMs_ = untilFloodWatch(nowMs());
    auto polled = Kelvor::sized<kelvor_poll_result_t>();
    if (const std::uint32_t refused = Kelvor::status(kelvor_stack_poll, handle_, nowMs(), &polled); refused != 0) {
        // A poll refused as busy (another thread held the stack) is tried again at once;
        // any other refusal costs this turn's drains and the next turn tries again.
        if (Kelvor::retriesOn(refused)) waitMs_ = 1;
        return;
    }
    int untilDeadline = -1;
    if (polled.has_deadline != 0) {
        // "Due now" is a turn at once (events came in while the engine delivered); said
        // again by the next turn, it is a deadline under a millisecond away, waited for
        // rather than spun on.
        // Timers are waited for with a few milliseconds of slack, so a loaded stack's many
        // deadlines are run together instead of one wake each; datagrams and commands
        // still wake the loop at once.
        const bool dueNow = polled.next_poll_in_ms == 0;
        untilDeadline =
            dueNow ? (dueNowTurns_++ == 0 ? 0 : static_cast<int>(timerSlackMs))
                   : static_cast<int>(std::clamp<std::uint64_t>(polled.next_poll_in_ms, timerSlackMs, longestWaitMs));
        if (!dueNow) dueNowTurns_ = 0;
    } else {
        dueNowTurns_ = 0;
    }
    // Hops the workers found: told now, on the clock the poll just gave the engine, and what
    // they released leaves with this turn's messages.
    if ((asked_.fetch_and(~unsigned{hopsFound}, std::memory_order_acq_rel) & hopsFound) != 0) tellHops();
    const bool allSent = drainTransmit();
    drainStun();
    drainFarewells();
    const bool socketsHeld = natSocketsHeld_.load(std::memory_order_acquire);
    if (socketsHeld) settleLingering(nowMs());
    // What this turn's events (and those raised on other threads since the last turn) asked for.
    // (A hop found since stays noted for the next turn, which its wake brings at once.)
    const unsigned asked = asked_.fetch_and(hopsFound, std::memory_order_acquire) & ~unsigned{hopsFound};
    if ((asked & turnStreamsAsked) != 0) actOnTurnStreams();
    if ((asked & lookupsAsked) != 0) actOnLookups();
    if ((asked & streamsAsked) != 0) actOnStreamsWanted();
    if ((asked & mainLinkLetGo) != 0) letMainLinkGo();
    // Once this turn's answers have left: a trim a flood's end asked for.
    trimAfterFlood(nowMs());
    waitMs_ = untilFloodWatch(nowMs());
    if (untilDeadline >= 0) waitMs_ = waitMs_ < 0 ? untilDeadline : std::min(waitMs_, untilDeadline);
    // A socket kept for its relay's deletion closes when its time runs out, turn or no turn.
    if (const int linger = socketsHeld ? untilLingerEnds(nowMs()) : -1; linger >= 0)
        waitMs_ = waitMs_ < 0 ? linger : std::min(waitMs_, linger);
    if (!allSent || moreToRead_ || polled.events_unclaimed != 0) waitMs_ = 0;
}

int KelvorStack::untilFloodWatch(std::uint64_t now) const {
    // A flood's windows are ended by turns, as its end is quiet windows; a trim still to
    // come is a turn of its own. Datagrams short of a flood need none: the next one's turn
    // ends their window.
    std::optional<std::uint64_t> at;
    if (flooding_) at = windowStartMs_ + trimWindowMs;
    if (trimsLeft_ > 0) at = std::min(at.value_or(nextTrimMs_), nextTrimMs_);
    if (!at) return -1;
    return static_cast<int>(std::min<std::uint64_t>(*at > now ? *at - now : 0, longestWaitMs));
}

void KelvorStack::noteDatagrams(std::size_t count, std::uint64_t now) {
    windowDatagrams_ += count;
    if (now - windowStartMs_ < trimWindowMs) return;
    // A window ends: a flood's, a quiet one, or one between the two.
    const bool flood = windowDatagrams_ >= floodDatagramsPerWindow;
    const bool quiet = windowDatagrams_ * 10 < floodDatagramsPerWindow;
    if (flood) {
        if (!flooding_) floodStartKib_ = windowStartKib_;
        flooding_ = true;
        quietWindows_ = 0;
        trimsLeft_ = 0;
    } else if (flooding_) {
        quietWindows_ = quiet ? quietWindows_ + 1 : 0;
        if (quietWindows_ >= quietWindowsToEnd) {
            flooding_ = false;
            quietWindows_ = 0;
            trimsLeft_ = trimsAfterFlood;
            nextTrimMs_ = lastTrimMs_ ? std::max(now, *lastTrimMs_ + trimSpacingMs) : now;
        }
    }
    windowStartMs_ = now;
    windowDatagrams_ = 0;
    // What the process holds before a flood is what a flood's trims bring it back to; a
    // flood's own windows need no reading.
    if (!flooding_) windowStartKib_ = residentKib();
}

void KelvorStack::trimAfterFlood(std::uint64_t now) {
    if (trimsLeft_ == 0 || now < nextTrimMs_) return;
    --trimsLeft_;
    nextTrimMs_ = now + trimSpacingMs;
    const long held = residentKib();
    if (held >= 0 && floodStartKib_ >= 0 && held - floodStartKib_ < trimWorthKib) {
        // The flood's memory is back (or it grew nothing): the trims still to come would
        // walk the heap for nothing.
        trimsLeft_ = 0;
        return;
    }
    // What the flood's messages and transactions took and gave back is free in the heap
    // but still the process's; the system gets it back.
    ::malloc_trim(0);
    heapTrims_.fetch_add(1);
    lastTrimMs_ = now;
}

std::size_t KelvorStack::receiveMain(UDPSocket* socket) {
    const std::string to = bindAddress();
    std::size_t count = 0;
    while (count < datagramsPerTurn) {
        // What waits, up to the turn's limit, in one read.
        const std::size_t asked = std::min(receiveSlots, datagramsPerTurn - count);
        const std::size_t got = signallingQueue_.sync([&]() -> std::size_t {
            if (socket_.get() != socket) return 0;
            return socket->receiveMany(std::span(receiveReads_).first(asked));
        });
        if (got == 0) return count;
        count += got;
        for (std::size_t i = 0; i < got; ++i) {
            const UDPSocket::Read& read = receiveReads_[i];
            if (read.bytes == 0) continue;
            // Another thread may hold the stack for a moment (an account or call operation):
            // a datagram already read waits for it rather than being lost, as a response
            // dropped here would only come back as the far end's retransmission, or never.
            // Any other refusal drops the datagram and reading goes on; a flood's refusals are
            // routine, so they are read as statuses, never thrown.
            for (;;) {
                const std::uint32_t status =
                    Kelvor::stackOfferDatagram(handle_, 0, {read.into.data(), read.bytes},
                                               std::string_view(read.from.data(), read.fromLength), to, nowMs());
                if (status != KELVOR_STATUS_BUSY && status != KELVOR_STATUS_CLOCK_BEHIND) break;
                if (closed()) break;
                Kelvor::RetryPacing::system().pause();
            }
        }
        // Fewer than asked: the socket was empty as it was read, and its poll says when more comes.
        if (got < asked) return count;
    }
    // More may wait: the next turn comes at once, after this one's answers have left.
    moreToRead_ = true;
    return count;
}

bool KelvorStack::drainTransmit() {
    for (std::size_t n = 0; n < transmitsPerTurn; ++n) {
        auto t = Kelvor::sized<kelvor_transmit_t>();
        t.data = transmitData_.data();
        t.capacity = transmitData_.size();
        t.destination = transmitDestination_.data();
        t.destination_capacity = transmitDestination_.size();
        // Refused (busy): the next turn asks again.
        if (Kelvor::status(kelvor_stack_poll_transmit, handle_, &t) != 0) return true;
        if (t.len < 1) {
            dryTurn_.store(turnsStarted_.load());
            return true;
        }
        const std::span<const std::uint8_t> bytes(transmitData_.data(), std::min(t.len, transmitData_.size()));
        if (t.transport != 0 || signalling_ != KelvorTransport::udp) {
            sendOnLink(t.transport, bytes);  // dropped when no link carries that number
            continue;
        }
        // The usual destination, the one before, is sent to as it was parsed then.
        const std::string_view to(transmitDestination_.data(), std::min(t.destination_len, transmitDestination_.size()));
        if (signallingQueue_.sync([&] { return socket_ && socket_->sendTo(bytes, to, sentTo_); })) continue;
        if (isAddress(kelvor_repaired_utf8(to.data(), to.size()))) reportUnsendable();
    }
    return false;
}

void KelvorStack::reportUnsendable() {
    // A destination this socket cannot reach (an IPv6 peer on an IPv4 socket) fails the
    // transaction now instead of after its time-out.
    try {
        Kelvor::retryingBusy([&] { Kelvor::stackTransportFailed(handle_, 0, KELVOR_TRANSPORT_ERROR_UNREACHABLE, nowMs()); });
    } catch (const std::exception&) {
    }
}

void KelvorStack::eventCallback(const kelvor_event_t* event, void* userData) {
    if (event == nullptr || userData == nullptr) return;
    auto* box = static_cast<Box*>(userData);
    auto stack = box->stack.lock();
    if (!stack) return;
    kelvor_event_t copy;
    std::memcpy(&copy, event, sizeof copy);
    try {
        stack->handleEvent(copy);
    } catch (...) {
        // Nothing may unwind into the engine's C frames; the event is lost, the stack goes on.
    }
    // An event raised on another thread (under a call made there) may leave the loop work
    // (a link to open, a name to look up, a message queued): the loop turns for it now.
    if (std::this_thread::get_id() != stack->loopThread_.load()) stack->wake();
}

void KelvorStack::audioTransmitCallback(const void* packet, void* userData) {
    // The engine's 56-byte record: size, call, protocol, reserved, destination, its length,
    // payload, its length.
    struct Record {
        std::uint64_t size;
        std::uint64_t call;
        std::uint32_t protocol;
        std::uint32_t reserved;
        const char* destination;
        std::uint64_t destinationLen;
        const std::uint8_t* payload;
        std::uint64_t payloadLen;
    };
    if (packet == nullptr || userData == nullptr) return;
    Record r;
    std::memcpy(&r, packet, sizeof(std::uint64_t));
    if (r.size < sizeof(Record)) return;
    std::memcpy(&r, packet, sizeof r);
    if (r.payload == nullptr || r.payloadLen == 0) return;
    auto stack = static_cast<Box*>(userData)->stack.lock();
    if (!stack) return;
    try {
        stack->sendCallPacket(r.call, r.protocol, std::span(r.payload, static_cast<std::size_t>(r.payloadLen)),
                              r.destination ? std::string_view(r.destination, static_cast<std::size_t>(r.destinationLen))
                                            : std::string_view());
    } catch (...) {
        // Nothing may unwind into the engine's audio thread; the packet is lost.
    }
}

void KelvorStack::drainFarewells() {
    // The RTCP goodbyes of calls that ended, each from the socket its call's media used.
    std::array<char, 128> destination{};
    for (std::size_t n = 0; n < transmitsPerTurn; ++n) {
        auto p = Kelvor::sized<kelvor_media_packet_t>();
        p.data = farewellData_.data();
        p.capacity = farewellData_.size();
        p.destination = destination.data();
        p.destination_capacity = destination.size();
        std::uint64_t call = 0;
        if (Kelvor::status(kelvor_stack_poll_farewell, handle_, &call, &p) != 0) return;
        if (p.len < 1) return;
        try {
            sendCallPacket(call, p.protocol, std::span(farewellData_.data(), std::min(p.len, farewellData_.size())),
                           std::string_view(destination.data(), std::min(p.destination_len, destination.size())), true);
        } catch (const std::exception&) {
            // a goodbye that cannot leave is dropped; the next one goes
        }
    }
}

void KelvorStack::onArrival(ArrivalHook hook) {
    auto installed = hook ? std::make_shared<const ArrivalHook>(std::move(hook)) : nullptr;
    std::lock_guard guard(arrivalMutex_);
    arrivalHook_ = std::move(installed);
}

// ---- closing
