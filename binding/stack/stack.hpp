#pragma once
// binding/stack/: one engine stack and everything that moves its bytes: the host and its
// poll loop (this header), the UDP sockets and datagram batches, DNS and the engine's name
// look-ups, the TCP/TLS, WebSocket, TURN and SIPREC links, TLS client identities, NAT
// settings, network changes, the engine's log and the ordered close.
//
// The engine host: one object per engine stack. It owns the stack's handle, its main UDP
// socket and the media sockets of its calls, the tables of its accounts and calls, and a
// poll loop on a thread of its own that carries datagrams between the network and the
// engine, runs the engine's timers and turns its callbacks into an event stream. The loop
// sleeps until there is work: a datagram on one of its sockets, the engine's next
// deadline, or a wake from another thread that handed the engine a command.
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "binding/events/broadcast.hpp"
#include "binding/c/ccall.hpp"
#include "binding/stack/dns.hpp"
#include "binding/c/enums.hpp"
#include "binding/events/event.hpp"
#include "binding/stack/signalling.hpp"
#include "binding/statics/stack_statics.hpp"
#include "binding/c/text.hpp"
#include "binding/stack/udp_socket.hpp"
#include "dispatch/dispatch.hpp"

struct kelvor_stack_config_t;
struct kelvor_event_t;

namespace Kelvor {
class Account;
class Call;
}  // namespace Kelvor

// A TURN server a stack relays media through.
struct TurnServer {
    std::string address;
    std::optional<std::string> username;
    std::optional<std::string> password;
    KelvorTransport transport = KelvorTransport::udp;
    // Over TLS: the name the server's certificate is checked against, the address's host
    // when absent, and how its chain is trusted.
    std::optional<std::string> serverName;
    TLSTrust trust;
    std::shared_ptr<const ClientIdentity> clientIdentity;
};

// What a stack is created with. An absent value leaves the engine's own default.
struct KelvorStackOptions {
    enum class Audio { application, device };
    Audio audio = Audio::application;
    KelvorAudioActivation activation = KelvorAudioActivation::automatic;  // device mode only
    std::optional<std::string> bindHost;
    std::uint16_t bindPort = 0;
    std::optional<std::string> userAgent;
    std::optional<std::string> codecs;
    std::uint32_t frameMs = 0;
    std::optional<bool> offerDtmf;
    std::optional<KelvorSrtp> srtp;
    std::optional<KelvorIce> ice;
    std::optional<KelvorIceTrickle> iceTrickle;
    std::optional<std::string> stunServer;
    std::optional<TurnServer> turn;
    std::optional<bool> g729AnnexB;
    std::optional<bool> referrals;
    std::optional<bool> registrarKeepalive;
    std::uint64_t registrarKeepaliveMs = 0;
    std::uint64_t audioProbeMs = 0;
    std::uint32_t audioDeviceRateHz = 0;
    std::uint32_t maxDialogs = 0;
    std::uint32_t maxServerTransactions = 0;
    std::uint32_t diagnosticDecisions = 0;
    std::uint32_t diagnosticRecords = 0;
    std::uint16_t rtpPortMin = 0;
    std::uint16_t rtpPortMax = 0;
    std::vector<std::string> stunFallbacks;
    KelvorDtmfDetection dtmfDetection = KelvorDtmfDetection::auto_;
    KelvorTransport signalling = KelvorTransport::udp;
    std::optional<std::string> signallingServer;
    std::optional<std::string> tlsServerName;
    bool streamFallback = false;
    std::optional<std::string> streamServer;
    std::vector<std::string> srtpSuites;
    std::uint32_t pathMtu = 0;
    std::uint32_t datagramWithoutStreamBytes = 0;
    std::optional<std::vector<std::uint8_t>> pseudonymSalt;
    std::optional<bool> diagnosticTrace;
    std::optional<bool> systemEchoCancellation;
    KelvorHeldAudio heldAudio = KelvorHeldAudio::default_;
    // The main TCP or TLS link's server-certificate trust and name rules.
    TLSTrust tlsTrust;
    KelvorDomainRules tlsDomainRules = KelvorDomainRules::platform;
    // Who answers the engine's name look-ups; the system's name servers when empty.
    KelvorDns::Resolver resolver;
    // Presented on the stack's TLS links when a server asks for a client certificate.
    std::shared_ptr<const ClientIdentity> tlsClientIdentity;
};

class AudioDevices;

class KelvorStack : public std::enable_shared_from_this<KelvorStack> {
public:
    using UDPSocket = Kelvor::UDPSocket;
    template <class T>
    using Broadcast = Kelvor::Broadcast<T>;
    // Each event reader keeps the newest this many events.
    static constexpr std::size_t eventBuffer = 4096;
    // The loop turns for a datagram, for the engine's next deadline and for `wake`, and
    // otherwise sleeps: an idle stack turns only at its deadlines. One wait is at most this
    // long (a day), which only keeps it within poll's range.
    static constexpr std::uint64_t longestWaitMs = 86'400'000;
    // The least wait for an engine timer: deadlines closer than this run together.
    static constexpr std::uint64_t timerSlackMs = 4;
    // The host keeps no queue of its own for sends: a datagram leaves at once or is dropped.
    // One turn takes at most this many messages from the engine, so a flood cannot hold
    // the loop away from the network.
    static constexpr std::size_t transmitsPerTurn = 1024;
    // One turn reads at most this many datagrams from the main socket, so the answers to
    // a burst leave while the rest of it is still being read.
    static constexpr std::size_t datagramsPerTurn = 256;

