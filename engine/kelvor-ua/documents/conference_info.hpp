#pragma once
// Conference-info documents (RFC 4575) of the "conference" event package, read from an
// element tree under fixed limits into plain records that own their texts. Elements the
// records do not hold are ignored; of an element a record holds once, only the first
// among its siblings is read; every list has a fixed bound.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvor-ua/documents/tree.hpp"

namespace kelvor::ua {

// How an element relates to what the receiver already holds.
enum class ElementState : std::uint8_t { Full, Partial, Deleted };

// The "state" attribute of a start tag's attribute text; `Full` when absent.
std::expected<ElementState, PresenceError> read_element_state(std::string_view attributes);

// A word of a fixed list matched ignoring ASCII case; any other word is `Other`, kept as written.
#define KELVOR_CONFERENCE_WORD(Type, ...)                                        \
    struct Type {                                                               \
        enum class Kind : std::uint8_t { __VA_ARGS__, Other };                  \
        Kind kind = Kind::Other;                                                \
        std::string other; /* the text as written, for Other */                 \
        static Type read(std::string_view text);                               \
        friend bool operator==(const Type&, const Type&) = default;             \
    };
KELVOR_CONFERENCE_WORD(MediaStatus, RecvOnly, SendOnly, SendRecv, Inactive)
KELVOR_CONFERENCE_WORD(EndpointStatus, Pending, DialingOut, DialingIn, Alerting, OnHold, Connected, MutedViaFocus,
                       Disconnecting, Disconnected)
KELVOR_CONFERENCE_WORD(JoiningMethod, DialedIn, DialedOut, FocusOwner)
KELVOR_CONFERENCE_WORD(DisconnectionMethod, Departed, Booted, Failed, Busy)
#undef KELVOR_CONFERENCE_WORD

struct UriEntry {
    std::string uri;  // the key
    std::optional<std::string> display_text;
    std::optional<std::string> purpose;
    friend bool operator==(const UriEntry&, const UriEntry&) = default;
};

struct AvailableMedia {
    std::string label;  // the key
    std::optional<std::string> display_text;
    std::optional<std::string> type;
    std::optional<MediaStatus> status;
    friend bool operator==(const AvailableMedia&, const AvailableMedia&) = default;
};

struct ConferenceDescription {
    std::vector<UriEntry> conf_uris;
    std::vector<UriEntry> service_uris;
    std::vector<AvailableMedia> available_media;
    std::optional<std::uint32_t> maximum_user_count;
    std::optional<std::string> display_text;
    std::optional<std::string> subject;
    std::optional<std::string> free_text;
    std::optional<std::string> keywords;
    ElementState state = ElementState::Full;
    friend bool operator==(const ConferenceDescription&, const ConferenceDescription&) = default;
};

struct HostInfo {
    std::optional<std::string> display_text;
    std::optional<std::string> web_page;
    std::vector<UriEntry> uris;
    ElementState state = ElementState::Full;
    friend bool operator==(const HostInfo&, const HostInfo&) = default;
};

struct ConferenceState {
    std::optional<std::uint32_t> user_count;
    std::optional<bool> active;
    std::optional<bool> locked;
    ElementState state = ElementState::Full;
    friend bool operator==(const ConferenceState&, const ConferenceState&) = default;
};

struct ExecutionInfo {
    std::optional<std::string> when;  // as written
    std::optional<std::string> reason;
    std::optional<std::string> by;
    friend bool operator==(const ExecutionInfo&, const ExecutionInfo&) = default;
};

namespace conference {

struct Media {
    std::string id;  // the key
    std::optional<std::string> display_text;
    std::optional<std::string> type;
    std::optional<std::string> label;
    std::optional<std::string> src_id;
    std::optional<MediaStatus> status;
    friend bool operator==(const Media&, const Media&) = default;
};

// An endpoint of the conference document (not the SIP endpoint).
struct Endpoint {
    std::string entity;  // the key
    std::optional<std::string> display_text;
    std::optional<EndpointStatus> status;
    std::optional<JoiningMethod> joining_method;
    std::optional<ExecutionInfo> joining_info;
    std::optional<DisconnectionMethod> disconnection_method;
    std::optional<ExecutionInfo> disconnection_info;
    std::vector<Media> media;
    ElementState state = ElementState::Full;
    friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

struct User {
    std::string entity;  // the key
    std::optional<std::string> display_text;
    std::vector<std::string> roles;
    std::vector<Endpoint> endpoints;
    ElementState state = ElementState::Full;

    // The form in which a user from a document is kept: deleted endpoints left out, the
    // rest and the user itself with state `Full`.
    User settled() const;
    friend bool operator==(const User&, const User&) = default;
};

}  // namespace conference

// The "users" element: its users and its own state.
struct ConferenceUsers {
    std::vector<conference::User> users;
    ElementState state = ElementState::Full;
    friend bool operator==(const ConferenceUsers&, const ConferenceUsers&) = default;
};

struct ConferenceInfo {
    struct Limits {
        static constexpr TreeLimits tree{262'144, 10, 65'536, 4'096};
        static constexpr std::size_t entries = 32;  // URIs of one list, available media, roles
        static constexpr std::size_t users = 1'024;
        static constexpr std::size_t endpoints = 16;  // of one user
        static constexpr std::size_t media = 16;      // of one endpoint
    };

    std::string entity;
    std::uint32_t version = 0;
    ElementState state = ElementState::Full;
    std::optional<ConferenceDescription> description;
    std::optional<HostInfo> host;
    std::optional<ConferenceState> conference_state;
    std::optional<ConferenceUsers> users;

    static std::expected<ConferenceInfo, PresenceError> parse(std::string_view body);
    friend bool operator==(const ConferenceInfo&, const ConferenceInfo&) = default;
};

}  // namespace kelvor::ua
