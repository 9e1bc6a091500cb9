// Calls between two of our stacks with ICE, through the C interface alone, on a network
// the test carries in memory: signalling between the stacks' SIP addresses, media between
// two private addresses (loopback hosts are never ICE candidates). Each side's checks,
// answers and RTP go only where the other side's datagrams say.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ffi_harness.hpp"
#include "media_harness.hpp"
#include "stun_harness.hpp"

namespace kelvor::ffi::test {
namespace {

// One side of the call: its stack, the media address it describes and what it played.
struct Side {
    Config config;
    std::unique_ptr<Stack> stack;
    std::string sip;
    std::string media_address;
    double hz = 0;
    std::uint64_t call = 0;
    std::uint64_t media = 0;
    std::size_t captured = 0;
    std::vector<std::int16_t> played;

    std::uint64_t h() const { return stack->handle; }
};

struct Path {
    std::uint32_t outcome = 0;
    std::uint32_t local_kind = 0;
    std::uint32_t remote_kind = 0;
    std::string local;
    std::string remote;
};

std::vector<Path> paths_of(std::uint64_t media) {
    std::vector<Path> out;
    std::size_t count = 0;
    if (kelvor_media_path_candidate_count(media, &count) != KELVOR_STATUS_OK) return out;
    for (std::size_t i = 0; i < count; ++i) {
        std::array<char, KELVOR_ADDRESS_BYTES> local{}, remote{};
        kelvor_path_candidate_t p{};
        p.size = sizeof p;
        p.local = local.data();
        p.local_capacity = local.size();
        p.remote = remote.data();
        p.remote_capacity = remote.size();
        if (kelvor_media_path_candidate_at(media, i, &p) != KELVOR_STATUS_OK) break;
        out.push_back(Path{p.outcome, p.local_kind, p.remote_kind, std::string(local.data(), p.local_len),
                           std::string(remote.data(), p.remote_len)});
    }
    return out;
}

class FfiIceCall : public ::testing::Test {
protected:
    void SetUp() override {
        a.sip = "127.0.0.1:5060";
        b.sip = "127.0.0.1:5062";
        a.media_address = "10.200.0.1:40000";
        b.media_address = "10.200.0.2:40002";
        a.hz = 1000;
        b.hz = 440;
        for (Side* s : {&a, &b}) {
            s->config.bind = s->sip;
            if (s->config.c.ice == 0) s->config.c.ice = 2;  // offered, unless a fixture chose
            s->config.c.codecs = codecs_text.data();
            s->config.c.codecs_len = codecs_text.size();
        }
        b.config.entropy[0] ^= 0x5A;
        b.config.media_seed[0] ^= 0x5A;
        a.stack = std::make_unique<Stack>(a.config);
        b.stack = std::make_unique<Stack>(b.config);
        ASSERT_NE(a.stack->handle, 0u) << last_error();
        ASSERT_NE(b.stack->handle, 0u) << last_error();
        // Alice never registers; her requests go straight to bob's stack.
        account.registrar.clear();
        account.registrar_address = b.sip;
        ASSERT_EQ(kelvor_account_add(a.h(), account.get(), &alice), KELVOR_STATUS_OK) << last_error();
    }

    // Polls both stacks and carries their SIP messages until nothing moves.
    void signal() {
        for (int round = 0; round < 32; ++round) {
            bool moved = false;
            for (Side* from : {&a, &b}) {
                Side* to = from == &a ? &b : &a;
                EXPECT_EQ(poll(from->h(), now), KELVOR_STATUS_OK);
                for (int i = 0; i < 64; ++i) {
                    Taken t = take_transmit(from->h());
                    if (t.status != KELVOR_STATUS_OK || t.bytes.empty()) break;
                    moved = true;
                    if (t.destination != to->sip) continue;
                    if (sip_filter && !sip_filter(*from, t.bytes)) continue;
                    EXPECT_EQ(hand_in(to->h(), t.bytes, from->sip, now), KELVOR_STATUS_OK) << last_error();
                }
            }
            if (!moved) break;
        }
    }

    // Places alice's call to bob, answers it and mints both media handles.
    ::testing::AssertionResult connect() {
        if (auto placed = place(); !placed) return placed;
        return answer();
    }

    // Places alice's call until it reaches bob.
    ::testing::AssertionResult place() {
        const std::string target = "sip:bob@" + b.sip;
        kelvor_call_config_t c{};
        c.size = sizeof c;
        c.target = target.data();
        c.target_len = target.size();
        c.media_address = a.media_address.data();
        c.media_address_len = a.media_address.size();
        if (kelvor_call_place(a.h(), alice, &c, &a.call, now) != KELVOR_STATUS_OK) {
            return ::testing::AssertionFailure() << "place: " << last_error();
        }
        signal();
        for (const auto& s : b.config.events.seen) {
            if (s.kind == KELVOR_EVENT_KIND_INCOMING_CALL) b.call = s.call;
        }
        if (b.call == 0) return ::testing::AssertionFailure() << "bob heard no call";
        return ::testing::AssertionSuccess();
    }

