// Event records as an engine of any version might fill them: whatever the kind, the numbers
// and the lengths, decoding reads only what the record and its texts hold, never throws, and
// gives an event with at most its kind's one payload and texts that are UTF-8.
//
// Input: a kind selector, a flags byte, then the record's bytes; what follows the record is
// the memory its texts point into. Every text pointer of the kind's payload is aimed into
// that memory with a length that stays inside it (or left null), so the harness hands the
// decoder only records a live engine could hand it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "binding/events/event_decoder.hpp"
#include "binding/events/event_records.hpp"
#include "binding/c/utf8_text.hpp"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

struct Slot {
    std::size_t pointer;
    std::size_t length;
};

#define SLOT(Record, member) Slot{offsetof(Record, member), offsetof(Record, member##_len)}

std::vector<Slot> slots_of(std::uint32_t kind) {
    namespace R = KelvorRecords;
    if (kelvor_is_call_kind(kind)) {
        using C = kelvor_call_event_t;
        return {SLOT(C, local_sdp),        SLOT(C, remote_sdp),    SLOT(C, from_uri),      SLOT(C, from_display),
                SLOT(C, to_uri),           SLOT(C, call_id),       SLOT(C, cause_text),    SLOT(C, asserted_uri),
                SLOT(C, asserted_display), SLOT(C, diverted_from), SLOT(C, diversion_reason), SLOT(C, alert_info)};
    }
    if (kelvor_is_media_kind(kind)) return {SLOT(kelvor_media_event_t, reason)};
    switch (kind) {
    case 10: case 11: case 12: return {SLOT(kelvor_transfer_event_t, target)};
    case 18: {
        using W = kelvor_transport_wanted_event_t;
        return {SLOT(W, destination), SLOT(W, server_name), SLOT(W, tls_pin_sha256), SLOT(W, tls_client_tag)};
    }
    case 29: return {SLOT(kelvor_resolve_event_t, host)};
    case 34: case 35: case 36:
        return {SLOT(kelvor_message_event_t, content_type), SLOT(kelvor_message_event_t, body),
                SLOT(kelvor_message_event_t, message_account)};
    case 39: return {SLOT(R::nat_event, local), SLOT(R::nat_event, mapped), SLOT(R::nat_event, previous)};
    case 40:
        return {SLOT(R::nat_relay_event, local), SLOT(R::nat_relay_event, relayed), SLOT(R::nat_relay_event, mapped),
                SLOT(R::nat_relay_event, reason)};
    case 41: return {SLOT(R::referral_event, target), SLOT(R::referral_event, referred_by)};
    case 42: return {SLOT(R::turn_stream_event, local), SLOT(R::turn_stream_event, server)};
    case 46: return {SLOT(R::stun_server_event, server), SLOT(R::stun_server_event, previous)};
    case 47:
        return {SLOT(R::verification_event, certificate_url), SLOT(R::verification_event, orig),
                SLOT(R::verification_event, origid), SLOT(R::verification_event, detail)};
    case 51: return {SLOT(R::text_event, text)};
    case 52: return {SLOT(R::presence_event, entity), SLOT(R::presence_event, note)};
    case 53: return {SLOT(kelvor_transport_failed_event_t, detail)};
    case 55: case 56: case 57: return {SLOT(R::locate_event, name), SLOT(R::locate_event, targets)};
    case 58: return {SLOT(R::challenge_event, server), SLOT(R::challenge_event, realms)};
    case 59:
        return {SLOT(R::token_event, server), SLOT(R::token_event, realm), SLOT(R::token_event, scope),
                SLOT(R::token_event, authz_server), SLOT(R::token_event, error_code)};
    case 60: return {SLOT(R::network_test_event, local), SLOT(R::network_test_event, mapped)};
    default: return {};
    }
}

#undef SLOT

// Aims the (pointer, length) pair at `at` inside `memory` into it, or leaves it null.
void aim(std::uint8_t* at, std::vector<std::uint8_t>& memory) {
    std::uint64_t where = 0;
    std::uint64_t length = 0;
    std::memcpy(&where, at, sizeof where);
    std::memcpy(&length, at + sizeof(void*), sizeof length);
    const void* pointer = nullptr;
    if ((where & 1) == 0 && !memory.empty()) {
        const std::size_t offset = static_cast<std::size_t>(where % memory.size());
        length %= memory.size() - offset + 1;
        pointer = memory.data() + offset;
    }
    std::memcpy(at, &pointer, sizeof pointer);
    std::memcpy(at + sizeof(void*), &length, sizeof length);
}

