/*
 * Turns a fragment body into fragment-level fields and a list of sections, writes that shape back
 * as text, and answers questions about one section. Parsing goes line by line: what stands before
 * the first "m=" line sets the fragment's own fields, and what follows goes to the section opened
 * last. The lookups for credentials, the end mark and new candidates go through section(), so they
 * agree on which section a media identifier means.
 */
#include "kelvor-nat/ice/sdpfrag.hpp"

#include <algorithm>

#include "kelvor-base/text.hpp"
#include "kelvor-core/sdp/parse.hpp"
#include "kelvor-core/sdp/text.hpp"

namespace kelvor::nat::ice {
namespace {

namespace model = ::kelvor::sdp;

void frag_line(std::string& out, std::string_view name, std::optional<std::string_view> value = std::nullopt) {
    out.append("a=");
    out.append(name);
    if (value) {
        out.push_back(':');
        out.append(*value);
    }
    out.append("\r\n");
}

// An attribute without a value gives none, so a later "ice-ufrag" line with no value clears one
// read before it; of repeated lines the last one counts. Text is built from pointer and length,
// which serves both std::string and AttributeText.
template <class Text>
std::optional<Text> frag_value(const model::Attribute& a) {
    if (!a.value) return std::nullopt;
    return Text(a.value->data(), a.value->size());
}

}  // namespace

std::expected<SdpFrag, FragError> SdpFrag::parse(std::span<const std::uint8_t> body) {
    return parse(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
}

std::expected<SdpFrag, FragError> SdpFrag::parse(std::string_view body) {
    // The size is tested first so that the UTF-8 scan and the loop below have a bounded amount of
    // text to go through.
    if (body.size() > kMaxFragBytes) return std::unexpected(FragError::Oversized);
    if (!is_utf8(body)) return std::unexpected(FragError::NotText);
    SdpFrag frag;
    std::size_t start = 0;
    while (start < body.size()) {
        std::size_t lf = body.find('\n', start);
        // In "a=mid:0\r\n" the LF is at 8, so the line is the first 8 characters, its CR is cut
        // off, and the next line starts at 9. A last line without an LF runs to the end of the
        // body.
        std::string_view line = body.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
        start = lf == std::string_view::npos ? body.size() : lf + 1;
        if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);

        if (model::text::trim_unicode(line).empty()) continue;
        if (line.size() == 1) return std::unexpected(FragError::BadLine);

        if (line.starts_with("m=")) {
            model::text::Fields words(line.substr(2));
            // Four fields must be present, but their contents are not kept: a fragment that is
            // parsed and written again carries the fixed "m=" line of write().
            for (int i = 0; i < 4; ++i)
                if (!words.next()) return std::unexpected(FragError::BadLine);
            if (frag.sections.size() == kMaxSections) return std::unexpected(FragError::Overfull);
            frag.sections.emplace_back();
            continue;
        }
        if (!line.starts_with("a=")) return std::unexpected(FragError::BadLine);

        const model::Attribute a = model::read_attribute(line.substr(2));
        const auto named = [&a](std::string_view name) { return ascii_iequals(a.name, name); };
        // Here and in the sections, an attribute of another name is passed over without an error.
        if (frag.sections.empty()) {
            if (named("ice-ufrag")) frag.ufrag = frag_value<std::string>(a);
            else if (named("ice-pwd")) frag.pwd = frag_value<model::AttributeText>(a);
            else if (named("end-of-candidates")) frag.end_of_candidates = true;
            continue;
        }
        FragSection& s = frag.sections.back();
        if (named("candidate")) {
            // The bound is tested before the value is parsed, so with 64 candidates stored a
            // further candidate line refuses the whole body, even if it would not parse. Below the
            // bound, a candidate that does not parse is skipped and takes no place.
            if (s.candidates.size() == kMaxCandidates) return std::unexpected(FragError::Overfull);
            if (!a.value) continue;
            if (auto c = Candidate::parse(*a.value)) s.candidates.push_back(*c);
        } else if (named("mid")) {
            s.mid.reset();
            if (a.value) s.mid.emplace(model::text::trim_unicode(*a.value));
        } else if (named("ice-ufrag")) {
            s.ufrag = frag_value<std::string>(a);
        } else if (named("ice-pwd")) {
            s.pwd = frag_value<model::AttributeText>(a);
        } else if (named("end-of-candidates")) {
            s.end_of_candidates = true;
        } else if (named("rtcp-mux")) {
            s.rtcp_mux = true;
        }
    }
    return frag;
}

std::string SdpFrag::write() const {
    std::string out;
    std::size_t lines = 3;
    // Three fragment-level lines, and for each section six single lines plus its candidates: one
    // section with 4 candidates counts 3 + 6 + 4 = 13 lines and reserves 1248 bytes.
    for (const FragSection& s : sections) lines += 6 + s.candidates.size();
    out.reserve(96 * lines);
    if (ufrag) frag_line(out, "ice-ufrag", *ufrag);
    if (pwd) frag_line(out, "ice-pwd", std::string_view(*pwd));
    if (end_of_candidates) frag_line(out, "end-of-candidates");
    for (const FragSection& s : sections) {
        out.append("m=audio 9 RTP/AVP 0\r\n");
        if (s.ufrag) frag_line(out, "ice-ufrag", *s.ufrag);
        if (s.pwd) frag_line(out, "ice-pwd", std::string_view(*s.pwd));
        if (s.rtcp_mux) frag_line(out, "rtcp-mux");
        if (s.mid) frag_line(out, "mid", *s.mid);
        for (const Candidate& c : s.candidates) frag_line(out, "candidate", c.to_value());
        if (s.end_of_candidates) frag_line(out, "end-of-candidates");
    }
    return out;
}

SdpFrag SdpFrag::for_stream(std::string_view ufrag, std::string_view pwd, std::optional<std::string_view> mid,
                            std::span<const Candidate> candidates, bool end_of_candidates) {
    SdpFrag frag;
    // The reference stays good because no second section is added, which could move the vector's
    // storage.
    FragSection& s = frag.sections.emplace_back();
    s.candidates.assign(candidates.begin(), candidates.end());
    if (mid) s.mid.emplace(*mid);
    s.ufrag.emplace(ufrag);
    s.pwd.emplace(pwd);
    s.end_of_candidates = end_of_candidates;
    s.rtcp_mux = true;
    return frag;
}

const FragSection* SdpFrag::section(std::optional<std::string_view> mid) const {
    if (mid) {
        for (const FragSection& s : sections)
            if (s.mid && *s.mid == *mid) return &s;
    }
    // Reached without an exact match. Asked for "1", a lone section without an identifier is
    // returned and one marked "0" is not; asked for none, two sections give null because the
    // choice would be open.
    if (sections.size() != 1) return nullptr;
    const FragSection& only = sections.front();
    if (mid && only.mid && *only.mid != *mid) return nullptr;
    return &only;
}

// The views point into this fragment's own strings, so they must not outlive it or a change to
// them. The two halves fall back separately: a section with just a password is paired with the
// fragment's ufrag.
std::optional<FragCredentials> SdpFrag::credentials_for(std::optional<std::string_view> mid) const {
    const FragSection* s = section(mid);
    std::optional<std::string_view> u, p;
    if (s && s->ufrag) u = *s->ufrag;
    else if (ufrag) u = *ufrag;
    if (s && s->pwd) p = std::string_view(*s->pwd);
    else if (pwd) p = std::string_view(*pwd);
    if (!u || !p) return std::nullopt;
    return FragCredentials{*u, *p};
}

bool SdpFrag::ended(std::optional<std::string_view> mid) const {
    // The fragment-level mark covers every section, so it answers even for an identifier that no
    // section has.
    if (end_of_candidates) return true;
    const FragSection* s = section(mid);
    return s && s->end_of_candidates;
}

std::vector<Candidate> SdpFrag::new_candidates(std::optional<std::string_view> mid,
                                               std::span<const Candidate> known) const {
    std::vector<Candidate> out;
    const FragSection* s = section(mid);
    if (!s) return out;
    const auto same = [](const Candidate& c) { return [&c](const Candidate& k) { return k.same_as(c); }; };
    for (const Candidate& c : s->candidates) {
        if (std::any_of(known.begin(), known.end(), same(c))) continue;
        // Looking through `out` as well removes a candidate that the body itself repeats.
        if (std::any_of(out.begin(), out.end(), same(c))) continue;
        out.push_back(c);
    }
    return out;
}

}  // namespace kelvor::nat::ice