    // Bob answers the call, and both media handles are minted.
    ::testing::AssertionResult answer() {
        now += 20;
        if (kelvor_call_answer_media(b.h(), b.call, b.media_address.data(), b.media_address.size(), now) !=
            KELVOR_STATUS_OK) {
            return ::testing::AssertionFailure() << "answer: " << last_error();
        }
        signal();
        for (Side* s : {&a, &b}) {
            if (kelvor_call_media(s->h(), s->call, &s->media) != KELVOR_STATUS_OK) {
                return ::testing::AssertionFailure() << "no media handle: " << last_error();
            }
        }
        return ::testing::AssertionSuccess();
    }

    // Hands a datagram to whichever side's media address it is for; a stranger's
    // address reaches nobody.
    void deliver(const Side& from, const Packet& p) {
        if (p.p.len == 0) return;
        for (Side* to : {&a, &b}) {
            if (p.destination() != to->media_address || to == &from) continue;
            if (drop && drop(from, *to, p.bytes())) return;
            EXPECT_EQ(kelvor_media_receive(to->media, p.data.data(), p.p.len, from.media_address.data(),
                                           from.media_address.size(), now, nullptr),
                      KELVOR_STATUS_OK)
                << last_error();
        }
    }

    // `ms` milliseconds of the call, one 20 ms frame each way per step.
    void run(std::uint64_t ms) {
        for (std::uint64_t t = 0; t < ms; t += 20) {
            now += 20;
            signal();
            for (Side* s : {&a, &b}) {
                for (int i = 0; i < 32; ++i) {
                    Packet p;
                    ASSERT_EQ(kelvor_media_poll_transmit(s->media, now, &p.p), KELVOR_STATUS_OK) << last_error();
                    if (p.p.len == 0) break;
                    deliver(*s, p);
                }
                Packet frame;
                const auto samples = tone(s->hz, 8000, 160, s->captured);
                s->captured += 160;
                ASSERT_EQ(kelvor_media_capture(s->media, now, samples.data(), samples.size(), &frame.p),
                          KELVOR_STATUS_OK)
                    << last_error();
                deliver(*s, frame);
                Packet report;
                ASSERT_EQ(kelvor_media_poll_rtcp(s->media, now, &report.p), KELVOR_STATUS_OK);
                deliver(*s, report);
            }
            for (Side* s : {&a, &b}) {
                std::vector<std::int16_t> out(160);
                std::uint32_t source = 0;
                ASSERT_EQ(kelvor_media_playback(s->media, out.data(), out.size(), nullptr, &source), KELVOR_STATUS_OK);
                if (source == KELVOR_PLAYBACK_PACKET) s->played.insert(s->played.end(), out.begin(), out.end());
            }
        }
    }