    // Creates the engine stack and starts the poll loop. Throws KelvorError (a refused
    // configuration, the interface check) or KelvorBindingError (the UDP socket); the two
    // argument checks fail before any socket exists.
    static std::shared_ptr<KelvorStack> create(const KelvorStackOptions& options);
    ~KelvorStack();
    KelvorStack(const KelvorStack&) = delete;
    KelvorStack& operator=(const KelvorStack&) = delete;

    // A new reader of the stack's events, in the order the engine raised them.
    Broadcast<KelvorEvent>::Reader events() { return eventBroadcast_->stream(); }

    std::uint64_t handle() const { return handle_; }
    KelvorTransport signalling() const { return signalling_; }
    KelvorStackOptions::Audio audioMode() const { return audioMode_; }
    // The advertised local address when one is set, else the main socket's, else the link's.
    std::string bindAddress();
    bool connected();
    // Why the main TCP or TLS link is down: the refusal of its latest connection, kept until
    // a link is bound again. None while a link is up, before any refusal, and on a UDP stack.
    std::optional<SignallingRefusal> linkRefusal();
    // Milliseconds since the stack was created, on the monotonic clock every engine call uses.
    std::uint64_t nowMs() const;
    bool closed();
    // Has the loop turn at once: what the engine queued from another thread (a message, an
    // event) leaves now instead of at its next deadline, or as the loop's wait ends when that
    // is within the timer slack. Cheap and safe from any thread.
    void wake() noexcept;
    // Runs `act` as it stands (engine calls under a retry of the caller's own, such as the
    // statics the adapter makes on a call) and then wakes the loop, thrown or not: what `act`
    // queued in the engine leaves now, not at the loop's next deadline, which may be far off.
    // Every engine call made off the loop that can queue something goes through here.
    template <class Act>
    decltype(auto) waking(Act&& act) {
        struct Waking {
            KelvorStack& stack;
            ~Waking() { stack.wake(); }
        } waking{*this};
        return std::forward<Act>(act)();
    }
    // An engine command under the busy retry, then a wake, so what it queued leaves at once.
    template <class Attempt>
    decltype(auto) command(Attempt&& attempt) {
        return waking([&]() -> decltype(auto) { return Kelvor::retryingBusy(std::forward<Attempt>(attempt)); });
    }
    // The same for an attempt that answers the engine's status (Kelvor::retryingStatus).
    template <class Attempt>
    void commandStatus(Attempt&& attempt) {
        waking([&] { Kelvor::retryingStatus(std::forward<Attempt>(attempt)); });
    }

    // ---- accounts
    struct AccountOptions {
        std::string aor;
        std::optional<std::string> registrarAddress;
        std::optional<std::string> serverUri;
        bool serverNaptr = false;
        std::uint64_t keepaliveMs = 0;
        std::optional<std::string> tlsPin;
        std::optional<KelvorTransport> streamProtocol;
        std::optional<std::string> websocketHost;
        std::optional<std::string> websocketResource;
        std::optional<std::string> registrar;
        std::optional<std::string> contact;
        std::optional<std::string> displayName;
        std::optional<std::string> authUser;
        // An empty one is the empty password, which answers a challenge; none is no password.
        std::optional<std::string> authPassword;
        std::optional<std::string> instanceId;
        std::uint64_t expiresSeconds = 0;
        std::vector<KelvorHeader> headers;
        std::vector<std::string> trustedPeers;
        std::vector<std::string> realms;
        std::optional<KelvorSrtp> srtp;
        std::vector<std::string> srtpSuites;
        bool unsolicitedMwi = false;
    };
    std::shared_ptr<Kelvor::Account> addAccount(const AccountOptions& options);
    std::shared_ptr<Kelvor::Account> account(std::uint64_t handle);
    void forgetAccount(std::uint64_t handle);
    // The local address to advertise toward a peer "host:port".
    std::string advertise(std::string_view toward);
    void advertiseMain(std::string_view at);

