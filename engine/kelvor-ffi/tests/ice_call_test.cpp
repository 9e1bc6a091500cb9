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
#include <map>
#include <memory>
#include <set>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ffi_harness.hpp"
#include "kelvor-nat/stun/address.hpp"
#include "kelvor-nat/stun/binding.hpp"
#include "kelvor-nat/stun/message.hpp"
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
        if (network && network(from, p)) return;
        for (Side* to : {&a, &b}) {
            if (p.destination() != to->media_address || to == &from) continue;
            if (drop && drop(from, *to, p.bytes())) return;
            EXPECT_EQ(kelvor_media_receive(to->media, p.data.data(), p.p.len, from.media_address.data(),
                                           from.media_address.size(), now, nullptr),
                      KELVOR_STATUS_OK)
                << last_error();
        }
    }

    // A STUN datagram from bob's media address reaching alice's media socket before her
    // call has a media handle: the host hands it to her stack.
    std::uint32_t hand_to_alice(const std::vector<std::uint8_t>& datagram) {
        return kelvor_stack_receive_stun(a.h(), datagram.data(), datagram.size(), b.media_address.data(),
                                         b.media_address.size(), a.media_address.data(), a.media_address.size(), now);
    }

    // `ms` milliseconds of the call, one 20 ms frame each way per step.
    void run(std::uint64_t ms) {
        for (std::uint64_t t = 0; t < ms; t += 20) {
            now += 20;
            signal();
            if (each_step) each_step();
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
    // Takes the media packets a server on the network is the destination of (true).
    std::function<bool(const Side&, const Packet&)> network;
    // Runs once every 20 ms step, after the signalling.
    std::function<void()> each_step;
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
    EXPECT_NE(failure->detail.find("ICE"), std::string::npos) << failure->detail;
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

    // The newest request of `type` from `side`'s media socket to `server` its stack has
    // handed out; the others stay for later.
    std::string newest(const std::string& server, std::uint16_t type, const Side* side = nullptr) {
        const Side& s = side != nullptr ? *side : a;
        for (StunTaken& t : take_all_stun(s.h())) stun_out.push_back(std::move(t));
        std::string request;
        std::erase_if(stun_out, [&](const StunTaken& t) {
            if (t.source != s.media_address || t.destination != server || message_type(t.bytes) != type) return false;
            request = t.bytes;
            return true;
        });
        return request;
    }

    // The STUN server answers the newest request for `side`'s media socket (alice's unless named).
    void answer_binding(const Side* side = nullptr) {
        const Side& s = side != nullptr ? *side : a;
        const std::string request = newest(stun_server, binding_request, &s);
        ASSERT_FALSE(request.empty()) << "no binding request for " << s.media_address;
        binding_answer = binding_success(request, {198, 51, 100, 9}, 50000);
        ASSERT_EQ(hand_stun(s.h(), binding_answer, stun_server, s.media_address, now), KELVOR_STATUS_OK)
            << last_error();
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
        use_turn(a);
        FfiIceNatWait::SetUp();
    }

    // `side`'s stack allocates its media sockets' relays at the TURN server.
    void use_turn(Side& side) {
        side.config.c.turn_server = turn_server.data();
        side.config.c.turn_server_len = turn_server.size();
        side.config.c.turn_username = turn_username.data();
        side.config.c.turn_username_len = turn_username.size();
        side.config.c.turn_password = reinterpret_cast<const std::uint8_t*>(turn_password.data());
        side.config.c.turn_password_len = turn_password.size();
    }

    // The TURN server answers the allocation for `side`'s media socket (alice's unless named):
    // a challenge, then the grant of 192.0.2.50:50002 (or of [2001:db8::50]:50002 with
    // `ipv6`) to the credentialed request.
    void grant_relay(const Side* side = nullptr, bool ipv6 = false) {
        const Side& s = side != nullptr ? *side : a;
        auto allocation = [&] { return newest(turn_server, allocate_request, &s); };
        const std::string first = allocation();
        ASSERT_FALSE(first.empty()) << "no allocation asked for";
        ASSERT_EQ(hand_stun(s.h(), allocate_challenge(first), turn_server, s.media_address, now), KELVOR_STATUS_OK)
            << last_error();
        const std::string signed_request = allocation();
        ASSERT_FALSE(signed_request.empty()) << "the challenge was not answered";
        const std::string relayed =
            ipv6 ? xor_relayed_v6(signed_request, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x50}, 50002)
                 : xor_mapped(0x0016, {192, 0, 2, 50}, 50002);
        ASSERT_EQ(hand_stun(s.h(),
                            allocate_success_of(signed_request, turn_username, turn_password, relayed,
                                                {198, 51, 100, 9}, 50000),
                            turn_server, s.media_address, now),
                  KELVOR_STATUS_OK)
            << last_error();
    }

    // Whether, within ten 20 ms steps of both stacks, `side`'s stack asks the TURN server to
    // delete its media socket's relay.
    bool relay_deleted_soon(const Side& side) {
        for (int i = 0; i < 10; ++i) {
            now += 20;
            signal();
            if (deletes_relay(side)) return true;
        }
        return false;
    }

    // Whether `side`'s stack asked the TURN server to delete its media socket's relay
    // (a Refresh with a lifetime of 0), for the socket or as a call's farewell.
    bool deletes_relay(const Side& side) {
        bool deleted = false;
        for (const StunTaken& t : take_all_stun(side.h())) {
            deleted = deleted || (t.destination == turn_server && t.source == side.media_address && deletion(t.bytes));
        }
        return farewell_deletes_relay(side) || deleted;
    }

    // Whether `side`'s stack asks the TURN server to delete its media socket's relay from
    // that socket itself, where the server's answer comes back to, and no farewell of its
    // calls (which a host sends from the call's RTCP socket) carries a deletion.
    bool socket_deletes_relay(const Side& side) {
        bool from_socket = false;
        for (const StunTaken& t : take_all_stun(side.h())) {
            from_socket =
                from_socket || (t.destination == turn_server && t.source == side.media_address && deletion(t.bytes));
        }
        return from_socket && !farewell_deletes_relay(side);
    }

    // Whether the farewells `side`'s calls left ask the TURN server to delete a relay.
    bool farewell_deletes_relay(const Side& side) {
        bool deleted = false;
        for (int i = 0; i < 256; ++i) {
            Packet p;
            std::uint64_t call = 0;
            EXPECT_EQ(kelvor_stack_poll_farewell(side.h(), &call, &p.p), KELVOR_STATUS_OK) << last_error();
            if (p.p.len == 0) break;
            deleted = deleted || (p.destination() == turn_server &&
                                  deletion(std::string(reinterpret_cast<const char*>(p.data.data()), p.p.len)));
        }
        return deleted;
    }

    static bool deletion(const std::string& bytes) {
        return message_type(bytes) == 0x0004 &&
               bytes.find(std::string("\x00\x0d\x00\x04\x00\x00\x00\x00", 8)) != std::string::npos;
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

// Alice's call was made with an agent holding her relay. Hung up while bob's phone
// rings, the agent never runs: the relay's deletion leaves at once, from her media socket.
TEST_F(FfiIceNatRelayWait, ACallEndedBeforeItsMediaStartedDeletesItsAgentsRelayFromItsSocket) {
    answer_binding();
    grant_relay();
    ASSERT_TRUE(place());
    ASSERT_EQ(kelvor_call_ring(b.h(), b.call, nullptr, 0, now), KELVOR_STATUS_OK) << last_error();
    signal();
    now += 20;
    ASSERT_EQ(kelvor_call_hangup(a.h(), a.call, now), KELVOR_STATUS_OK) << last_error();
    signal();
    EXPECT_TRUE(socket_deletes_relay(a)) << "the relay of the call's agent was not deleted from its socket";
}

// Alice's agent held her relay from the call's placement, and her media ran on it. The
// call ends: the agent lets the relay go, and its deletion leaves at once from her media
// socket instead of the relay going back to the socket's pool.
TEST_F(FfiIceNatRelayWait, ARunningCallsAgentDeletesItsRelayFromItsSocket) {
    answer_binding();
    grant_relay();
    ASSERT_TRUE(connect());
    run(1000);
    bool checks_from_the_relay = false;
    for (const Path& p : paths_of(a.media)) {
        checks_from_the_relay =
            checks_from_the_relay || p.local_kind == static_cast<std::uint32_t>(KELVOR_CANDIDATE_KIND_RELAYED);
    }
    ASSERT_TRUE(checks_from_the_relay);
    ASSERT_EQ(kelvor_call_hangup(a.h(), a.call, now), KELVOR_STATUS_OK) << last_error();
    signal();
    EXPECT_TRUE(socket_deletes_relay(a)) << "the ended call's agent did not delete its relay from its socket";
}

// Bob answers before alice's relay is granted, so her media starts without it. The relay
// granted then joins her running agent, which still trickles: an INFO carries the
// relayed candidate, her agent checks from it and bob pairs with it.
TEST_F(FfiIceNatRelayWait, ARelayGrantedAfterTheAnswerJoinsTheRunningAgentAndIsTrickled) {
    ASSERT_TRUE(connect());
    run(200);
    now += 20;
    answer_binding();
    signal();
    const std::size_t before = infos.size();
    now += 20;
    grant_relay();
    signal();
    ASSERT_GT(infos.size(), before) << "the relay was not trickled to the running call";
    EXPECT_TRUE(relayed(infos.back())) << infos.back();
    EXPECT_TRUE(completes(infos.back())) << infos.back();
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

// Alice's calls run no ICE, and her media socket has a relay when she places one: the
// call does not use it and lets it go as soon as it is placed, its deletion leaving from
// the socket.
class FfiIceNatRelayWithoutIce : public FfiIceNatRelayWait {
protected:
    void SetUp() override {
        a.config.c.ice = KELVOR_ICE_OFF;
        FfiIceNatRelayWait::SetUp();
    }
};

TEST_F(FfiIceNatRelayWithoutIce, ACallPlacedWithoutIceDeletesTheRelayItWasLentFromItsSocket) {
    answer_binding();
    grant_relay();
    ASSERT_TRUE(place());
    EXPECT_FALSE(relayed(invite)) << invite;
    EXPECT_TRUE(socket_deletes_relay(a)) << "the relay the call does not use was not deleted from its socket";
}

// Bob's media socket has a relay too, and he rings with early media: his session, and
// with it his agent, starts as he rings, before his stack has seen whether the call kept
// the relay it lent.
class FfiIceNatRelayRing : public FfiIceNatRelayWait {
protected:
    void SetUp() override {
        b.config.c.nat = KELVOR_NAT_STUN;
        b.config.c.stun_server = stun_server.data();
        b.config.c.stun_server_len = stun_server.size();
        use_turn(b);
        FfiIceNatRelayWait::SetUp();
        ASSERT_EQ(map(b.h(), b.media_address, now), KELVOR_STATUS_OK) << last_error();
    }
};

TEST_F(FfiIceNatRelayRing, AnAnswerersEarlySessionKeepsTheRelayItsAgentTook) {
    answer_binding(&b);
    grant_relay(&b);
    ASSERT_TRUE(place());
    std::string early;
    sip_filter = [&](const Side& from, std::string& m) {
        if (&from == &b && m.starts_with("SIP/2.0 183")) early = m;
        return true;
    };
    kelvor_call_config_t c{};
    c.size = sizeof c;
    c.media_address = b.media_address.data();
    c.media_address_len = b.media_address.size();
    ASSERT_EQ(kelvor_call_ring_media(b.h(), b.call, &c, now), KELVOR_STATUS_OK) << last_error();
    signal();
    ASSERT_TRUE(relayed(early)) << early;
    EXPECT_FALSE(relay_deleted_soon(b)) << "the relay bob's ringing call holds was deleted under it";
}

// Bob runs no ICE. Alice's call was made with an agent holding her relay; once bob's
// answer shows the call goes without ICE, the media starts without the agent, which is
// released and deletes the relay.
class FfiIceNatRelayToPlainPhone : public FfiIceNatRelayWait {
protected:
    void SetUp() override {
        b.config.c.ice = KELVOR_ICE_OFF;
        FfiIceNatRelayWait::SetUp();
    }
};

TEST_F(FfiIceNatRelayToPlainPhone, TheUnusedAgentDeletesItsRelayWhenTheAnswerHasNoIce) {
    answer_binding();
    grant_relay();
    ASSERT_TRUE(connect());
    EXPECT_TRUE(socket_deletes_relay(a)) << "the unused agent did not delete the relay when the media started";
}

// ---- A relay over TCP ----

namespace stun = nat::stun;

stun::Bytes bytes_of(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// A TURN server reached over one TCP connection per client, with long-term credentials:
// Allocate after a 401 challenge, permissions, channels, Send and Data indications and
// Refresh. What it writes back waits in `written` until the test hands it to the stack.
class TcpTurn {
public:
    TcpTurn(SocketAddr relayed, SocketAddr client) : relayed_(relayed), client_(client) {}

    const SocketAddr& relayed() const { return relayed_; }
    std::size_t allocations = 0;
    std::size_t deletions = 0;
    // Refreshes that kept the allocation (not the ones that deleted it).
    std::size_t refreshes = 0;
    std::set<std::string> permitted;
    std::string written;
    // Where relayed datagrams go: the peer's address and the bytes.
    std::function<void(const SocketAddr&, std::span<const std::uint8_t>)> to_peer;

    // One message the client wrote on the connection.
    void from_client(std::span<const std::uint8_t> bytes) {
        if (bytes.size() >= 4 && bytes[0] >= 0x40 && bytes[0] <= 0x4F) {
            const std::uint16_t number = static_cast<std::uint16_t>((bytes[0] << 8) | bytes[1]);
            const std::size_t length = (std::size_t{bytes[2]} << 8) | bytes[3];
            auto peer = channels_.find(number);
            if (peer != channels_.end() && 4 + length <= bytes.size()) to_peer(peer->second, bytes.subspan(4, length));
            return;
        }
        auto m = stun::Message::parse(bytes);
        if (!m) return;
        const auto id = m->transaction_id();
        auto peer_of = [&]() -> std::optional<SocketAddr> {
            auto a = m->locate(stun::attr::XorPeerAddress);
            if (!a) return std::nullopt;
            return stun::address::decode_xor(a->value, id);
        };
        if (m->message_class() == stun::Class::Indication) {
            auto peer = peer_of();
            auto data = m->locate(stun::attr::Data);
            if (m->method() == stun::method::Send && peer && data && permitted.contains(peer->ip.to_string())) {
                to_peer(*peer, data->value);
            }
            return;
        }
        if (m->message_class() != stun::Class::Request) return;
        if (m->has_integrity() == stun::Integrity::None) {
            stun::MessageBuilder b(stun::Class::Error, m->method(), id);
            (void)b.add_error_code(401, "Unauthorized");
            (void)b.add(stun::attr::Realm, bytes_of("realm"));
            (void)b.add(stun::attr::Nonce, bytes_of("nonce-1"));
            (void)b.add_fingerprint();
            write(b.take());
            return;
        }
        stun::MessageBuilder b(stun::Class::Success, m->method(), id);
        const std::vector<std::uint8_t> ten_minutes = {0, 0, 0x02, 0x58};
        switch (m->method()) {
        case stun::method::Allocate:
            ++allocations;
            (void)b.add_xor_address(stun::attr::XorRelayedAddress, relayed_);
            (void)b.add_xor_address(stun::attr::XorMappedAddress, client_);
            (void)b.add(stun::attr::Lifetime, ten_minutes);
            break;
        case stun::method::CreatePermission:
            m->find_all(stun::attr::XorPeerAddress, [&](const stun::Attribute& a) {
                if (auto peer = stun::address::decode_xor(a.value, id)) permitted.insert(peer->ip.to_string());
            });
            break;
        case stun::method::ChannelBind: {
            auto peer = peer_of();
            auto n = m->locate(stun::attr::ChannelNumber);
            if (!peer || !n || n->value.size() < 2) return;
            channels_[static_cast<std::uint16_t>((n->value[0] << 8) | n->value[1])] = *peer;
            permitted.insert(peer->ip.to_string());
            break;
        }
        case stun::method::Refresh: {
            auto l = m->locate(stun::attr::Lifetime);
            const bool zero = l && l->value.size() == 4 && l->value[0] == 0 && l->value[1] == 0 && l->value[2] == 0 &&
                              l->value[3] == 0;
            if (zero) {
                // The allocation goes, and its permissions and channels with it.
                ++deletions;
                permitted.clear();
                channels_.clear();
            } else {
                ++refreshes;
            }
            (void)b.add(stun::attr::Lifetime, zero ? std::vector<std::uint8_t>{0, 0, 0, 0} : ten_minutes);
            break;
        }
        default: return;
        }
        (void)b.add_message_integrity(key_.bytes());
        (void)b.add_fingerprint();
        write(b.take());
    }

    // A datagram a peer sent to the relayed address.
    void from_peer(const SocketAddr& peer, std::span<const std::uint8_t> data) {
        if (!permitted.contains(peer.ip.to_string())) return;
        for (const auto& [number, bound] : channels_) {
            if (bound != peer) continue;
            std::vector<std::uint8_t> framed = {static_cast<std::uint8_t>(number >> 8),
                                                static_cast<std::uint8_t>(number & 0xFF),
                                                static_cast<std::uint8_t>(data.size() >> 8),
                                                static_cast<std::uint8_t>(data.size() & 0xFF)};
            framed.insert(framed.end(), data.begin(), data.end());
            while (framed.size() % 4 != 0) framed.push_back(0);
            write(std::move(framed));
            return;
        }
        stun::TransactionId id{};
        id.fill(0x5D);
        id[10] = static_cast<std::uint8_t>(++indications_ >> 8);
        id[11] = static_cast<std::uint8_t>(indications_);
        stun::MessageBuilder b(stun::Class::Indication, stun::method::Data, id);
        (void)b.add_xor_address(stun::attr::XorPeerAddress, peer);
        (void)b.add(stun::attr::Data, data);
        (void)b.add_fingerprint();
        write(b.take());
    }

private:
    void write(std::vector<std::uint8_t> bytes) { written.append(bytes.begin(), bytes.end()); }

    SocketAddr relayed_;
    SocketAddr client_;
    stun::Key key_ = stun::Key::derive(stun::Algorithm::Md5, bytes_of("carol"), bytes_of("realm"),
                                      stun::Password(bytes_of("turn-secret-Pw")));
    std::map<std::uint16_t, SocketAddr> channels_;
    std::uint16_t indications_ = 0;
};

SocketAddr socket_at(std::string_view text) {
    const auto colon = text.rfind(':');
    return SocketAddr{*IpAddr::parse(text.substr(0, colon)),
                      static_cast<std::uint16_t>(std::stoi(std::string(text.substr(colon + 1))))};
}

// Alice's media socket reaches the TURN server over TCP, and the network drops every
// datagram between the two media addresses: only the relay can carry the call. The test
// is the host that keeps alice's TURN connection, writing the server's bytes to the
// stack in pieces that cut its frames anywhere.
class FfiTurnStreamCall : public FfiIceCall {
protected:
    void SetUp() override {
        a.config.c.nat = KELVOR_NAT_STUN;
        a.config.c.stun_server = stun_at.data();
        a.config.c.stun_server_len = stun_at.size();
        a.config.c.turn_server = turn_at.data();
        a.config.c.turn_server_len = turn_at.size();
        a.config.c.turn_username = "carol";
        a.config.c.turn_username_len = 5;
        a.config.c.turn_password = reinterpret_cast<const std::uint8_t*>(turn_password.data());
        a.config.c.turn_password_len = turn_password.size();
        a.config.c.turn_transport = link_protocol;
        FfiIceCall::SetUp();
        turn.to_peer = [this](const SocketAddr& peer, std::span<const std::uint8_t> data) {
            // The relay sends from its relayed address; bob hears it if it is his.
            if (b.media == 0 || address_text(peer) != b.media_address) return;
            const std::string from = address_text(turn.relayed());
            EXPECT_EQ(kelvor_media_receive(b.media, data.data(), data.size(), from.data(), from.size(), now, nullptr),
                      KELVOR_STATUS_OK)
                << last_error();
        };
        network = [this](const Side& from, const Packet& p) {
            if (&from == &a && p.p.protocol != KELVOR_TRANSPORT_UDP) {
                EXPECT_EQ(p.p.protocol, link_protocol);
                EXPECT_EQ(p.destination(), turn_at);
                ++relayed_by_a;
                turn.from_client(p.bytes());
                return true;
            }
            if (&from == &b && p.destination() == address_text(turn.relayed())) {
                turn.from_peer(socket_at(b.media_address), p.bytes());
                return true;
            }
            return false;
        };
        drop = [](const Side&, const Side&, std::span<const std::uint8_t>) { return true; };
        each_step = [this] { host_turn(); };
    }

    static std::string address_text(const SocketAddr& s) { return s.ip.to_string() + ":" + std::to_string(s.port); }

    // One turn of alice's STUN poll and TURN connection.
    void host_turn() {
        for (int i = 0; i < 64; ++i) {
            std::vector<std::uint8_t> data(2048);
            std::array<char, KELVOR_ADDRESS_BYTES> to{}, from{};
            kelvor_transmit_t t{};
            t.size = sizeof t;
            t.data = data.data();
            t.capacity = data.size();
            t.destination = to.data();
            t.destination_capacity = to.size();
            t.source = from.data();
            t.source_capacity = from.size();
            ASSERT_EQ(kelvor_stack_poll_stun(a.h(), &t), KELVOR_STATUS_OK) << last_error();
            if (t.len == 0) break;
            const std::string destination(to.data(), t.destination_len);
            ASSERT_EQ(std::string(from.data(), t.source_len), a.media_address);
            if (t.protocol != KELVOR_TRANSPORT_UDP) {
                ASSERT_EQ(t.protocol, link_protocol);
                ASSERT_EQ(destination, turn_at);
                turn.from_client(std::span(data.data(), t.len));
                continue;
            }
            // A STUN Binding request to the STUN server: the socket is seen as it is.
            ASSERT_EQ(destination, stun_at);
            const std::string request(reinterpret_cast<const char*>(data.data()), t.len);
            const auto m = stun::Message::parse(std::span(data.data(), t.len));
            ASSERT_TRUE(m);
            stun::MessageBuilder answer(stun::Class::Success, stun::method::Binding, m->transaction_id());
            (void)answer.add_xor_address(stun::attr::XorMappedAddress, socket_at(a.media_address));
            const auto bytes = answer.take();
            ASSERT_EQ(kelvor_stack_receive_stun(a.h(), bytes.data(), bytes.size(), stun_at.data(), stun_at.size(),
                                                a.media_address.data(), a.media_address.size(), now),
                      KELVOR_STATUS_OK)
                << last_error();
        }
        // The server's bytes reach the stack 37 at a time: frames are cut anywhere.
        while (!turn.written.empty() && !broken) {
            const std::string piece = turn.written.substr(0, 37);
            turn.written.erase(0, piece.size());
            const auto status = kelvor_stack_turn_receive(a.h(), a.media_address.data(), a.media_address.size(),
                                                          reinterpret_cast<const std::uint8_t*>(piece.data()),
                                                          piece.size(), now);
            ASSERT_EQ(status, KELVOR_STATUS_OK) << last_error();
        }
    }

    // Alice's media socket is mapped, its TURN connection opened and its relay allocated
    // (the server's allocations so far then number `allocations`).
    void relay_ready(std::size_t allocations = 1) {
        ASSERT_EQ(kelvor_stack_nat_map(a.h(), a.media_address.data(), a.media_address.size(), now), KELVOR_STATUS_OK)
            << last_error();
        ASSERT_EQ(poll(a.h(), now), KELVOR_STATUS_OK);
        ASSERT_EQ(kelvor_stack_turn_connected(a.h(), a.media_address.data(), a.media_address.size(), now),
                  KELVOR_STATUS_OK)
            << last_error();
        for (int i = 0; i < 10; ++i) {
            host_turn();
            now += 20;
            ASSERT_EQ(poll(a.h(), now), KELVOR_STATUS_OK);
        }
        ASSERT_EQ(turn.allocations, allocations);
    }

    // The call runs over the relay until `lose` takes the connection away.
    void lose_relay_by(const std::function<void()>& lose) {
        relay_ready();
        ASSERT_TRUE(connect());
        run(2000);
        ASSERT_TRUE(selected_of(a.media));
        lose();
        broken = true;
        relayed_by_a = 0;
        run(1000);
        EXPECT_EQ(relayed_by_a, 0u);
        EXPECT_EQ(kelvor_stack_turn_receive(a.h(), a.media_address.data(), a.media_address.size(),
                                            reinterpret_cast<const std::uint8_t*>(garbage.data()), garbage.size(), now),
                  KELVOR_STATUS_INVALID_ARGUMENT);
    }

    // The same while bob's phone still rings, before alice's call has any media: once bob
    // answers, nothing of the call goes to a connection that is gone, and with no other
    // path no pair is selected.
    void lose_relay_while_ringing_by(const std::function<void()>& lose) {
        relay_ready();
        ASSERT_TRUE(place());
        ASSERT_EQ(kelvor_call_ring(b.h(), b.call, nullptr, 0, now), KELVOR_STATUS_OK) << last_error();
        now += 20;
        signal();
        host_turn();
        lose();
        broken = true;
        relayed_by_a = 0;
        ASSERT_TRUE(answer());
        run(2000);
        EXPECT_EQ(relayed_by_a, 0u);
        EXPECT_FALSE(selected_of(a.media));
    }

    // Alice's media selected the relayed pair, and bob hears her tone through it.
    void expect_alices_tone_over_the_relay() {
        const auto pa = selected_of(a.media);
        ASSERT_TRUE(pa);
        EXPECT_EQ(pa->local, "10.200.0.9:50000");
        ASSERT_GE(b.played.size(), 8000u);
        EXPECT_NEAR(frequency_of(std::span(b.played).last(8000), 8000), a.hz, 5.0);
    }

    std::optional<Path> selected_of(std::uint64_t media) {
        for (const Path& p : paths_of(media)) {
            if (p.outcome == KELVOR_PATH_OUTCOME_SELECTED) return p;
        }
        return std::nullopt;
    }

    std::string stun_at = "10.200.0.5:3478";
    std::string turn_at = "10.200.0.5:3478";
    std::string turn_password = "turn-secret-Pw";
    TcpTurn turn{socket_at("10.200.0.9:50000"), socket_at("10.200.0.1:40000")};
    std::uint32_t link_protocol = KELVOR_TRANSPORT_TCP;
    std::size_t relayed_by_a = 0;
    bool broken = false;
    const std::string garbage = "\x17\x03\x03\x00\x10";
};

// The same over TLS: the host keeps the TLS session, and what the stack and the call
// leave for the connection says TLS.
class FfiTlsTurnStreamCall : public FfiTurnStreamCall {
protected:
    void SetUp() override {
        link_protocol = KELVOR_TRANSPORT_TLS;
        FfiTurnStreamCall::SetUp();
    }
};

TEST_F(FfiTlsTurnStreamCall, TheRelayPairCarriesTheToneOverTheTlsConnection) {
    relay_ready();
    ASSERT_TRUE(connect());
    run(3000);
    const auto pa = selected_of(a.media);
    ASSERT_TRUE(pa);
    EXPECT_EQ(pa->local, "10.200.0.9:50000");
    EXPECT_GT(relayed_by_a, 100u);
    ASSERT_GE(a.played.size(), 8000u);
    EXPECT_NEAR(frequency_of(std::span(a.played).last(8000), 8000), b.hz, 5.0);
}

TEST_F(FfiTurnStreamCall, TheRelayPairIsSelectedAndTheToneCrossesTheConnectionBothWays) {
    relay_ready();
    std::string offer;
    sip_filter = [&](const Side& from, std::string& m) {
        if (&from == &a && m.starts_with("INVITE ")) offer = m;
        return true;
    };
    ASSERT_TRUE(connect());
    EXPECT_NE(offer.find("10.200.0.9 50000 typ relay"), std::string::npos) << offer;
    run(3000);
    const auto pa = selected_of(a.media);
    const auto pb = selected_of(b.media);
    ASSERT_TRUE(pa && pb);
    EXPECT_EQ(pa->local, "10.200.0.9:50000");
    EXPECT_EQ(pa->local_kind, static_cast<std::uint32_t>(KELVOR_CANDIDATE_KIND_RELAYED));
    EXPECT_EQ(pb->remote, "10.200.0.9:50000");
    EXPECT_GT(relayed_by_a, 100u);
    for (const Side* s : {&a, &b}) {
        const Side& other = s == &a ? b : a;
        ASSERT_GE(s->played.size(), 8000u) << s->media_address;
        EXPECT_NEAR(frequency_of(std::span(s->played).last(8000), 8000), other.hz, 5.0) << s->media_address;
    }
}

// Bob rings for eleven minutes, longer than the allocation's ten: alice's agent, made
// with the relay when her call was placed, refreshes it over the connection meanwhile and
// reads the server's answers from it, so the relay pair still carries the call once bob
// answers.
TEST_F(FfiTurnStreamCall, TheRelayOutlastsALongRingAndCarriesTheCallOnceAnswered) {
    relay_ready();
    ASSERT_TRUE(place());
    ASSERT_EQ(kelvor_call_ring(b.h(), b.call, nullptr, 0, now), KELVOR_STATUS_OK) << last_error();
    for (int second = 0; second < 660; ++second) {
        now += 1000;
        signal();
        host_turn();
    }
    EXPECT_GE(turn.refreshes, 1u);
    EXPECT_EQ(turn.deletions, 0u);
    ASSERT_TRUE(answer());
    run(3000);
    expect_alices_tone_over_the_relay();
    EXPECT_EQ(turn.allocations, 1u);
}

// The call ends and its relay comes back to a socket no call needs any longer (a call's
// description spends it): the relay is deallocated and its connection let go. The host
// maps the socket for the next call, which offers the relay allocated on the connection
// that opens anew and carries its tone over it.
TEST_F(FfiTurnStreamCall, TheSocketsNextCallHasTheRelayOfItsNewMapping) {
    relay_ready();
    ASSERT_TRUE(connect());
    run(2000);
    ASSERT_TRUE(selected_of(a.media));
    ASSERT_EQ(kelvor_call_hangup(a.h(), a.call, now), KELVOR_STATUS_OK) << last_error();
    // The connection closes once the relay is back: nothing more is read from it.
    broken = true;
    for (Side* s : {&a, &b}) {
        kelvor_media_release(s->media);
        s->media = 0;
        s->call = 0;
        s->played.clear();
    }
    for (int i = 0; i < 10; ++i) {
        now += 20;
        signal();
        host_turn();
    }
    for (Side* s : {&a, &b}) s->config.events.seen.clear();
    EXPECT_EQ(turn.deletions, 1u);
    turn.written.clear();
    broken = false;

    relay_ready(2);
    std::string offer;
    sip_filter = [&](const Side& from, std::string& m) {
        if (&from == &a && m.starts_with("INVITE ")) offer = m;
        return true;
    };
    ASSERT_TRUE(connect());
    EXPECT_NE(offer.find("10.200.0.9 50000 typ relay"), std::string::npos) << offer;
    run(3000);
    expect_alices_tone_over_the_relay();
    EXPECT_EQ(turn.allocations, 2u);
}

// Alice hangs up while bob's phone rings: her call's agent, which held the relay since
// she placed the call, never runs. It deletes the relay on the connection, and the
// socket, which no call needs any more, lets the connection go.
TEST_F(FfiTurnStreamCall, ACallEndedWhileRingingDeletesItsRelayAndTheConnectionIsLetGo) {
    relay_ready();
    ASSERT_TRUE(place());
    ASSERT_EQ(kelvor_call_ring(b.h(), b.call, nullptr, 0, now), KELVOR_STATUS_OK) << last_error();
    signal();
    a.config.events.seen.clear();
    now += 20;
    ASSERT_EQ(kelvor_call_hangup(a.h(), a.call, now), KELVOR_STATUS_OK) << last_error();
    // Once the connection is let go, nothing more is read from it.
    broken = true;
    for (int i = 0; i < 10; ++i) {
        now += 20;
        signal();
        host_turn();
    }
    EXPECT_EQ(turn.deletions, 1u);
    bool closed = false;
    for (const Seen& e : a.config.events.seen) {
        if (e.kind != KELVOR_EVENT_KIND_TURN_STREAM) continue;
        kelvor_turn_stream_event_t t;
        std::memcpy(&t, e.payload.bytes, sizeof t);
        closed = closed || t.state == KELVOR_TURN_STREAM_CLOSE;
    }
    EXPECT_TRUE(closed) << "the connection of a socket no call needs stays open";
}

// The socket is unmapped while a call holds its relay: the stack closes the connection,
// and the relay the ended call gives back is not kept for the socket; mapping the socket
// again allocates a fresh relay on the new connection.
TEST_F(FfiTurnStreamCall, ARelayComingBackToAnUnmappedSocketIsNotKept) {
    relay_ready();
    ASSERT_TRUE(connect());
    run(2000);
    ASSERT_TRUE(selected_of(a.media));
    ASSERT_EQ(kelvor_stack_nat_unmap(a.h(), a.media_address.data(), a.media_address.size(), now), KELVOR_STATUS_OK)
        << last_error();
    broken = true;
    ASSERT_EQ(kelvor_call_hangup(a.h(), a.call, now), KELVOR_STATUS_OK) << last_error();
    for (Side* s : {&a, &b}) {
        kelvor_media_release(s->media);
        s->media = 0;
    }
    for (int i = 0; i < 10; ++i) {
        now += 20;
        signal();
        host_turn();
    }

    turn.written.clear();
    broken = false;
    relay_ready(2);
}

// The connection a call reads breaks (bytes no TURN frame starts with: refused with the
// stream-broken status) or closes: either way the call's agent stops sending through the
// relay it lost, and the connection's bytes are no longer taken.
TEST_F(FfiTurnStreamCall, AFramingErrorOnTheConnectionLosesTheCallsRelay) {
    lose_relay_by([&] {
        EXPECT_EQ(kelvor_stack_turn_receive(a.h(), a.media_address.data(), a.media_address.size(),
                                            reinterpret_cast<const std::uint8_t*>(garbage.data()), garbage.size(), now),
                  KELVOR_STATUS_STREAM_BROKEN);
        EXPECT_NE(last_error().find("the connection from 10.200.0.1:40000 to the TURN server carried "),
                  std::string::npos)
            << last_error();
    });
}

TEST_F(FfiTurnStreamCall, AClosedConnectionLosesTheCallsRelay) {
    lose_relay_by([&] {
        EXPECT_EQ(kelvor_stack_turn_closed(a.h(), a.media_address.data(), a.media_address.size(), now),
                  KELVOR_STATUS_OK)
            << last_error();
    });
}

TEST_F(FfiTurnStreamCall, AClosedConnectionWhileTheCallRingsLosesItsRelay) {
    lose_relay_while_ringing_by([&] {
        EXPECT_EQ(kelvor_stack_turn_closed(a.h(), a.media_address.data(), a.media_address.size(), now),
                  KELVOR_STATUS_OK)
            << last_error();
    });
}

TEST_F(FfiTurnStreamCall, AFramingErrorWhileTheCallRingsLosesItsRelay) {
    lose_relay_while_ringing_by([&] {
        EXPECT_EQ(kelvor_stack_turn_receive(a.h(), a.media_address.data(), a.media_address.size(),
                                            reinterpret_cast<const std::uint8_t*>(garbage.data()), garbage.size(), now),
                  KELVOR_STATUS_STREAM_BROKEN);
    });
}

// ---- Checks that come before the answer ----

std::string sdp_value(const std::string& message, const std::string& attribute) {
    const auto at = message.find("a=" + attribute + ":");
    if (at == std::string::npos) return "";
    const auto from = at + attribute.size() + 3;
    return message.substr(from, message.find_first_of("\r\n", from) - from);
}

// A check from bob's end to alice's: USERNAME "alice:bob", signed with `pwd`.
std::vector<std::uint8_t> check_to(const std::string& username, const std::string& pwd, std::uint8_t id) {
    stun::TransactionId t{};
    t.fill(0x33);
    t[11] = id;
    stun::MessageBuilder b(stun::Class::Request, stun::method::Binding, t);
    (void)b.add(stun::attr::Username, bytes_of(username));
    (void)b.add(stun::attr::Priority, std::vector<std::uint8_t>{0x6E, 0x00, 0x01, 0xFF});
    (void)b.add(stun::attr::IceControlled, std::vector<std::uint8_t>(8, 7));
    (void)b.add_message_integrity(bytes_of(pwd));
    (void)b.add_fingerprint();
    return b.take();
}

// Bob's checks reach alice's media socket before his answer does: the host, which has no
// media handle for them yet, hands them to her stack. Her call keeps the sixteen newest
// (a check sent again once), refuses what is not signed for it, and answers what it
// kept, once, when the answer starts her session.
TEST_F(FfiIceCall, ChecksBeforeTheAnswerAreKeptBoundedAndAnsweredWhenTheSessionStarts) {
    std::string offer, answer;
    sip_filter = [&](const Side& from, std::string& m) {
        if (&from == &a && m.starts_with("INVITE ")) offer = m;
        if (&from == &b && m.starts_with("SIP/2.0 200") && answer.empty()) {
            answer = m;
            return false;
        }
        return true;
    };
    ASSERT_TRUE(place());
    ASSERT_EQ(kelvor_call_answer_media(b.h(), b.call, b.media_address.data(), b.media_address.size(), now),
              KELVOR_STATUS_OK)
        << last_error();
    signal();
    ASSERT_FALSE(answer.empty());
    ASSERT_EQ(kelvor_call_media(a.h(), a.call, &a.media), KELVOR_STATUS_WRONG_STATE);

    const std::string username = sdp_value(offer, "ice-ufrag") + ":" + sdp_value(answer, "ice-ufrag");
    const std::string pwd = sdp_value(offer, "ice-pwd");
    ASSERT_EQ(pwd.size(), 24u) << offer;
    for (std::uint8_t id = 1; id <= 20; ++id) {
        ASSERT_EQ(hand_to_alice(check_to(username, pwd, id)), KELVOR_STATUS_OK) << last_error();
        now += 10;
    }
    EXPECT_EQ(hand_to_alice(check_to(username, pwd, 20)), KELVOR_STATUS_OK);
    struct Refused {
        const char* label;
        std::string username;
        std::string pwd;
    };
    for (const Refused& r : {Refused{"another password", username, "ABCDEFGHIJKLMNOPQRSTUVWX"},
                             Refused{"another user fragment", "zzzzzzzz:" + sdp_value(answer, "ice-ufrag"), pwd}}) {
        EXPECT_EQ(hand_to_alice(check_to(r.username, r.pwd, 99)), KELVOR_STATUS_WRONG_STATE) << r.label;
    }

    // The answer arrives: the session starts and answers each kept check once.
    ASSERT_EQ(hand_in(a.h(), answer, b.sip, now), KELVOR_STATUS_OK) << last_error();
    signal();
    ASSERT_EQ(kelvor_call_media(a.h(), a.call, &a.media), KELVOR_STATUS_OK) << last_error();
    std::vector<int> answered;
    for (int i = 0; i < 64; ++i) {
        Packet p;
        ASSERT_EQ(kelvor_media_poll_transmit(a.media, now, &p.p), KELVOR_STATUS_OK) << last_error();
        if (p.p.len == 0) break;
        const auto m = stun::Message::parse(p.bytes());
        if (!m || m->message_class() != stun::Class::Success || m->method() != stun::method::Binding) continue;
        EXPECT_EQ(p.destination(), b.media_address);
        answered.push_back(m->transaction_id()[11]);
    }
    std::vector<int> newest;
    for (int id = 5; id <= 20; ++id) newest.push_back(id);
    EXPECT_EQ(answered, newest);
}

// Alice's relay was ready when she placed the call, so her full agent is made with it at
// once: bob's checks that come before his answer are answered at once, from alice's media
// socket, instead of waiting for her session. Her call ends unanswered and the agent,
// which never runs, deletes the relay.
TEST_F(FfiIceNatRelayWait, AnAgentHoldingTheRelayAnswersChecksBeforeTheAnswerAndDeletesTheRelayAtTheEnd) {
    answer_binding();
    grant_relay();
    ASSERT_TRUE(place());
    ASSERT_TRUE(relayed(invite)) << invite;
    for (const StunTaken& t : take_all_stun(a.h())) stun_out.push_back(t);
    stun_out.clear();

    const std::string username = sdp_value(invite, "ice-ufrag") + ":bobfrag1";
    const std::string pwd = sdp_value(invite, "ice-pwd");
    for (std::uint8_t id = 1; id <= 2; ++id) {
        const auto check = check_to(username, pwd, id);
        ASSERT_EQ(hand_to_alice(check), KELVOR_STATUS_OK)
            << last_error();
    }
    std::vector<int> answered;
    for (const StunTaken& t : take_all_stun(a.h())) {
        if (t.source != a.media_address || t.destination != b.media_address) continue;
        const auto m = stun::Message::parse(
            std::span(reinterpret_cast<const std::uint8_t*>(t.bytes.data()), t.bytes.size()));
        if (!m || m->message_class() != stun::Class::Success || m->method() != stun::method::Binding) continue;
        EXPECT_EQ(t.protocol, static_cast<std::uint32_t>(KELVOR_TRANSPORT_UDP));
        answered.push_back(m->transaction_id()[11]);
    }
    EXPECT_EQ(answered, (std::vector<int>{1, 2}));

    // A flood of checks before anyone polls costs no more than the agent's bounded queue.
    for (int i = 0; i < 1000; ++i) {
        const auto check = check_to(username, pwd, static_cast<std::uint8_t>(3 + i % 250));
        ASSERT_EQ(hand_to_alice(check), KELVOR_STATUS_OK)
            << last_error();
    }
    std::size_t answers = 0;
    for (const StunTaken& t : take_all_stun(a.h())) answers += t.destination == b.media_address ? 1 : 0;
    EXPECT_GT(answers, 0u);
    EXPECT_LE(answers, 256u);

    ASSERT_EQ(kelvor_call_hangup(a.h(), a.call, now), KELVOR_STATUS_OK) << last_error();
    EXPECT_TRUE(relay_deleted_soon(a)) << "no Refresh with a lifetime of 0 for the relay";
}

// The relay is granted only after alice placed her call, which waits on her socket: handed
// to the call with the trickled relayed candidate, it gets her agent made there and then,
// and bob's next check is answered before any answer of his.
TEST_F(FfiIceNatRelayWait, ARelayTrickledToAWaitingCallGivesItAnAgentThatAnswersChecks) {
    ASSERT_TRUE(place());
    ASSERT_FALSE(relayed(invite)) << invite;
    // Bob rings: the early dialog carries alice's trickled candidates.
    ASSERT_EQ(kelvor_call_ring(b.h(), b.call, nullptr, 0, now), KELVOR_STATUS_OK) << last_error();
    signal();
    now += 20;
    answer_binding();
    signal();
    now += 20;
    grant_relay();
    signal();
    ASSERT_FALSE(infos.empty());
    ASSERT_TRUE(relayed(infos.back())) << infos.back();
    for (const StunTaken& t : take_all_stun(a.h())) stun_out.push_back(t);

    const auto check = check_to(sdp_value(invite, "ice-ufrag") + ":bobfrag1", sdp_value(invite, "ice-pwd"), 7);
    ASSERT_EQ(hand_to_alice(check), KELVOR_STATUS_OK)
        << last_error();
    bool answered = false;
    for (const StunTaken& t : take_all_stun(a.h())) {
        answered = answered || (t.source == a.media_address && t.destination == b.media_address &&
                                message_type(t.bytes) == 0x0101);
    }
    EXPECT_TRUE(answered);
}

// The same with a relay the agent cannot take: the server granted it an IPv6 address for
// alice's IPv4 socket. Her call gets its agent all the same, without the relay, and it
// answers bob's next check before any answer of his.
TEST_F(FfiIceNatRelayWait, ARelayTheWaitingCallsAgentRefusesStillLeavesItAnAgentThatAnswersChecks) {
    ASSERT_TRUE(place());
    ASSERT_EQ(kelvor_call_ring(b.h(), b.call, nullptr, 0, now), KELVOR_STATUS_OK) << last_error();
    signal();
    now += 20;
    answer_binding();
    signal();
    const std::size_t before = infos.size();
    now += 20;
    grant_relay(nullptr, true);
    signal();
    for (std::size_t i = before; i < infos.size(); ++i) {
        EXPECT_EQ(infos[i].find("typ relay"), std::string::npos) << "a refused relay was offered:\n" << infos[i];
    }
    for (const StunTaken& t : take_all_stun(a.h())) stun_out.push_back(t);

    const auto check = check_to(sdp_value(invite, "ice-ufrag") + ":bobfrag1", sdp_value(invite, "ice-pwd"), 7);
    ASSERT_EQ(kelvor_stack_receive_stun(a.h(), check.data(), check.size(), b.media_address.data(),
                                        b.media_address.size(), a.media_address.data(), a.media_address.size(), now),
              KELVOR_STATUS_OK)
        << last_error();
    bool answered = false;
    for (const StunTaken& t : take_all_stun(a.h())) {
        answered = answered || (t.source == a.media_address && t.destination == b.media_address &&
                                message_type(t.bytes) == 0x0101);
    }
    EXPECT_TRUE(answered) << "bob's check waits for a session instead of being answered";
}

}  // namespace
}  // namespace kelvor::ffi::test
