#pragma once
// A call's offer/answer state: the descriptions in force, the o= version this end
// uses, the hold model (RFC 3264 section 8.4) and the offers and answers this end
// writes from its own description.
//
// How the calls code uses a `Session`: `set_local` with every description this end puts
// in force (the first one fixes each section's normal direction), `set_remote` with the
// far end's; `offer(hold)` for a re-offer or hold change written from the local
// description; `answer(offer, hold)` for an automatic answer to a far-end offer that
// `is_same_media` finds unchanged in media.

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <vector>

#include "kelvor-core/sdp/description.hpp"

namespace kelvor::ua {
enum class Hold : std::uint8_t;  // event.hpp
}

namespace kelvor::ua::session {

struct Hold {
    bool local = false;   // this end has put the call on hold
    bool remote = false;  // the far end holds the call
    // The form the events carry.
    ua::Hold event_form() const noexcept;
    friend bool operator==(const Hold&, const Hold&) = default;
};
std::ostream& operator<<(std::ostream& os, const Hold& h);

// A section holds when it only sends or is inactive.
bool holds(sdp::Direction d) noexcept;
// The direction that puts a section of that normal direction on hold.
sdp::Direction hold_direction(sdp::Direction normal) noexcept;
// Leaves exactly one direction attribute, `d`, at the end of the list.
void set_direction(std::vector<sdp::Attribute>& attributes, sdp::Direction d);
// The attributes an answer's section takes over from this end's own section, for the section
// `offered` of `offer`.
std::vector<sdp::Attribute> carried(const sdp::MediaDescription& local, const sdp::SessionDescription& offer,
                                    const sdp::MediaDescription& offered);

class Session {
public:
    explicit Session(bool trickle_switch = false) : trickle_switch_(trickle_switch) {}

    void set_local(sdp::SessionDescription d);
    void set_remote(sdp::SessionDescription d);
    void judge_remote_hold();
    // Whether a far-end offer changes nothing but addresses, ports and directions.
    bool is_same_media(const sdp::SessionDescription& offer) const;
    // The local description offered again, its version one up, each section in its
    // normal direction or on hold. None before anything was described.
    std::optional<sdp::SessionDescription> offer(bool hold);
    // This end's answer from its local description; none when there is none, it has no
    // address, or no stream can be answered.
    std::optional<sdp::SessionDescription> answer(const sdp::SessionDescription& offer, bool hold);

    // An offer the media engine wrote: its o= version goes above the last one used.
    void stamp_version(sdp::SessionDescription& d);
    // Whether the description puts on hold every active section that normally receives.
    bool expresses_hold(const sdp::SessionDescription& d) const;
    // Every section's direction overwritten: normal, or on hold.
    void direct_all(sdp::SessionDescription& d, bool hold) const;
    // An answer kept on hold while this end holds; true when a section changed.
    bool keep_on_hold(sdp::SessionDescription& answer) const;

    // The normal direction of section i.
    sdp::Direction normal(std::size_t i) const noexcept;

    const std::vector<sdp::Direction>& directions() const noexcept { return directions_; }
    const std::optional<sdp::SessionDescription>& local() const noexcept { return local_; }
    const std::optional<sdp::SessionDescription>& remote() const noexcept { return remote_; }
    std::uint64_t version() const noexcept { return version_; }

    Hold hold;
    // This end offered in a 2xx and awaits the answer in the ACK.
    bool answer_in_ack = false;

private:
    std::vector<sdp::Direction> directions_;
    std::optional<sdp::SessionDescription> local_;
    std::optional<sdp::SessionDescription> remote_;
    std::uint64_t version_ = 0;
    bool trickle_switch_ = false;
};

}  // namespace kelvor::ua::session