    std::string codecs_text = "PCMU";
    Side a, b;
    AccountRecord account;
    std::uint64_t alice = 0;
    std::uint64_t now = 1000;
    // Sees each SIP message before delivery and may rewrite it; false drops it.
    std::function<bool(const Side&, std::string&)> sip_filter;
    // Sees each media datagram before delivery; true drops it.
    std::function<bool(const Side&, const Side&, std::span<const std::uint8_t>)> drop;
};

TEST_F(FfiIceCall, TwoStacksSelectTheirHostPairAndCarryAToneEachWay) {
    ASSERT_TRUE(connect());
    run(3000);

    for (const Side* s : {&a, &b}) {
        const Side& other = s == &a ? b : a;
        const auto paths = paths_of(s->media);
        std::vector<Path> selected;
        for (const Path& p : paths) {
            if (p.outcome == KELVOR_PATH_OUTCOME_SELECTED) selected.push_back(p);
        }
        ASSERT_EQ(selected.size(), 1u) << s->media_address << " tried " << paths.size() << " paths";
        EXPECT_EQ(selected[0].local, s->media_address);
        EXPECT_EQ(selected[0].remote, other.media_address);
        EXPECT_EQ(selected[0].local_kind, static_cast<std::uint32_t>(KELVOR_CANDIDATE_KIND_HOST));
        EXPECT_EQ(selected[0].remote_kind, static_cast<std::uint32_t>(KELVOR_CANDIDATE_KIND_HOST));
        EXPECT_EQ(s->config.events.count(KELVOR_EVENT_KIND_MEDIA_PATH_CHOSEN), 1u);
        // Each plays the other's tone.
        ASSERT_GE(s->played.size(), 8000u) << s->media_address;
        EXPECT_NEAR(frequency_of(std::span(s->played).last(8000), 8000), other.hz, 5.0) << s->media_address;
    }
}

TEST_F(FfiIceCall, OnceAPairIsSelectedMediaFromAnyOtherAddressIsNotPlayed) {
    ASSERT_TRUE(connect());
    run(2000);
    ASSERT_FALSE(a.played.empty());

    // A stranger who learnt alice's address sends her a louder 3,000 Hz stream of its own.
    const std::string stranger = "10.200.0.9:40000";
    a.played.clear();
    std::uint16_t sequence = 40000;
    for (int i = 0; i < 100; ++i) {
        const auto samples = tone(3000, 8000, 160, static_cast<std::size_t>(i) * 160, 16000);
        const auto packet = pcmu_packet(sequence++, static_cast<std::uint32_t>(i) * 160, 0x01020304, samples);
        ASSERT_EQ(kelvor_media_receive(a.media, packet.data(), packet.size(), stranger.data(), stranger.size(), now,
                                       nullptr),
                  KELVOR_STATUS_OK);
        run(20);
    }
    ASSERT_GE(a.played.size(), 8000u);
    EXPECT_NEAR(frequency_of(std::span(a.played).last(8000), 8000), b.hz, 5.0);
}

TEST_F(FfiIceCall, WithoutAnyPathNoMediaLeavesAndNoPairIsSelected) {
    // Nothing gets through between the two media addresses: checks go unanswered.
    drop = [](const Side&, const Side&, std::span<const std::uint8_t>) { return true; };
    ASSERT_TRUE(connect());
    run(2000);
    for (const Side* s : {&a, &b}) {
        for (const Path& p : paths_of(s->media)) EXPECT_NE(p.outcome, KELVOR_PATH_OUTCOME_SELECTED);
        EXPECT_EQ(s->config.events.count(KELVOR_EVENT_KIND_MEDIA_PATH_CHOSEN), 0u);
        EXPECT_TRUE(s->played.empty());
    }
}

TEST_F(FfiIceCall, ARestartKeepsTheToneFlowingUntilTheNewChecksSelectAPair) {
    ASSERT_TRUE(connect());
    run(2000);
    for (const Side* s : {&a, &b}) ASSERT_EQ(s->config.events.count(KELVOR_EVENT_KIND_MEDIA_PATH_CHOSEN), 1u);

    // While the restarted checks cannot get through, the old pair carries on.
    bool stun_blocked = true;
    std::size_t stun_dropped = 0;
    drop = [&](const Side&, const Side&, std::span<const std::uint8_t> bytes) {
        const bool stun = !bytes.empty() && bytes[0] <= 3;
        if (stun && stun_blocked) ++stun_dropped;
        return stun && stun_blocked;
    };
    ASSERT_EQ(kelvor_call_restart_ice(a.h(), a.call, now), KELVOR_STATUS_OK) << last_error();
    for (Side* s : {&a, &b}) s->played.clear();
    run(2000);
    EXPECT_GT(stun_dropped, 0u) << "the restart sent no checks";
    for (const Side* s : {&a, &b}) {
        const Side& other = s == &a ? b : a;
        EXPECT_EQ(s->config.events.count(KELVOR_EVENT_KIND_MEDIA_PATH_CHOSEN), 1u) << s->media_address;
        ASSERT_GE(s->played.size(), 8000u) << s->media_address << ": media stopped at the restart";
        EXPECT_NEAR(frequency_of(std::span(s->played).last(8000), 8000), other.hz, 5.0) << s->media_address;
    }

    // Once they pass, both sides select the pair again under the new credentials.
    stun_blocked = false;
    for (Side* s : {&a, &b}) s->played.clear();
    run(3000);
    for (const Side* s : {&a, &b}) {
        const Side& other = s == &a ? b : a;
        EXPECT_EQ(s->config.events.count(KELVOR_EVENT_KIND_MEDIA_PATH_CHOSEN), 2u) << s->media_address;
        bool selected = false;
        for (const Path& p : paths_of(s->media)) {
            selected = selected || (p.outcome == KELVOR_PATH_OUTCOME_SELECTED && p.remote == other.media_address);
        }
        EXPECT_TRUE(selected) << s->media_address;
        ASSERT_GE(s->played.size(), 8000u) << s->media_address;
        EXPECT_NEAR(frequency_of(std::span(s->played).last(8000), 8000), other.hz, 5.0) << s->media_address;
    }
}

// The lines of a message body that do not start with `prefix`, with Content-Length kept right.
void strip_body_lines(std::string& message, const std::vector<std::string>& prefixes) {
    const auto split = message.find("\r\n\r\n");
    if (split == std::string::npos) return;
    std::string head = message.substr(0, split + 4), body = message.substr(split + 4), kept;
    for (std::size_t at = 0; at < body.size();) {
        const auto end = body.find("\r\n", at);
        const std::string line = body.substr(at, end == std::string::npos ? std::string::npos : end + 2 - at);
        at = end == std::string::npos ? body.size() : end + 2;
        bool drop = false;
        for (const auto& p : prefixes) drop = drop || line.starts_with(p);
        if (!drop) kept += line;
    }
    const auto length = head.find("Content-Length: ");
    if (length == std::string::npos) return;
    const auto eol = head.find("\r\n", length);
    head.replace(length, eol - length, "Content-Length: " + std::to_string(kept.size()));
    message = head + kept;
}

TEST_F(FfiIceCall, APathThatGoesSilentAfterSelectionFailsTheMediaWithinConsentsLifetime) {
    ASSERT_TRUE(connect());
    run(2000);
    for (const Side* s : {&a, &b}) ASSERT_EQ(s->config.events.count(KELVOR_EVENT_KIND_MEDIA_FAILED), 0u);

    drop = [](const Side&, const Side&, std::span<const std::uint8_t>) { return true; };
    const std::uint64_t cut = now;
    std::optional<std::uint64_t> failed_after;
    while (!failed_after && now - cut < 40'000) {
        run(500);
        if (a.config.events.count(KELVOR_EVENT_KIND_MEDIA_FAILED) > 0) failed_after = now - cut;
    }
    ASSERT_TRUE(failed_after) << "alice's media never failed";
    EXPECT_LE(*failed_after, 30'500u);
    EXPECT_GE(*failed_after, 25'000u) << "consent lasts 30 s from the last answer";
    const Seen* failure = nullptr;
    for (const auto& e : a.config.events.seen) {
        if (e.kind == KELVOR_EVENT_KIND_MEDIA_FAILED) failure = &e;
    }
    ASSERT_NE(failure, nullptr);
    const std::string reason(failure->payload.media.reason, failure->payload.media.reason_len);
    EXPECT_NE(reason.find("ICE"), std::string::npos) << reason;
}

// Bob answers as an ICE-lite end: he only answers checks, and alice nominates.
class FfiIceLite : public FfiIceCall {
protected:
    void SetUp() override {
        b.config.c.ice = 4;  // lite
        FfiIceCall::SetUp();
    }
};

TEST_F(FfiIceLite, AFullAgentAndALiteAnswererSelectTheHostPairAndCarryAToneEachWay) {
    std::string answer;
    sip_filter = [&](const Side& from, std::string& m) {
        if (&from == &b && m.starts_with("SIP/2.0 200")) answer = m;
        return true;
    };
    ASSERT_TRUE(connect());
    EXPECT_NE(answer.find("a=ice-lite"), std::string::npos) << answer;
    EXPECT_NE(answer.find("typ host"), std::string::npos) << answer;
    run(3000);
    std::optional<Path> selected;
    for (const Path& p : paths_of(a.media)) {
        if (p.outcome == KELVOR_PATH_OUTCOME_SELECTED) selected = p;
    }
    ASSERT_TRUE(selected);
    EXPECT_EQ(selected->remote, b.media_address);
    for (const Side* s : {&a, &b}) {
        const Side& other = s == &a ? b : a;
        EXPECT_EQ(s->config.events.count(KELVOR_EVENT_KIND_MEDIA_PATH_CHOSEN), 1u) << s->media_address;
        ASSERT_GE(s->played.size(), 8000u) << s->media_address;
        EXPECT_NEAR(frequency_of(std::span(s->played).last(8000), 8000), other.hz, 5.0) << s->media_address;
    }
}

// Both stacks trickle (half): the offer reaches bob without candidates, so only the INFO
// after the INVITE can tell him alice's host candidate.
class FfiIceTrickle : public FfiIceCall {
protected:
    void SetUp() override {
        for (Side* s : {&a, &b}) s->config.c.ice_trickle = 2;  // half
        FfiIceCall::SetUp();
    }

    void check(bool info_delivered, std::uint32_t bob_sees_alice_as) {
        std::size_t infos = 0;
        sip_filter = [&](const Side& from, std::string& m) {
            if (&from != &a) return true;
            if (m.starts_with("INVITE ")) {
                EXPECT_NE(m.find("a=ice-options:trickle"), std::string::npos) << m;
                strip_body_lines(m, {"a=candidate:", "a=end-of-candidates"});
            }
            if (!m.starts_with("INFO ")) return true;
            EXPECT_NE(m.find("Info-Package: trickle-ice"), std::string::npos) << m;
            EXPECT_NE(m.find("a=candidate:"), std::string::npos) << m;
            EXPECT_NE(m.find("a=end-of-candidates"), std::string::npos) << m;
            ++infos;
            return info_delivered;
        };
        ASSERT_TRUE(connect());
        run(3000);
        EXPECT_GE(infos, 1u);
        std::optional<Path> selected;
        for (const Path& p : paths_of(b.media)) {
            if (p.outcome == KELVOR_PATH_OUTCOME_SELECTED) selected = p;
        }
        ASSERT_TRUE(selected);
        EXPECT_EQ(selected->remote, a.media_address);
        EXPECT_EQ(selected->remote_kind, bob_sees_alice_as);
        ASSERT_GE(b.played.size(), 8000u);
        EXPECT_NEAR(frequency_of(std::span(b.played).last(8000), 8000), a.hz, 5.0);
    }
};

TEST_F(FfiIceTrickle, AliceTrickledHostCandidateReachesBobInTheInfo) { check(true, KELVOR_CANDIDATE_KIND_HOST); }

TEST_F(FfiIceTrickle, WithoutTheInfoBobLearnsAliceOnlyFromHerChecks) {
    check(false, KELVOR_CANDIDATE_KIND_PEER_REFLEXIVE);
}

// The INVITE tells the far end how the offer's candidates come: with none of it when
// they are all in the offer, Recv-Info when an INFO repeats them, and Require as well
// when the offer is incomplete without the INFO.
TEST_F(FfiIceCall, TheInviteRequiresTrickleIceOnlyWhenItsCandidatesFollowIt) {
    struct Case {
        const char* label;
        std::uint32_t trickle;
        bool recv_info;
        bool require;
    };
    const Case cases[] = {{"off", 1, false, false}, {"half", 2, true, false}, {"full", 3, true, true}};
    auto lists = [](const std::string& message, std::string_view field) {
        for (std::size_t at = message.find("\r\n"); at != std::string::npos; at = message.find("\r\n", at + 2)) {
            const std::size_t end = message.find("\r\n", at + 2);
            const std::string line = message.substr(at + 2, end == std::string::npos ? end : end - at - 2);
            if (line.empty()) return false;
            if (line.starts_with(std::string(field) + ":") && line.find("trickle-ice") != std::string::npos) return true;
        }
        return false;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        a.config.c.ice_trickle = c.trickle;
        a.stack = std::make_unique<Stack>(a.config);
        ASSERT_EQ(kelvor_account_add(a.h(), account.get(), &alice), KELVOR_STATUS_OK) << last_error();
        std::string invite;
        sip_filter = [&](const Side& from, std::string& m) {
            if (&from == &a && m.starts_with("INVITE ") && invite.empty()) invite = m;
            return false;
        };
        const std::string target = "sip:bob@" + b.sip;
        kelvor_call_config_t config{};
        config.size = sizeof config;
        config.target = target.data();
        config.target_len = target.size();
        config.media_address = a.media_address.data();
        config.media_address_len = a.media_address.size();
        ASSERT_EQ(kelvor_call_place(a.h(), alice, &config, &a.call, now), KELVOR_STATUS_OK) << last_error();
        signal();
        ASSERT_FALSE(invite.empty());
        EXPECT_EQ(lists(invite, "Recv-Info"), c.recv_info) << invite;
        EXPECT_EQ(lists(invite, "Require"), c.require) << invite;
    }
}

TEST_F(FfiIceCall, ARestartIsRefusedOnACallWithoutAnAgent) {
    for (Side* s : {&a, &b}) s->config.c.ice = 1;  // off
    a.stack = std::make_unique<Stack>(a.config);
    b.stack = std::make_unique<Stack>(b.config);
    ASSERT_EQ(kelvor_account_add(a.h(), account.get(), &alice), KELVOR_STATUS_OK) << last_error();
    ASSERT_TRUE(connect());
    EXPECT_EQ(kelvor_call_restart_ice(a.h(), a.call, now), KELVOR_STATUS_WRONG_STATE);
    EXPECT_EQ(last_error(), "this call runs no ICE agent to restart: its policy offered none, or the far end answered "
                            "without it");
}


// Alice's stack asks a STUN server (the test) where her media socket is seen from, and
// her calls trickle in full: one placed before the server answers goes out at once and
// waits on the socket for the answer.
class FfiIceNatWait : public FfiIceCall {
protected:
    void SetUp() override {
        a.config.c.ice_trickle = 3;  // full
        a.config.c.nat = KELVOR_NAT_STUN;
        a.config.c.stun_server = stun_server.data();
        a.config.c.stun_server_len = stun_server.size();
        b.config.c.ice_trickle = 2;  // half: bob takes trickled candidates
        // The texts of an event live only as long as its callback.
        a.config.events.during = [this](const kelvor_event_t& e) {
            if (e.kind != KELVOR_EVENT_KIND_NAT_MAPPING) return;
            kelvor_nat_event_t n;
            std::memcpy(&n, e.payload.bytes, sizeof n);
            mappings.emplace_back(n.mapping, std::string(n.local, n.local_len));
        };
        FfiIceCall::SetUp();
        sip_filter = [this](const Side& from, std::string& m) {
            if (&from != &a) return true;
            if (m.starts_with("INVITE ")) invite = m;
            if (m.starts_with("INFO ")) infos.push_back(m.substr(m.find("\r\n\r\n") + 4));
            return true;
        };
        ASSERT_EQ(map(a.h(), a.media_address, now), KELVOR_STATUS_OK) << last_error();
    }

    // The newest request of `type` from alice's media socket to `server` the stack has
    // handed out; the others stay for later.
    std::string newest(const std::string& server, std::uint16_t type) {
        for (StunTaken& t : take_all_stun(a.h())) stun_out.push_back(std::move(t));
        std::string request;
        std::erase_if(stun_out, [&](const StunTaken& t) {
            if (t.source != a.media_address || t.destination != server || message_type(t.bytes) != type) return false;
            request = t.bytes;
            return true;
        });
        return request;
    }

    // The STUN server answers the newest request for alice's media socket.
    void answer_binding() {
        const std::string request = newest(stun_server, binding_request);
        ASSERT_FALSE(request.empty()) << "no binding request for " << a.media_address;
        binding_answer = binding_success(request, {198, 51, 100, 9}, 50000);
        ASSERT_EQ(hand_stun(a.h(), binding_answer, stun_server, a.media_address, now), KELVOR_STATUS_OK) << last_error();
    }

    static bool completes(const std::string& body) { return body.find("a=end-of-candidates") != std::string::npos; }
    static bool reflexive(const std::string& body) {
        return body.find("198.51.100.9 50000 typ srflx") != std::string::npos;
    }

    // Whether bob's agent paired anything with alice's public address.
    bool bob_pairs_with_alices_public_address() const {
        for (const Path& p : paths_of(b.media)) {
            if (p.remote == "198.51.100.9:50000" &&
                p.remote_kind == static_cast<std::uint32_t>(KELVOR_CANDIDATE_KIND_SERVER_REFLEXIVE)) {
                return true;
            }
        }
        return false;
    }

    // Whether alice's stack asks the STUN server about her media socket again in the next
    // `ms` milliseconds: a socket kept mapped is asked again every 25 s.
    bool asks_again_within(std::uint64_t ms) {
        bool asked = false;
        for (std::uint64_t t = 0; t < ms; t += 1000) {
            now += 1000;
            EXPECT_EQ(poll(a.h(), now), KELVOR_STATUS_OK);
            for (const StunTaken& taken : take_all_stun(a.h())) asked = asked || taken.source == a.media_address;
        }
        return asked;
    }

    // Places the call before the server answers, then answers; `unmap_first`: the host
    // lets go of the socket while the call waits on it.
    void trickled_after_answer(bool unmap_first) {
        ASSERT_TRUE(connect());
        EXPECT_EQ(invite.find("typ srflx"), std::string::npos) << invite;
        EXPECT_FALSE(completes(invite)) << invite;
        ASSERT_FALSE(infos.empty()) << "the host candidate did not follow the INVITE";
        for (const std::string& body : infos) EXPECT_FALSE(completes(body)) << "complete before the answer:\n" << body;
        if (unmap_first) {
            ASSERT_EQ(kelvor_stack_nat_unmap(a.h(), a.media_address.data(), a.media_address.size(), now),
                      KELVOR_STATUS_OK)
                << last_error();
        }

        const std::size_t before = infos.size();
        now += 20;
        answer_binding();
        run(1000);
        ASSERT_GT(infos.size(), before) << "nothing was trickled after the answer";
        const std::vector<std::string> after(infos.begin() + static_cast<std::ptrdiff_t>(before), infos.end());
        EXPECT_TRUE(reflexive(after.front())) << after.front();
        EXPECT_TRUE(reflexive(after.back())) << after.back();
        EXPECT_TRUE(completes(after.back())) << after.back();
        EXPECT_TRUE(bob_pairs_with_alices_public_address());
        // Its one call served, the socket is let go and never asked about again.
        EXPECT_FALSE(asks_again_within(30'000));
    }

    std::string stun_server = "127.0.0.1:3478";
    std::string invite;
    std::vector<std::string> infos;
    std::string binding_answer;
    std::vector<StunTaken> stun_out;
    // Alice's mapping events: the mapping and the socket.
    std::vector<std::pair<std::uint32_t, std::string>> mappings;
};

TEST_F(FfiIceNatWait, ACallPlacedBeforeTheAnswerHasThePublicAddressTrickledAndThenItsCandidatesComplete) {
    trickled_after_answer(false);
}

TEST_F(FfiIceNatWait, AHostThatUnmapsTheSocketWhileACallWaitsOnItStillHasTheAnswerTrickled) {
    trickled_after_answer(true);
}

TEST_F(FfiIceNatWait, ACallWhoseServerNeverAnswersHasItsCandidatesCompleteWhenTheBindingGivesUp) {
    ASSERT_TRUE(connect());
    const std::size_t before = infos.size();
    run(4000);
    EXPECT_EQ(infos.size(), before) << "something was trickled while the binding still waited";
    run(2000);  // past five and a half seconds from the map
    ASSERT_GT(infos.size(), before);
    EXPECT_TRUE(completes(infos.back())) << infos.back();
    for (const std::string& body : infos) EXPECT_FALSE(reflexive(body)) << body;
    EXPECT_EQ(std::ranges::count(mappings, std::pair<std::uint32_t, std::string>{KELVOR_NAT_MAPPING_UNANSWERED,
                                                                                a.media_address}),
              1);
}

TEST_F(FfiIceNatWait, TurningStunOffCompletesTheCandidatesOfACallWaitingOnIt) {
    ASSERT_TRUE(connect());
    const std::size_t before = infos.size();
    for (const std::string& body : infos) ASSERT_FALSE(completes(body)) << body;
    ASSERT_EQ(kelvor_stack_stun_servers(a.h(), nullptr, 0, now), KELVOR_STATUS_OK) << last_error();
    now += 20;
    signal();
    ASSERT_GT(infos.size(), before);
    EXPECT_TRUE(completes(infos.back())) << infos.back();
    EXPECT_FALSE(reflexive(infos.back())) << infos.back();
}

// The same wait on the answering side: bob calls alice, who answers before her
// socket's binding is answered.
TEST_F(FfiIceNatWait, AnAnswerGivenBeforeTheMappingHasThePublicAddressTrickledAfterIt) {
    AccountRecord bobs;
    bobs.aor = "sip:bob@127.0.0.1";
    bobs.registrar.clear();
    bobs.contact = "sip:bob@" + b.sip;
    bobs.registrar_address = a.sip;
    bobs.auth_user = "bob";
    std::uint64_t bob = 0;
    ASSERT_EQ(kelvor_account_add(b.h(), bobs.get(), &bob), KELVOR_STATUS_OK) << last_error();
    const std::string target = "sip:alice@" + a.sip;
    kelvor_call_config_t c{};
    c.size = sizeof c;
    c.target = target.data();
    c.target_len = target.size();
    c.media_address = b.media_address.data();
    c.media_address_len = b.media_address.size();
    ASSERT_EQ(kelvor_call_place(b.h(), bob, &c, &b.call, now), KELVOR_STATUS_OK) << last_error();
    signal();
    for (const auto& e : a.config.events.seen) {
        if (e.kind == KELVOR_EVENT_KIND_INCOMING_CALL) a.call = e.call;
    }
    ASSERT_NE(a.call, 0u) << "alice heard no call";

    kelvor_call_config_t answer{};
    answer.size = sizeof answer;
    answer.media_address = a.media_address.data();
    answer.media_address_len = a.media_address.size();
    answer.ice = KELVOR_ICE_OFFERED;
    answer.ice_trickle = KELVOR_ICE_TRICKLE_FULL;
    now += 20;
    ASSERT_EQ(kelvor_call_answer_with(a.h(), a.call, &answer, now), KELVOR_STATUS_OK) << last_error();
    signal();
    for (const std::string& body : infos) EXPECT_FALSE(completes(body)) << "complete before the answer:\n" << body;

    const std::size_t before = infos.size();
    now += 20;
    answer_binding();
    signal();
    ASSERT_GT(infos.size(), before) << "nothing was trickled after the answer";
    EXPECT_TRUE(reflexive(infos.back())) << infos.back();
    EXPECT_TRUE(completes(infos.back())) << infos.back();
}

TEST_F(FfiIceNatWait, ACallPlacedAfterTheAnswerOffersThePublicAddressAndIsCompleteAtOnce) {
    answer_binding();
    ASSERT_EQ(poll(a.h(), now), KELVOR_STATUS_OK);
    ASSERT_TRUE(connect());
    EXPECT_TRUE(reflexive(invite)) << invite;
    ASSERT_FALSE(infos.empty());
    EXPECT_TRUE(completes(infos.front())) << infos.front();
    run(1000);
    EXPECT_TRUE(bob_pairs_with_alices_public_address());
    // The socket went with the call: it is never asked about again.
    EXPECT_FALSE(asks_again_within(30'000));
}

TEST_F(FfiIceNatWait, ACallThatEndsBeforeTheAnswerIsTrickledNothingAndItsSocketIsLetGo) {
    ASSERT_TRUE(connect());
    std::string request;
    for (const StunTaken& t : take_all_stun(a.h())) {
        if (t.source == a.media_address) request = t.bytes;
    }
    ASSERT_FALSE(request.empty());
    ASSERT_EQ(kelvor_call_hangup(a.h(), a.call, now), KELVOR_STATUS_OK) << last_error();
    now += 20;
    signal();
    ASSERT_EQ(a.config.events.count(KELVOR_EVENT_KIND_CALL_ENDED), 1u);
    const std::size_t before = infos.size();

    // The waiting call went with its end, and the socket with it.
    const std::string late = binding_success(request, {198, 51, 100, 9}, 50000);
    EXPECT_EQ(hand_stun(a.h(), late, stun_server, a.media_address, now), KELVOR_STATUS_INVALID_ARGUMENT);
    EXPECT_FALSE(asks_again_within(30'000));
    signal();
    EXPECT_EQ(infos.size(), before);
    for (const auto& [mapping, local] : mappings) EXPECT_NE(local, a.media_address) << "an event for a socket let go";
}

// Alice's stack also relays through a TURN server (the test) over UDP: a call placed
// before either server answered waits for both.
class FfiIceNatRelayWait : public FfiIceNatWait {
protected:
    void SetUp() override {
        a.config.c.turn_server = turn_server.data();
        a.config.c.turn_server_len = turn_server.size();
        a.config.c.turn_username = turn_username.data();
        a.config.c.turn_username_len = turn_username.size();
        a.config.c.turn_password = reinterpret_cast<const std::uint8_t*>(turn_password.data());
        a.config.c.turn_password_len = turn_password.size();
        FfiIceNatWait::SetUp();
    }

    // The TURN server answers alice's allocation for her media socket: a challenge, then
    // the grant of 192.0.2.50:50002 to the credentialed request.
    void grant_relay() {
        auto allocation = [&] { return newest(turn_server, allocate_request); };
        const std::string first = allocation();
        ASSERT_FALSE(first.empty()) << "no allocation asked for";
        ASSERT_EQ(hand_stun(a.h(), allocate_challenge(first), turn_server, a.media_address, now), KELVOR_STATUS_OK)
            << last_error();
        const std::string signed_request = allocation();
        ASSERT_FALSE(signed_request.empty()) << "the challenge was not answered";
        ASSERT_EQ(hand_stun(a.h(),
                            allocate_success(signed_request, turn_username, turn_password, {192, 0, 2, 50}, 50002,
                                             {198, 51, 100, 9}, 50000),
                            turn_server, a.media_address, now),
                  KELVOR_STATUS_OK)
            << last_error();
    }

    static bool relayed(const std::string& body) {
        return body.find("192.0.2.50 50002 typ relay") != std::string::npos;
    }

    std::string turn_server = "127.0.0.1:3480";
    std::string turn_username = "carol";
    std::string turn_password = "turn-secret-Pw";
};

TEST_F(FfiIceNatRelayWait, ARelayGrantedAfterTheCallWasPlacedIsTrickledToItBeforeItsCandidatesComplete) {
    ASSERT_TRUE(place());
    // Bob rings: the early dialog carries alice's trickled candidates before the answer.
    ASSERT_EQ(kelvor_call_ring(b.h(), b.call, nullptr, 0, now), KELVOR_STATUS_OK) << last_error();
    signal();
    EXPECT_FALSE(relayed(invite)) << invite;

    now += 20;
    answer_binding();
    signal();
    for (const std::string& body : infos) {
        EXPECT_FALSE(completes(body)) << "complete while the relay was still being allocated:\n" << body;
    }

    const std::size_t before = infos.size();
    now += 20;
    grant_relay();
    signal();
    ASSERT_GT(infos.size(), before) << "the relay was not trickled";
    EXPECT_TRUE(relayed(infos.back())) << infos.back();
    EXPECT_TRUE(reflexive(infos.back())) << infos.back();
    EXPECT_TRUE(completes(infos.back())) << infos.back();

    // The call kept the relay: alice's agent checks from it once the media starts, and
    // bob pairs with it.
    ASSERT_TRUE(answer());
    run(1000);
    bool alice_checks_from_the_relay = false;
    for (const Path& p : paths_of(a.media)) {
        alice_checks_from_the_relay =
            alice_checks_from_the_relay || p.local_kind == static_cast<std::uint32_t>(KELVOR_CANDIDATE_KIND_RELAYED);
    }
    EXPECT_TRUE(alice_checks_from_the_relay);
    bool bob_pairs_with_the_relay = false;
    for (const Path& p : paths_of(b.media)) {
        bob_pairs_with_the_relay = bob_pairs_with_the_relay || (p.remote == "192.0.2.50:50002" &&
                                                                p.remote_kind == static_cast<std::uint32_t>(
                                                                                     KELVOR_CANDIDATE_KIND_RELAYED));
    }
    EXPECT_TRUE(bob_pairs_with_the_relay);
}

}  // namespace
}  // namespace kelvor::ffi::test
