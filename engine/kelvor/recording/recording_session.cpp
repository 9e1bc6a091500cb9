/*
 * Prepares what a recording session tells the server and reads back what the server accepted.
 * parties_of fixes the two-participant, two-stream layout once, and metadata derives a view of it
 * for the current hold state without changing it. protection matches the answer's crypto lines
 * with the keys this end offered and returns the sending state that Tap::protect takes.
 */
#include "kelvor/recording/recording_session.hpp"

#include <algorithm>

#include "kelvor-core/auth/key_source.hpp"

namespace kelvor::siprec {

// Works on a copy and edits only the send and receive lists of the associations. With held_here
// set, the identifier of stream "2" leaves the lists of both participants; with both flags set,
// neither stream is left in them.
ua::siprec::RecordingMetadata Parties::metadata(bool held_here, bool held_there) const {
    auto m = call.metadata();
    // Stream "2" carries the far end's audio, which stops while this end holds the
    // call; stream "1" stops while the far end holds it.
    std::vector<std::string> silent;
    for (const auto& party : call.parties) {
        for (const auto& st : party.streams) {
            if ((held_here && st.label == "2") || (held_there && st.label == "1")) silent.push_back(st.stream_id);
        }
    }
    auto drop = [&](std::vector<std::string>& ids) {
        std::erase_if(ids, [&](const std::string& id) { return std::ranges::find(silent, id) != silent.end(); });
    };
    for (auto& assoc : m.participant_stream_assocs) {
        drop(assoc.send);
        drop(assoc.recv);
    }
    return m;
}

std::string draw_id(KeySource& keys) {
    const auto block = keys.block();
    return ua::siprec::metadata_id(std::span<const std::uint8_t, 16>(block.data(), 16));
}

Parties parties_of(const std::string& this_end_address, const std::optional<std::string>& this_end_name,
                   const std::string& far_end_address, const std::optional<std::string>& far_end_name,
                   KeySource& keys) {
    Parties p;
    // All draws come before the parties are built. Drawing inside the two push_back calls would
    // interleave participants and streams and change which draw serves which role.
    p.call.session_id = draw_id(keys);
    std::string here = draw_id(keys);
    std::string there = draw_id(keys);
    std::string one = draw_id(keys);
    std::string two = draw_id(keys);
    p.call.parties.push_back(ua::siprec::RecordedParty{std::move(here), this_end_address, this_end_name,
                                                       {ua::siprec::RecordedStream{std::move(one), "1"}}});
    p.call.parties.push_back(ua::siprec::RecordedParty{std::move(there), far_end_address, far_end_name,
                                                       {ua::siprec::RecordedStream{std::move(two), "2"}}});
    return p;
}

std::optional<Protection> protection(const sdp::SessionDescription& answer,
                                     const std::vector<std::vector<keying::SuiteKey>>& keys, std::size_t stream) {
    // An empty `keys` ends here too, so a recording in clear yields no protection.
    if (stream >= answer.media.size() || stream >= keys.size()) return std::nullopt;
    const auto& m = answer.media[stream];
    // In SDP, port 0 marks a refused section.
    if (m.port == 0 || !keying::is_secure(m.protocol)) return std::nullopt;
    const auto& offered = keys[stream];
    for (const auto& a : m.attributes) {
        if (a.name != "crypto" || !a.value) continue;
        auto line = sdp::plan::Crypto::parse(std::string_view(a.value->data(), a.value->size()));
        if (!line) continue;
        // Tags count from 1 and offered keys from 0. With three keys offered, tag 3 picks
        // offered[2], while tags 0 and 4 are passed over before they can index out of range.
        if (line->tag < 1 || line->tag > offered.size()) continue;
        auto policy = line->policy();
        const auto& [suite, key] = offered[line->tag - 1];
        if (!policy || policy->suite != suite) continue;
        if (!keying::peer_line_holds(m.attributes, line->tag)) continue;
        // The context is made from this end's own key, not the one in the server's line, because
        // the copies travel from here to the server.
        auto ctx = keying::context(sdp::plan::CryptoPolicy(line->tag, suite, key));
        if (!ctx) continue;
        Protection p;
        p.tag = line->tag;
        p.params.suite = srtp_suite(ctx->suite);
        p.params.lifetime = ctx->lifetime;
        const auto bytes = ctx->master.bytes();
        // The master holds the key first and the salt after it: 30 octets for AES-128 in counter
        // mode split into 16 and 14. The minimum keeps the split inside the bytes present.
        const std::size_t split = std::min(ctx->suite.key_length(), bytes.size());
        p.master = srtp::Master(bytes.first(split), bytes.subspan(split));
        return p;
    }
    return std::nullopt;
}

}  // namespace kelvor::siprec