    // ---- calls
    struct PlaceOptions {
        std::string target;
        std::optional<std::string> mediaHost;
        std::uint16_t mediaPort = 0;
        std::optional<std::string> destination;
        std::optional<KelvorSrtp> srtp;
        std::optional<KelvorIce> ice;
        std::vector<KelvorHeader> headers;
        std::optional<std::string> codecs;
        bool text = false;
        bool feedback = false;
        bool focus = false;
        bool followRedirects = false;
        std::optional<KelvorIceTrickle> iceTrickle;
    };
    std::shared_ptr<Kelvor::Call> placeCall(const std::shared_ptr<Kelvor::Account>& account, const PlaceOptions& options);
    std::shared_ptr<Kelvor::Call> takeIncomingCall(const KelvorEvent& event, std::optional<std::string> mediaHost,
                                                   std::uint16_t mediaPort, bool text);
    // Takes and answers at once. When answering fails the call is refused (or ended) before
    // the error is thrown, so no half-taken call keeps a socket and a port.
    std::shared_ptr<Kelvor::Call> answerCall(const KelvorEvent& event, std::optional<std::string> mediaHost,
                                             std::uint16_t mediaPort, bool text, std::optional<std::string> codecs,
                                             bool focus, bool feedback);
    void rejectCall(const KelvorEvent& event, std::uint32_t code);
    void redirect(std::uint64_t call, std::span<const std::string> to, std::uint32_t status,
                  std::optional<std::string> reason);
    void registerCall(const std::shared_ptr<Kelvor::Call>& call);
    // Registers a placed call at once; what the loop kept for it (see callOrHold) the loop
    // hands over itself, before any later event of the call.
    void registerPlacedCall(const std::shared_ptr<Kelvor::Call>& call);
    // Loop only: the registered call an event is for, to be handed the event now. An event of
    // a call still being placed, or of one whose kept events the loop has not handed over yet,
    // is kept for it instead; so is one of a call nobody knows while a place is under way
    // (its call may be the one being placed). One look for all, so a call that registers
    // meanwhile misses nothing.
    std::shared_ptr<Kelvor::Call> callOrHold(const KelvorEvent& event);
    std::shared_ptr<Kelvor::Call> call(std::uint64_t handle);
    std::size_t callCount();
    void forgetCall(std::uint64_t handle);
    // What the loop does with a call the moment the engine reports it arriving, on the loop's
    // own thread and before any reader of the events hears of it, so however far behind the
    // readers are: the engine has let go of the stack then, and `hook` may act on the call
    // (ring it). It answers whether it rang the call, which the event then says
    // (`KelvorEvent::rungOnArrival`); a hook that throws rang nothing. None: arrivals are
    // only reported.
    using ArrivalHook = std::function<bool(KelvorStack& stack, const KelvorEvent& arrival)>;
    void onArrival(ArrivalHook hook);

    // ---- media sockets and RTP ports
    std::optional<std::pair<std::uint16_t, std::uint16_t>> rtpPorts() const { return rtpPorts_; }
    std::unique_ptr<UDPSocket> openMediaSocket(const std::string& host, std::uint16_t port);
    void giveBackMediaSocket(UDPSocket& socket);
    // The same for a socket handed over: while a call still holds the socket's relay, or
    // the engine still waits for the TURN server to confirm the relay's deletion, the
    // socket lingers (read by the loop, its port kept) until that ends, at most
    // `lingerMs` later; only then is it closed.
    void giveBackMediaSocket(std::unique_ptr<UDPSocket> socket);
    static constexpr std::uint64_t lingerMs = 45000;
    static constexpr std::size_t mostLingering = 64;
    // How many given-back sockets linger now.
    std::size_t lingeringSockets();
    void mediaSocketTaken(const std::string& local);
    // A call whose media object could not be made has no sound: said in the log, with why.
    void mediaNotMade(std::uint64_t call, const std::string& why);
    void giveBackPort(std::uint16_t port);
    // How many RTP ports of the range the stack's calls hold now.
    std::size_t reservedPorts();
    std::string mediaHost(const std::optional<std::string>& host, const Kelvor::Account* account,
                          const std::optional<std::string>& destination);
    std::string currentHost();
    static std::string routeHost(const std::optional<std::string>& toward);
    static bool isAddress(std::string_view text);
    static std::string advertisedAddress(std::string_view bound, std::string_view peer);

    // Hangs up the calls still up, stops the loop (at most one turn), destroys the engine
    // stack, ends the event stream and closes the main socket. Runs once.
    void close();

    // The configuration record as creation fills it, for a stack whose callback context is
    // `box` and whose engine is given `bindAddress`; texts point into `lent`.
    static void fillConfig(kelvor_stack_config_t& config, const KelvorStackOptions& options, void* box,
                           std::span<const CString> texts, std::span<const std::uint8_t, 32> entropy,
                           std::span<const std::uint8_t, 32> mediaSeed, std::uint64_t wallSeconds);

private:
    struct Box;
    KelvorStack();
    void run();
    void turn();
    // Under the signalling queue: hands a main socket the loop's poll may still be watching
    // to the loop, which closes it between two turns (at once when the loop has ended);
    // the count that is reached once it is closed comes back.
    std::uint64_t retireSocket(std::unique_ptr<UDPSocket> socket);
    // Under the signalling queue, on the loop between turns or as it ends: closes them.
    void closeRetiredSockets();
    // Waits a bounded time for the loop to have closed the retired sockets up to `count`;
    // false when it has not.
    bool retiredClosed(std::uint64_t count);
    // The number of datagrams read.
    std::size_t receiveMain(UDPSocket* socket);
    // False when the turn's share ran out with messages still queued.
    bool drainTransmit();
    void drainFarewells();
    // A packet of a call's media the engine handed over: TCP or TLS bytes go on the TURN link of
    // the call's socket, anything else leaves through the call's media (RTCP from its RTCP
    // socket when it has RTCP on a port of its own) or from its socket.
    void sendCallPacket(std::uint64_t call, std::uint32_t protocol, std::span<const std::uint8_t> payload,
                        std::string_view destination, bool rtcp = false);
    void handleEvent(const kelvor_event_t& record);
    void reportUnsendable();
    static void eventCallback(const kelvor_event_t* event, void* userData);
    static void audioTransmitCallback(const void* packet, void* userData);
    // A call taken but not answering is asked of the engine first: one it does not have
    // gives its socket back and throws. An answer asks the engine about the call itself.
    std::shared_ptr<Kelvor::Call> take(const KelvorEvent& event, std::optional<std::string> mediaHost,
                                       std::uint16_t mediaPort, bool text, bool answering);
    // Runs `place`, an engine command that places a call and answers its handle. Meanwhile
    // the events of calls nobody knows are kept; those of the placed call's handle are then
    // kept for it as a call being placed, until registerPlacedCall.
    template <class Place>
    std::uint64_t placing(Place&& place) {
        beginPlacing();
        std::uint64_t placed = 0;
        try {
            placed = place();
        } catch (...) {
            endPlacing(std::nullopt);
            throw;
        }
        endPlacing(placed);
        return placed;
    }
    void beginPlacing();
    void endPlacing(std::optional<std::uint64_t> placed);
    // Loop only: hands registered calls what was kept for them, in order.
    void handOverKept();

