// Trickle-ICE fragment bodies (application/trickle-ice-sdpfrag): the candidates
// found after the offer or answer, with their credentials and end-of-candidates
// marks, in sections keyed by media identifier. Read from a peer under fixed
// bounds, and written for one stream of this end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelvor-core/sdp/description.hpp"
#include "kelvor-nat/ice/candidate.hpp"

namespace kelvor::nat::ice {

// Why a fragment body was refused. A refused body is dropped whole.
enum class FragError : std::uint8_t {
    Oversized,  // more than kMaxFragBytes
    NotText,    // not UTF-8
    BadLine,    // a line of no known form
    Overfull,   // a section or a candidate beyond the bounds
};

// One "m=" section of a fragment.
struct FragSection {
    std::vector<Candidate> candidates;
    std::optional<std::string> mid;
    std::optional<std::string> ufrag;
    std::optional<::kelvor::sdp::AttributeText> pwd;
    bool end_of_candidates = false;
    bool rtcp_mux = false;

    friend bool operator==(const FragSection&, const FragSection&) = default;
};

// The user fragment and password that apply to one section.
struct FragCredentials {
    std::string_view ufrag;
    std::string_view pwd;
};

struct SdpFrag {
    static constexpr std::size_t kMaxFragBytes = 49'152;
    static constexpr std::size_t kMaxSections = 16;
    static constexpr std::size_t kMaxCandidates = 64;  // per section

    std::vector<FragSection> sections;
    // The lines before the first "m=".
    std::optional<std::string> ufrag;
    std::optional<::kelvor::sdp::AttributeText> pwd;
    bool end_of_candidates = false;

    static std::expected<SdpFrag, FragError> parse(std::span<const std::uint8_t> body);
    static std::expected<SdpFrag, FragError> parse(std::string_view body);

    // CR LF lines: the fragment-level lines, then each section after its
    // "m=audio 9 RTP/AVP 0" line.
    std::string write() const;

    // One section: these credentials, media identifier and candidates, rtcp-mux.
    static SdpFrag for_stream(std::string_view ufrag, std::string_view pwd, std::optional<std::string_view> mid,
                              std::span<const Candidate> candidates, bool end_of_candidates);
    // The same with the agent's credentials (anything with `ufrag()` and `pwd()`).
    template <class Credentials>
    static SdpFrag for_stream(const Credentials& local, std::optional<std::string_view> mid,
                              std::span<const Candidate> candidates, bool end_of_candidates) {
        return for_stream(local.ufrag(), local.pwd(), mid, candidates, end_of_candidates);
    }

    // The section with this media identifier; a lone section also answers a question
    // it does not contradict (it has no identifier, or none was asked for).
    const FragSection* section(std::optional<std::string_view> mid) const;
    // The section's credentials, each falling back to the fragment's; none unless
    // both are found.
    std::optional<FragCredentials> credentials_for(std::optional<std::string_view> mid) const;
    // No more candidates will come for that section.
    bool ended(std::optional<std::string_view> mid) const;
    // The section's candidates that are not among `known` (same component and
    // address), each once, in body order.
    std::vector<Candidate> new_candidates(std::optional<std::string_view> mid, std::span<const Candidate> known) const;

    friend bool operator==(const SdpFrag&, const SdpFrag&) = default;
};

}  // namespace kelvor::nat::ice
