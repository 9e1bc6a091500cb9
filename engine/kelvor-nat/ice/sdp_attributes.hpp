// The ICE lines of a session description: the writers that put this end's
// credentials, options and candidates into an offer or answer, and the reader that
// takes the peer's (`RemoteIce`), with the test for a peer whose default
// destination is not among its candidates (ice-mismatch).
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "kelvor-base/ip_addr.hpp"
#include "kelvor-base/time.hpp"
#include "kelvor-core/sdp/description.hpp"
#include "kelvor-nat/ice/candidate.hpp"
#include "kelvor-nat/ice/remote_ice.hpp"

namespace kelvor::nat::ice {

namespace sdp {

// A peer cannot make a media description's candidate list longer than this; the
// candidates after it are read over. The agent keeps fewer still per stream.
inline constexpr std::size_t kMaxRemoteCandidates = 64;

// Appends "ice-ufrag", "ice-pwd", "ice-options:ice2" and one "candidate" per candidate.
void write_lines(::kelvor::sdp::MediaDescription& media, std::string_view ufrag, std::string_view pwd,
                 std::span<const Candidate> candidates);

// The same with the agent's credentials (anything with `ufrag()` and `pwd()`).
template <class Credentials>
void write_stream(::kelvor::sdp::MediaDescription& media, const Credentials& credentials,
                  std::span<const Candidate> candidates) {
    write_lines(media, credentials.ufrag(), credentials.pwd(), candidates);
}

// Declares trickle ICE: every "ice-options" goes, one "ice-options:trickle ice2"
// stands right after the first "ice-pwd" (or at the end), and "end-of-candidates"
// is appended when asked.
void declare_trickle(::kelvor::sdp::MediaDescription& media, bool end_of_candidates);

// Appends the session attribute "ice-lite".
void write_session(::kelvor::sdp::SessionDescription& session);

// Appends the session attribute "ice-pacing" with the pacing in whole milliseconds.
void write_pacing(::kelvor::sdp::SessionDescription& session, Duration pacing);

// The peer's ICE description of `media`, or none without a user fragment and password.
std::optional<RemoteIce> parse_remote(const ::kelvor::sdp::SessionDescription& session,
                                      const ::kelvor::sdp::MediaDescription& media);

// Whether the peer's default destination (c= and m=, and its RTCP destination unless
// `rtp_only`) is missing from its candidates. Never while trickled candidates are
// still to come.
bool ice_mismatch(const ::kelvor::sdp::SessionDescription& session, const ::kelvor::sdp::MediaDescription& media,
                  const RemoteIce& remote, bool rtp_only);

// The value of the media description's first attribute `name`, or, only when it
// has none of that name, the session's. An attribute without a value gives none.
std::optional<std::string_view> attribute_value(const ::kelvor::sdp::MediaDescription& media,
                                                const ::kelvor::sdp::SessionDescription& session,
                                                std::string_view name);

// Whether `attribute` has a value holding `token` as a whole white-space separated word.
bool declares_option(const ::kelvor::sdp::Attribute* attribute, std::string_view token);

// Whether `address` is among the peer's candidates for `component`; the trickle
// placeholder (unspecified address, port 9) always counts as listed.
bool listed(const RemoteIce& remote, ComponentId component, const SocketAddr& address);

}  // namespace sdp
}  // namespace kelvor::nat::ice
