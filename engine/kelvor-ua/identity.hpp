#pragma once
// Who an incoming call says it is from: the asserted identities, privacy requests,
// diversion history and verification status read from its INVITE, and the small
// writers and readers of those values.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvor-ua/account.hpp"
#include "kelvor-ua/reason_value.hpp"

#include "kelvor-core/isup/isup.hpp"

namespace kelvor {
struct NameAddrRef;
class RawMessage;
}  // namespace kelvor

namespace kelvor::ua::identity {

using ua::Privacy;

// A name-addr's URI and display name (empty when it has none).
struct Party {
    std::string uri;
    std::string display;

    static Party of(const NameAddrRef& name_addr);
    friend bool operator==(const Party&, const Party&) = default;
};

// One Remote-Party-ID value.
struct RemoteParty {
    Party party;
    bool calling = true;
    bool screened = false;
    std::optional<std::string> privacy;
    friend bool operator==(const RemoteParty&, const RemoteParty&) = default;
};

// One Diversion value.
struct Diversion {
    Party party;
    std::optional<std::string> reason;
    std::optional<std::uint8_t> counter;
    std::optional<bool> screened;
    std::optional<std::string> privacy;
    friend bool operator==(const Diversion&, const Diversion&) = default;
};

enum class Retarget : std::uint8_t { Changed, Mapped, Unchanged };

// One History-Info entry.
struct HistoryEntry {
    std::string index;
    Party party;
    std::optional<std::pair<Retarget, std::string>> target;
    std::optional<Reason> reason;  // the URI's embedded Reason header
    std::optional<std::uint16_t> cause;
};

// The verification status a network put on an asserted number.
struct Verstat {
    enum class Kind : std::uint8_t { Passed, Failed, NotValidated, Other };
    Kind kind = Kind::Other;
    std::string text;  // Other: as found

    // The `verstat` parameter of a URI text, or none.
    static std::optional<Verstat> in_uri(std::string_view uri);
    friend bool operator==(const Verstat&, const Verstat&) = default;
};

// The numbers of an ISUP Initial Address Message an INVITE carried (SIP-T).
struct IsupCaller {
    std::string message;  // the ISUP body's bytes
    std::optional<std::string> version;
    std::optional<kelvor::isup::Number> calling;
    std::vector<kelvor::isup::Number> additional_calling;
    std::optional<kelvor::isup::Number> called;
    std::optional<kelvor::isup::Number> original_called;
    std::optional<kelvor::isup::Number> redirecting;
    std::optional<kelvor::isup::Redirection> redirection;
    std::optional<std::uint8_t> category;
};

// The identity evidence of an incoming INVITE.
struct CallerIdentity {
    bool trusted = false;
    std::vector<Party> asserted;
    std::vector<RemoteParty> remote_party;
    std::optional<Verstat> verstat;
    Privacy privacy;
    std::vector<Diversion> diversions;
    std::vector<HistoryEntry> history;
    std::optional<IsupCaller> isup;

    // The first asserted party, else the first calling Remote-Party-ID; none: show the From.
    std::optional<Party> shown() const;
};

// Reads the evidence; asserted identities and verstat only when the sender is trusted.
CallerIdentity caller_of(const RawMessage& invite, bool trusted);

// The value as text when present and UTF-8.
std::optional<std::string> text_of(std::optional<std::string_view> value);
// Each reader skips a value that does not parse as a name-addr.
std::optional<RemoteParty> remote_party_of(std::string_view value);
std::optional<Diversion> diversion_of(std::string_view value);
std::optional<HistoryEntry> history_of(std::string_view value);
// Every Privacy field's flags added up.
Privacy privacy_of(const RawMessage& message);

}  // namespace kelvor::ua::identity

namespace kelvor::ua::redirect {
// A redirection target as a request URI may carry it: no header part, no `method`.
std::string requestable(std::string_view target);
}  // namespace kelvor::ua::redirect

namespace kelvor::ua::identity {
// ISUP numbers as parties (kept out of an `isup` namespace of the user agent, which would
// hide the message reader's own inside it).
// "tel:+" and the digits of an international number of plain digits; else none.
std::optional<std::string> global_uri(const kelvor::isup::Number& number);
Party isup_party(std::string_view text);
}  // namespace kelvor::ua::identity