    std::uint64_t handle_ = 0;
    KelvorTransport signalling_ = KelvorTransport::udp;
    KelvorStackOptions::Audio audioMode_ = KelvorStackOptions::Audio::application;
    std::shared_ptr<Broadcast<KelvorEvent>> eventBroadcast_;
    std::unique_ptr<Box> box_;
    std::optional<std::pair<std::uint16_t, std::uint16_t>> rtpPorts_;
    std::optional<std::string> streamServer_;
    std::optional<std::string> stunServer_;
    bool routes_ = false;
    std::uint64_t originNs_ = 0;

    // signalling queue
    dispatch::SerialQueue signallingQueue_{"org.kelvor.stack.signalling"};
    std::unique_ptr<UDPSocket> socket_;
    std::string linkLocal_;
    std::optional<std::string> advertisedLocal_;
    bool routeChosen_ = false;
    std::vector<std::unique_ptr<UDPSocket>> retiredSockets_;
    std::uint64_t socketsRetired_ = 0;
    std::uint64_t socketsClosed_ = 0;
    bool loopEnded_ = false;
    // moving queue
    dispatch::SerialQueue movingQueue_{"org.kelvor.stack.moving"};
    std::map<std::uint64_t, std::shared_ptr<Kelvor::Account>> accounts_;
    // calls queue
    dispatch::SerialQueue callsQueue_{"org.kelvor.stack.calls"};
    std::map<std::uint64_t, std::shared_ptr<Kelvor::Call>> calls_;
    // Placed calls with the events the loop reported for them before their object was
    // registered: a loaded machine can run a quick answer's events before placeCall has the
    // call's object, and the object must still see them (its media starts on one). `call` is
    // set once the object is registered; the loop then hands it the kept events, on its own
    // thread like every other event, so one thread drives a call and none is overtaken.
    struct Placing {
        std::shared_ptr<Kelvor::Call> call;
        std::vector<KelvorEvent> events;
    };
    std::map<std::uint64_t, Placing> placing_;
    // Places whose handle the engine has not given back yet, and the events of calls nobody
    // knows that the loop reported meanwhile, by call: the place that gets a handle takes what
    // was kept for it. Let go once no place is under way.
    std::size_t placesUnderWay_ = 0;
    std::map<std::uint64_t, std::vector<KelvorEvent>> unclaimed_;
    // Set (under the calls queue) when a registered call has kept events the loop has not
    // handed over, so the loop looks only then.
    std::atomic<bool> keptToHand_{false};
    std::mutex arrivalMutex_;
    std::shared_ptr<const ArrivalHook> arrivalHook_;
    // state queue
    dispatch::SerialQueue stateQueue_{"org.kelvor.stack.state"};
    bool closed_ = false;
    bool closing_ = false;
    // NAT queue: the RTP ports the host holds out of the range
    dispatch::SerialQueue natQueue_{"org.kelvor.stack.nat"};
    std::set<std::uint16_t> reserved_;
    std::uint16_t nextPort_ = 0;

    dispatch::Semaphore closedSemaphore_;
    dispatch::Semaphore retiredSemaphore_;  // the loop closed retired sockets
    // The loop's wake: an eventfd any thread writes and the loop's poll waits on. One
    // write stands until the loop has looked at it: wakes asked meanwhile cost no write, as
    // the turn that follows takes in their work too.
    int wakeFd_ = -1;
    // What the engine's events left the loop to act on since a turn last took it in, a bit a
    // kind of request, raised in the queue block that records the request: a turn looks at
    // each request list (on its queue, as ever) only when its bit says something came.
    enum Asked : unsigned {
        turnStreamsAsked = 1u,
        lookupsAsked = 2u,
        streamsAsked = 4u,
        mainLinkLetGo = 8u,
        hopsFound = 16u,
    };
    std::atomic<unsigned> asked_{0};
    void noteAsked(unsigned what) { asked_.fetch_or(what, std::memory_order_release); }
    // Written on the NAT queue with the tables they follow: whether any media socket is
    // watched for STUN or lingers (`stunSockets_`, `lingering_`), and whether a STUN server
    // is in use, so a turn with none reads neither table.
    std::atomic<bool> natSocketsHeld_{false};
    std::atomic<bool> stunInUse_{false};
    void noteNatTables() {
        natSocketsHeld_.store(!stunSockets_.empty() || !lingering_.empty(), std::memory_order_release);
    }
    std::atomic<bool> wakePending_{false};
    // The loop is in (or about to enter) its wait: only then does a wake write the eventfd.
    std::atomic<bool> loopWaiting_{false};
    // When that wait ends by itself, on the stack's clock; none when it waits without a limit.
    static constexpr std::uint64_t waitsWithoutLimit = ~std::uint64_t{0};
    std::atomic<std::uint64_t> loopWaitEndsMs_{waitsWithoutLimit};
    // loop only
    std::vector<pollfd> pollEntries_;
    std::vector<int> stunDescriptors_;
    int waitMs_ = 0;
    // The loop's thread, once it runs: events raised elsewhere wake it.
    std::atomic<std::thread::id> loopThread_{};
    unsigned dueNowTurns_ = 0;
    bool moreToRead_ = false;
    // The main socket's reads of one system call: each into its own slot of receiveData_.
    static constexpr std::size_t receiveSlots = 16;
    static constexpr std::size_t receiveSlotBytes = 65536;
    std::vector<std::uint8_t> receiveData_;
    std::vector<UDPSocket::Read> receiveReads_;
    std::vector<std::uint8_t> transmitData_;
    std::vector<char> transmitDestination_;
    // The loop's last datagram destination, parsed (loop only, under the signalling queue).
    UDPSocket::KeptPeer sentTo_;
    std::vector<std::uint8_t> farewellData_;

