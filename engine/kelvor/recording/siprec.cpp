/*
 * Chooses the suites and keys a recording offers and writes its session description.
 * draw_recording_keys passes the catalogue's suites through as_strong and draws a key for each one
 * kept; offer turns the per-stream lists into crypto lines. The order of each list must be kept
 * until the answer arrives, because protection finds a key by using the accepted tag as a position
 * in it.
 */
#include "kelvor/recording/siprec.hpp"

#include <algorithm>

#include "kelvor-core/auth/key_source.hpp"

namespace kelvor::siprec {
namespace {

using sdp::plan::CryptoSuite;

// Whether `candidate` protects at least as well as `running`: its tag is no shorter
// and its key no weaker.
bool as_strong(CryptoSuite running, CryptoSuite candidate) {
    using C = CryptoSuite;
    auto is = [&](std::initializer_list<C::Value> set) {
        return std::find(set.begin(), set.end(), candidate.value) != set.end();
    };
    // Tag and key are weighed separately, so strength is not a single ranking. Against a running
    // AES-256 suite with a 32-bit tag, AES-128 with an 80-bit tag fails on its key although its
    // tag is longer.
    switch (running.value) {
        case C::AesCm128HmacSha1_80:
        case C::F8_128HmacSha1_80:
            return is({C::AesCm128HmacSha1_80, C::F8_128HmacSha1_80, C::Aes256CmHmacSha1_80, C::AeadAes128Gcm,
                       C::AeadAes256Gcm});
        // A 128-bit key with a 32-bit tag is the least of the listed suites, so every candidate
        // passes.
        case C::AesCm128HmacSha1_32: return true;
        // GCM's tag here is 128 bits, so AES-256 with an 80-bit HMAC tag does not qualify despite
        // the longer key.
        case C::AeadAes128Gcm: return is({C::AeadAes128Gcm, C::AeadAes256Gcm});
        case C::Aes256CmHmacSha1_80: return is({C::Aes256CmHmacSha1_80, C::AeadAes256Gcm});
        case C::Aes256CmHmacSha1_32: return is({C::Aes256CmHmacSha1_80, C::Aes256CmHmacSha1_32, C::AeadAes256Gcm});
        case C::AeadAes256Gcm: return is({C::AeadAes256Gcm});
    }
    return false;
}

}  // namespace

std::vector<keying::SuiteKey> draw_recording_keys(const codec::CodecCatalog& catalogue,
                                                  std::optional<CryptoSuite> running, KeySource& keys) {
    if (!running) return keying::draw_offer_keys(catalogue, keys);
    std::vector<CryptoSuite> kept;
    for (CryptoSuite s : catalogue.srtp_suites_in_force()) {
        if (as_strong(*running, s)) kept.push_back(s);
    }
    // Reached when no suite in force is strong enough, for example a call on AES-256 GCM while the
    // catalogue lists only AES-128 suites. The list is therefore never empty for an encrypted
    // call.
    if (kept.empty()) kept.push_back(*running);
    std::vector<keying::SuiteKey> out;
    out.reserve(kept.size());
    for (CryptoSuite s : kept) out.emplace_back(s, keying::draw_key_for(s, keys));
    return out;
}

sdp::SessionDescription offer(const RecordedCodec& codec, const SocketAddr& this_end,
                              const std::optional<SocketAddr>& far_end, std::uint64_t session_id,
                              const std::vector<std::vector<keying::SuiteKey>>& keys) {
    sdp::SessionDescription d(sdp::Origin(session_id, 1, this_end.ip), sdp::Connection(this_end.ip));
    const bool keyed = !keys.empty();
    const std::optional<SocketAddr> sockets[] = {this_end, far_end};
    for (std::size_t stream = 0; stream < 2 && sockets[stream]; ++stream) {
        const SocketAddr& at = *sockets[stream];
        const std::string pt = std::to_string(codec.payload_type);
        sdp::MediaDescription m("audio", at.port, keyed ? "RTP/SAVP" : "RTP/AVP", {pt});
        // A connection line in a section overrides the session's, so it is needed only when the
        // far end's copies leave from another address.
        if (!(at.ip == this_end.ip)) m.connection = sdp::Connection(at.ip);
        // Payload type 96, encoding "opus", rate 48000 and channels "2" give "96 opus/48000/2";
        // without channels the last part is left out.
        std::string map = pt + " " + codec.encoding + "/" + std::to_string(codec.clock_rate);
        if (codec.channels) map += "/" + *codec.channels;
        m.attributes.push_back(sdp::Attribute::with_value("rtpmap", map));
        if (codec.fmtp) m.attributes.push_back(sdp::Attribute::with_value("fmtp", pt + " " + *codec.fmtp));
        m.attributes.push_back(sdp::Attribute::flag("sendonly"));
        // These labels must stay equal to those parties_of gives its streams, since the metadata
        // and the description are tied together by them.
        m.attributes.push_back(sdp::Attribute::with_value("label", stream == 0 ? "1" : "2"));
        if (keyed && stream < keys.size()) {
            for (const auto& line : keying::offer_lines(keys[stream])) m.attributes.push_back(line.attribute());
        }
        d.media.push_back(std::move(m));
    }
    return d;
}

}  // namespace kelvor::siprec