bool utf8(const std::string& s) { return kelvor_repaired_utf8(s.data(), s.size()) == s; }
bool utf8(const std::optional<std::string>& s) { return !s || (!s->empty() && utf8(*s)); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::uint8_t selector = data[0];
    const std::uint8_t flags = data[1];
    data += 2;
    size -= 2;
    kelvor_event_t record;
    std::memset(&record, 0, sizeof record);
    const std::size_t taken = std::min(size, sizeof record);
    std::memcpy(&record, data, taken);
    // Texts point into their own allocation, so a read past a length is a memory error.
    std::vector<std::uint8_t> memory(data + taken, data + size);

    record.kind = (flags & 0x40) ? record.kind : selector % 64u;
    if ((flags & 0x01) == 0) record.size = sizeof record;  // else whatever size the bytes claim
    auto* base = reinterpret_cast<std::uint8_t*>(&record);
    aim(base + offsetof(kelvor_event_t, message), memory);
    auto* payload = base + offsetof(kelvor_event_t, payload);
    for (const Slot& slot : slots_of(record.kind)) aim(payload + slot.pointer, memory);
    std::vector<std::uint8_t> statistics;
    if (kelvor_is_media_kind(record.kind)) {
        record.payload.media.statistics = nullptr;
        if (flags & 0x02) {
            // An engine's statistics record of 328 bytes whose size member may claim anything.
            statistics.assign(328, 0);
            std::copy_n(memory.begin(), std::min<std::size_t>(memory.size(), statistics.size()), statistics.begin());
            record.payload.media.statistics = reinterpret_cast<const kelvor_stream_stats_t*>(statistics.data());
        }
    }

    const KelvorEvent e = KelvorEventDecoder::decode(&record);
    // A record is read in whole pointers' worth of bytes.
    const std::size_t read = std::min<std::size_t>(record.size, sizeof record) / alignof(void*) * alignof(void*);
    check(e.kindRaw == (read >= offsetof(kelvor_event_t, kind) + sizeof record.kind ? record.kind : 0));
    check(e.payloadCount() <= 1);
    check(e.kind.has_value() || e.payloadCount() == 0);
    check(!e.kind || e.kind == KelvorEventKind::started || e.payloadCount() == 1);
    check(!e.message || !e.message->empty());
    if (e.callData) {
        const CallEventData& c = *e.callData;
        check(utf8(c.fromUri) && utf8(c.fromDisplay) && utf8(c.toUri) && utf8(c.callId) && utf8(c.assertedUri) &&
              utf8(c.assertedDisplay) && utf8(c.divertedFrom) && utf8(c.diversionReason) && utf8(c.alertInfo));
        check(!c.endCause || c.endCause->sip || c.endCause->q850 || c.endCause->text);
        check(!c.localSdp || !c.localSdp->empty());
    }
    if (e.mediaData) {
        const MediaEventData& m = *e.mediaData;
        check(utf8(m.reason));
        check(!m.digit || (*m.digit != 0 && *m.digit < 0x110000 && (*m.digit < 0xD800 || *m.digit > 0xDFFF)));
        // A record too short to hold the statistics pointer is read without it.
        const std::size_t reach = offsetof(kelvor_event_t, payload) + offsetof(kelvor_media_event_t, statistics) +
                                  sizeof(void*);
        if (read >= reach) check(m.statistics.has_value() == !statistics.empty());
        if (statistics.empty()) check(!m.statistics);
    }
    if (e.challengeData) {
        for (const std::string& realm : e.challengeData->realms) {
            check(!realm.empty() && realm.find('\n') == std::string::npos && utf8(realm));
        }
        check(utf8(e.challengeData->server));
    }
    if (e.natData) check(utf8(e.natData->local) && utf8(e.natData->mapped) && utf8(e.natData->previous));
    if (e.textData) check(utf8(e.textData->text));
    if (e.tokenData) check(utf8(e.tokenData->realm) && utf8(e.tokenData->errorCode) && utf8(e.tokenData->scope));
    if (e.progressData) check(e.progressData->sitHz.size() == 3 && e.progressData->sitMs.size() == 3);
    return 0;
}