    // ---- stream links and the main TCP or TLS link (stream_links.cpp)
public:
    using SignallingConnection = Kelvor::SignallingConnection;
    // The most stream links open or opening at once; a request beyond is refused to the engine.
    static constexpr std::size_t maxStreamLinks = 64;
    // The waits between reconnection attempts of the main link: 1 s, doubling up to 30 s.
    static constexpr std::uint64_t firstReconnectMs = 1000;
    static constexpr std::uint64_t longestReconnectMs = 30000;
    static std::uint64_t nextReconnectMs(std::uint64_t delayMs) { return std::min(delayMs * 2, longestReconnectMs); }
    // The transport number the next stream link takes from `next`, skipping 0 and every
    // number in `taken`; `next` moves past it.
    static std::uint32_t takeLinkId(std::uint32_t& next, const std::set<std::uint32_t>& taken);
    // How many stream links are open now.
    std::size_t streamLinkCount();

private:
    struct StreamTarget {
        std::string destination;
        std::string serverName;
        std::string pin;
        std::string clientTag;
        friend auto operator<=>(const StreamTarget&, const StreamTarget&) = default;
    };
    struct StreamLink {
        StreamTarget target;
        std::shared_ptr<SignallingConnection> link;
    };
    SignallingConnection::Settings mainLinkSettings();
    void install(std::shared_ptr<SignallingConnection> link);
    void report(const SignallingRefusal& refusal);
    void noteStreamEvent(const KelvorEvent& event);
    void actOnStreamsWanted();
    void letMainLinkGo();
    void openStreamLink(std::uint32_t number, StreamTarget target, KelvorTransport over, KelvorTransport boundAs);
    void sayNoStream(std::uint32_t number, KelvorTransportError error, const std::string& text, KelvorTransport over,
                     KelvorTlsFailure tls);
    void streamReceived(std::uint32_t number, std::span<const std::uint8_t> bytes);
    void loseStreamLink(std::uint32_t number);
    void linkReceived(const std::shared_ptr<SignallingConnection>& link, std::span<const std::uint8_t> bytes);
    void lose(const std::shared_ptr<SignallingConnection>& link, const std::optional<SignallingRefusal>& refusal);
    void reconnectLater();
    void reconnect();
    // Sends one message the engine queued on transport `number`; false when nothing carries it.
    bool sendOnLink(std::uint32_t number, std::span<const std::uint8_t> bytes);
    void closeLinks();

    std::optional<std::string> signallingServer_;
    std::shared_ptr<const ClientIdentity> tlsClientIdentity_;
    std::optional<std::string> linkHost_;
    std::string tlsServerName_;
    std::optional<std::string> givenTlsServerName_;
    TLSTrust tlsTrust_;
    KelvorDomainRules tlsDomainRules_ = KelvorDomainRules::platform;
    bool streamFallback_ = false;
    // signalling queue
    std::shared_ptr<SignallingConnection> link_;
    std::optional<SignallingRefusal> linkRefusal_;
    bool mainLetGo_ = false;
    std::uint32_t nextLink_ = 64;
    std::map<std::uint32_t, StreamLink> streamLinks_;
    std::set<StreamTarget> streamsOpening_;
    std::vector<TransportWantedEventData> streamsAsked_;
    std::vector<std::uint32_t> streamsLetGo_;
    // state queue
    bool reconnecting_ = false;

    // ---- name look-ups for the engine (lookups.cpp)
public:
    // The most look-ups asked between two turns; more wait for the engine to ask again.
    static constexpr std::size_t maxLookupsAsked = 256;
    // The most look-ups waiting for a name server at once; one beyond is answered "failed"
    // at once, and the engine asks again after its back-off.
    static constexpr std::size_t maxLookupsInFlight = 32;

private:
    struct LookupAsked {
        std::uint64_t account = 0;
        std::string name;
        std::uint32_t record = 0;
    };
    void noteLookupEvent(const KelvorEvent& event);
    void actOnLookups();
    void lookedUp(std::uint64_t account, const std::string& name, std::uint32_t record, const DnsLookupAnswer& answer);
public:
    // Where a dialog's next hop is, as `resolver` finds it (RFC 3263).
    struct Hop {
        std::string addresses;      // "host:port" joined by ','; empty when nothing resolved
        std::uint32_t protocol = 0;  // the KelvorTransport raw value to reach them by; 0: as asked
    };
    // The hop `host` with `port` (0 for none) over `protocol` (a KelvorTransport raw value, 0
    // when the URI names none): the host itself when it is an address. A name without a port
    // or protocol is looked up in NAPTR first: the records whose service this host speaks
    // (SIP+D2U, SIP+D2T, SIPS+D2T), by order and preference, each tried through its SRV
    // name until one gives addresses, and over that record's protocol. Without such a
    // record, or with a protocol named, the protocol's SRV targets (UDP when none), in
    // priority order; then the name's own A and AAAA addresses at `port` (or the protocol's
    // default port).
    static Hop resolveHop(const KelvorDns::Resolver& resolver, const std::string& host, std::uint32_t port,
                          std::uint32_t protocol);

private:
    struct ResolveAsked {
        std::uint64_t dialog = 0;
        std::string host;
        std::uint32_t port = 0;
        std::uint32_t protocol = 0;
    };
    // A worker's answer for the loop, which hands it to the engine (tellHops).
    void hopFound(const ResolveAsked& asked, Hop hop);
    // Loop only, straight after the engine's poll: each hop found since, in order. The engine
    // is told no time with the answer and starts the timers of the requests it kept for the
    // dialog from the last time it was told, which the poll has just made now; told from the
    // worker, that was the last turn, and a loop that slept through the look-up had a request
    // leave and then at once again as a retransmission long overdue.
    void tellHops();
    void resolvedHop(const ResolveAsked& asked, const Hop& hop);
    // Tells the engine the hop has no address: the dialog, whose requests wait for it, ends.
    void unresolvedHop(const ResolveAsked& asked);
    // A hop found over TCP or TLS from a UDP stack is reached over a link of its own, opened
    // (on the calling thread) before the engine is told, so the dialog moves onto it.
    void linkToHop(const std::string& destination, KelvorTransport over, const std::string& serverName);
    // signalling queue
    std::vector<ResolveAsked> resolvesAsked_;
    std::vector<std::pair<ResolveAsked, Hop>> hopsFound_;
    KelvorDns::Resolver resolver_;
    std::shared_ptr<std::atomic<std::size_t>> lookupsInFlight_ = std::make_shared<std::atomic<std::size_t>>(0);
    // signalling queue
    std::vector<LookupAsked> lookupsAsked_;
    std::vector<std::pair<std::uint64_t, std::string>> locatedAsked_;

    // ---- giving memory back after a flood
public:
    // A second of this many datagrams or more is a flood. It has ended once
    // `quietWindowsToEnd` windows of `trimWindowMs` in a row each brought fewer than a tenth
    // of that: a shorter pause (a sender stalled for a moment) is still the flood. The heap's
    // free pages go back to the system then, and at most `trimsAfterFlood - 1` more times
    // as the engine's tables let the flood's transactions go, but only while the process
    // still holds `trimWorthKib` or more beyond what it held as the flood began: a flood
    // that grew nothing costs no trim, and the trims stop once its memory is back. Two trims
    // are never closer than `trimSpacingMs`, whatever the floods do. A trim runs after a
    // turn's answers have left, never between a datagram and its answer.
    static constexpr std::uint64_t floodDatagramsPerWindow = 2000;
    static constexpr std::uint64_t trimWindowMs = 1000;
    static constexpr unsigned quietWindowsToEnd = 3;
    static constexpr std::uint64_t trimSpacingMs = 8000;
    static constexpr unsigned trimsAfterFlood = 6;
    static constexpr long trimWorthKib = 8 * 1024;
    // How many times the loop gave the heap's free pages back.
    std::uint64_t heapTrims() const { return heapTrims_.load(); }

private:
    // Counts a turn's datagrams into the current window and judges a window that has ended.
    void noteDatagrams(std::size_t count, std::uint64_t now);
    // Gives the heap's free pages back when a trim is due and still worth it.
    void trimAfterFlood(std::uint64_t now);
    // Milliseconds until the flood watch needs a turn (a window to end, a trim); -1: never.
    int untilFloodWatch(std::uint64_t now) const;
    // loop only
    std::uint64_t windowStartMs_ = 0;
    std::uint64_t windowDatagrams_ = 0;
    // The resident size as the current window began (read only outside a flood), and as
    // the flood began; -1 when unread.
    long windowStartKib_ = -1;
    long floodStartKib_ = -1;
    bool flooding_ = false;
    unsigned quietWindows_ = 0;
    unsigned trimsLeft_ = 0;
    std::uint64_t nextTrimMs_ = 0;
    std::optional<std::uint64_t> lastTrimMs_;
    std::atomic<std::uint64_t> heapTrims_{0};

    // ---- the ordered close (closing.cpp)
public:
    // How long a close keeps the loop sending what the hang-ups and un-REGISTERs queued.
    static constexpr std::uint32_t closeDrainMs = 1000;

private:
    void unregisterAll();
    void drainBeforeClose();
    // loop: the number of the turn in progress, and of the last turn that sent everything queued
    std::atomic<std::uint64_t> turnsStarted_{0};
    std::atomic<std::uint64_t> dryTurn_{0};

    // ---- the engine's log, the message hook and the readers (logging.cpp)
public:
    using LogHandler = std::function<void(KelvorLogLevel level, const std::string& target, const std::string& message,
                                          std::uint64_t suppressed)>;
    struct HookVerdict {
        enum class Kind { keep, replace, drop };
        Kind kind = Kind::keep;
        std::vector<std::uint8_t> bytes;  // the replacement
        friend bool operator==(const HookVerdict&, const HookVerdict&) = default;
    };
    using MessageHook =
        std::function<HookVerdict(bool outgoing, std::span<const std::uint8_t> message, const std::string& remote)>;
    // Lines of the engine's log (already redacted by it) go to `handler`; off or no handler stops them.
    void setLog(KelvorLogLevel level, LogHandler handler);
    // The engine's log appended to the application's own log file, created owner-only (0600)
    // and narrowed to that when it existed; it is renamed to `path`.1 when it reaches logFileBytes.
    void logTo(const std::string& path, KelvorLogLevel level);
    static constexpr std::size_t logFileBytes = 8u << 20;
    void setMessageHook(MessageHook hook);
    std::string state();
    KelvorCounters counters();
    KelvorSettings settings();
    void setDiagnosticTrace(bool on);
    std::string diagnosticsJson();

private:
    struct Hooks;
    std::shared_ptr<Hooks> hooks();
    std::mutex hooksMutex_;
    std::shared_ptr<Hooks> hooks_;

    // ---- network changes and the application's life (network.cpp)
public:
    struct Network {
        KelvorLink link = KelvorLink::wired;
        std::optional<std::string> address;
        std::optional<std::string> interface;
        bool resolves = true;
    };
    // The machine's path changed to `to`: the main socket or link moves to its address, the
    // engine is told, and every account is rebound. Answers what the engine will do.
    KelvorRecovery networkChanged(const Network& to);
    void coldStart();
    void resumed();
    void interfaceLost();
    void nameResolutionLost();
    struct Suspended {
        std::size_t unverified = 0;
        std::size_t subscriptions = 0;
        std::size_t calls = 0;
        friend bool operator==(const Suspended&, const Suspended&) = default;
    };
    Suspended suspending();

private:
    std::string hostOfBind();
    // state queue
    std::optional<Network> network_;
    std::uint16_t chosenPort_ = 0;

    // ---- referrals: REFERs outside any call (referrals.cpp)
public:
    // Places the call a referral event asked for, with a media socket of this stack's own,
    // and answers the REFER; the placed call is one of this stack's calls. The referral's
    // handle is spent either way once the engine settled it.
    std::shared_ptr<Kelvor::Call> acceptReferral(const KelvorEvent& referral, std::optional<std::string> mediaHost = {},
                                                 std::uint16_t mediaPort = 0);
    // Refuses the referral with a final status, 300 to 699.
    void rejectReferral(const KelvorEvent& referral, std::uint32_t code);

    // ---- STUN servers, the network test and caller verification (nat_settings.cpp)
public:
    // "host:port" texts, the first the primary server and the others its fallbacks in order.
    // The server in use is the first of an accepted list; a refused list changes nothing.
    void setStunServers(std::span<const std::string> servers);
    std::optional<std::string> stunServer();
    // Starts a test the later polls advance; its outcome arrives as the network-test event
    // carrying the number returned here. 0 for either duration takes the engine's.
    std::uint32_t networkTest(const Kelvor::Account* account, const Kelvor::Call* echoCall, std::uint32_t echoMs,
                              std::uint32_t timeoutMs);
    // Verification of incoming callers: `anchors` PEM or DER certificates concatenated (none
    // or empty verifies nothing); an absent `unixSeconds` is the wall clock's now, 0 keeps the
    // engine's previous wall clock.
    void stir(const std::optional<std::vector<std::uint8_t>>& anchors, std::uint64_t freshnessSeconds,
              std::uint64_t certificateWaitMs, std::optional<std::uint64_t> unixSeconds,
              bool acceptServiceProviderCodes);
    // The certificate chain fetched for the PASSporT of call `call`; none is lent as empty bytes.
    void stirCertificate(std::uint64_t call, const std::optional<std::vector<std::uint8_t>>& chain);

    // ---- media sockets' NAT mappings and the TURN links over TCP or TLS (turn_links.cpp)
public:
    static constexpr std::uint16_t turnPort = 3478;
    static constexpr std::uint16_t turnTlsPort = 5349;
    // How long mapMediaSocket waits for the mapping, and with a TURN server for the relay too.
    static constexpr std::uint32_t mappingWaitMs = 7000;
    static constexpr std::uint32_t relayWaitMs = 42000;
    // The "host:port" a TURN link connects to: the server text's own port, else 3478 (5349
    // over TLS).
    static std::string turnDestination(std::string_view server, KelvorTransport over);
    // Has the engine learn where `socket` is seen from outside: the poll loop carries its
    // STUN traffic until the socket is given back or taken. Answers the public address, or
    // none without a STUN server or when the wait ran out; a refusal is thrown.
    std::optional<std::string> mapMediaSocket(UDPSocket& socket);
    void forgetMapping(const std::string& local);
    // One message on the TURN link of media socket `local`; dropped when it has none. It
    // allocates nothing, so a call's media loop and the engine's audio thread send with it.
    void writeTurn(std::string_view local, std::span<const std::uint8_t> bytes);
    // How many TURN links are open or opening now.
    std::size_t turnLinkCount();
    // Whether `from` ("host:port") is a STUN or TURN server this stack asks: what comes from
    // one on a call's media socket is the stack's before it is the call's.
    bool isNatServer(std::string_view from);
    // Hands a datagram from a NAT server, arrived on the media socket `local`, to the
    // stack's STUN and TURN side; false when the stack did not take it (it may be the
    // call's) or was busy a moment too long for a media loop to wait.
    bool receiveOnMediaSocket(std::span<const std::uint8_t> bytes, std::string_view from, std::string_view local);

private:
    struct TurnLink;
    struct NatWaiter;
    void noteNatEvent(const KelvorEvent& event);
    void pollStunSockets(std::vector<int>& descriptors);
    void receiveStun();
    void drainStun();
    void actOnTurnStreams();
    void openTurnLink(const std::shared_ptr<TurnLink>& link);
    // A link that ended by itself (refused, failed, lost): the engine is told once, and only
    // while the link is still the one registered for its socket.
    void finishTurnLink(const std::shared_ptr<TurnLink>& link);
    void turnReceived(const std::shared_ptr<TurnLink>& link, std::span<const std::uint8_t> bytes);
    void closeTurnLinks();
    std::shared_ptr<TurnLink> turnLink(std::string_view local);
    // Removes the link registered for `local` when it is `link` (any link when null).
    std::shared_ptr<TurnLink> dropTurnLink(std::string_view local, const TurnLink* link);
    void noteNatServers(const std::optional<std::string>& stun, std::span<const std::string> fallbacks);
    std::optional<TurnServer> turn_;
    // NAT queue
    // Media sockets the loop reads while they are being mapped (until a call's media takes them).
    std::map<std::string, UDPSocket*> stunSockets_;
    // Every media socket mapped and not yet given back, taken or not: the engine's STUN and
    // UDP TURN traffic for it leaves from it, and giving it back lets the mapping go.
    std::map<std::string, UDPSocket*> mappedSockets_;
    // Given-back sockets whose relay the engine still lets go of, each with its last moment.
    struct Lingering {
        std::unique_ptr<UDPSocket> socket;
        std::uint64_t untilMs = 0;
    };
    std::vector<Lingering> lingering_;
    // Unmaps a mapped socket; what the engine queues for it leaves before the answer.
    void letMappingGo(const std::string& local);
    // Closes a given-back socket and gives its port back.
    void closeGivenBack(UDPSocket& socket);
    // Whether the engine still lets go of the relay of `local`; false when it cannot say.
    bool stillReleasing(const std::string& local);
    // The loop's part: sockets whose relay is let go of, or whose time ran out, close.
    void settleLingering(std::uint64_t now);
    // Milliseconds until the first lingering socket's time runs out; -1 without one.
    int untilLingerEnds(std::uint64_t now);
    void closeLingering();
    std::map<std::string, std::shared_ptr<NatWaiter>> natWaiters_;
    std::vector<TurnStreamEventData> turnAsked_;
    // The links by media socket, under their own lock: a media loop looks one up per packet.
    std::mutex turnLinksMutex_;
    std::map<std::string, std::shared_ptr<TurnLink>, std::less<>> turnLinks_;
    std::mutex natServersMutex_;
    std::vector<std::string> natServers_;
    // The TURN links' own threads (connecting, receiving, noticing a loss) reach the engine
    // only inside this gate; the close shuts it and waits until none is inside, so no link
    // thread touches the engine stack once closeTurnLinks has returned.
    class TurnGate {
    public:
        bool enter();
        void leave();
        void shut();
    private:
        std::mutex lock_;
        std::condition_variable idle_;
        std::size_t inside_ = 0;
        bool shut_ = false;
    };
    struct TurnPass;
    TurnGate turnGate_;
    // one STUN drain at a time (the loop's, or a give-back's)
    std::mutex stunDrain_;
    std::vector<std::uint8_t> stunData_;

    // ---- recording links: a recording session's own stream to its server (siprec_links.cpp)
public:
    // How long after its session ended a recording link is closed.
    static constexpr std::uint32_t recordingLingerMs = 1000;
    // Connects to the recording server `to` ("host:port") over TCP, or over TLS checked
    // against the platform's roots and the host's name, and binds it in the engine; the
    // transport number. A server that cannot be reached throws transportDown.
    std::uint32_t openRecordingLink(const std::string& to, KelvorTransport over = KelvorTransport::tcp);
    // Closes the link when it is still open and tells the engine; never throws.
    void closeRecordingLink(std::uint32_t number);
    // The recording session `recording` of call `of` runs over link `link` (none: the
    // account's way); its end tells the call and closes the link recordingLingerMs later.
    void recordingStarted(std::uint64_t recording, const std::shared_ptr<Kelvor::Call>& of,
                          std::optional<std::uint32_t> link);
    std::size_t recordingLinkCount();

private:
    void recordingReceived(std::uint32_t number, std::span<const std::uint8_t> bytes);
    void recordingLinkLost(std::uint32_t number, const std::optional<SignallingRefusal>& refusal);
    void recordingEnded(std::uint64_t recording);
    void closeRecordingLinks();
    // A line of the host's own in the application's log, when its level lets it through.
    void logHost(KelvorLogLevel level, const std::string& target, const std::string& message);
    struct RecordingEntry {
        std::weak_ptr<Kelvor::Call> call;
        std::optional<std::uint32_t> link;
    };
    // signalling queue
    std::map<std::uint32_t, std::shared_ptr<SignallingConnection>> recordingLinks_;
    // calls queue
    std::map<std::uint64_t, RecordingEntry> recordings_;
    std::atomic<bool> clearRecordingWarned_{false};
    // ---- the engine's own audio devices (audio_devices.cpp)
public:
    // The device access of a stack in device mode; none in application mode. It refers to
    // this stack and must not outlive it.
    std::optional<AudioDevices> audio();

    // ---- background snapshots (snapshots.cpp)
public:
    // The calls of this stack that have not ended.
    std::size_t callsUp();
};
