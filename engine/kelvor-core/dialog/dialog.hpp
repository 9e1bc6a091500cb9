#pragma once
// One SIP dialog (RFC 3261 section 12) as a value: its identity, its sequence
// numbers, its target and route set, and the requests it produces. Pure value
// logic over parsed messages; keeping dialogs in tables is the dialog table's.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kelvor-core/msg/builder.hpp"
#include "kelvor-core/msg/message.hpp"
#include "kelvor-core/msg/names.hpp"
#include "kelvor-core/msg/uri.hpp"

namespace kelvor {

// Shared immutable bytes, cheap to copy: tags and Call-IDs.
class SharedBytes {
public:
    SharedBytes() : bytes_(empty()) {}
    // Copies the bytes into a new shared string.
    explicit SharedBytes(std::string_view bytes) : bytes_(std::make_shared<const WipingText>(bytes)) {}
    // Bytes that carry key material (a description with SDES keys): a message built
    // with them as its body is written into wiping storage too.
    static SharedBytes secret(std::string_view bytes) {
        SharedBytes s(bytes);
        s.secret_ = true;
        return s;
    }

    std::string_view as_str() const noexcept { return *bytes_; }
    std::size_t size() const noexcept { return bytes_->size(); }
    bool shares_with(const SharedBytes& o) const noexcept { return bytes_ == o.bytes_; }
    bool is_secret() const noexcept { return secret_; }

    friend bool operator==(const SharedBytes& a, const SharedBytes& b) noexcept { return a.as_str() == b.as_str(); }

private:
    static const std::shared_ptr<const WipingText>& empty() {
        static const auto e = std::make_shared<const WipingText>();
        return e;
    }
    // Every shared copy is wiped when released: which ones hold keys is not always
    // known where they are made.
    std::shared_ptr<const WipingText> bytes_;
    bool secret_ = false;
};

using Tag = SharedBytes;
using CallId = SharedBytes;

// A dialog's identity. Call-IDs compare exactly, tags without regard to ASCII case.
struct DialogKey {
    CallId call_id;
    Tag local_tag;
    std::optional<Tag> remote_tag;

    // From a message of a dialog this end opened (its own request or a response to it).
    static std::expected<DialogKey, struct DialogError> as_uac(const RawMessage& m);
    // From a request received in a dialog this end answered.
    static std::expected<DialogKey, struct DialogError> as_uas(const RawMessage& m);

    std::size_t hash() const noexcept;
    friend bool operator==(const DialogKey& a, const DialogKey& b) noexcept;
};

// The same key borrowed from a received request, to find its dialog without copying
// the Call-ID and tags.
struct KeyFields;

struct DialogKeyView {
    std::string_view call_id;
    std::string_view local_tag;
    std::optional<std::string_view> remote_tag;

    // The key of a request received in a dialog this end answered; the message must
    // outlive the view.
    static std::expected<DialogKeyView, DialogError> as_uas(const RawMessage& m);
    // The same from the fields validate_keyed read.
    static std::expected<DialogKeyView, DialogError> as_uas(const KeyFields& keyed);
    std::size_t hash() const noexcept;
};

// Hash and equality over both forms, so a table of DialogKeys is searched with a view.
struct DialogKeyHash {
    using is_transparent = void;
    std::size_t operator()(const DialogKey& k) const noexcept { return k.hash(); }
    std::size_t operator()(const DialogKeyView& k) const noexcept { return k.hash(); }
};
struct DialogKeyEqual {
    using is_transparent = void;
    bool operator()(const DialogKey& a, const DialogKey& b) const noexcept { return a == b; }
    bool operator()(const DialogKey& a, const DialogKeyView& b) const noexcept;
    bool operator()(const DialogKeyView& a, const DialogKey& b) const noexcept { return (*this)(b, a); }
};

enum class DialogState : std::uint8_t { Early, Confirmed, Terminated };

enum class RequestOrder : std::uint8_t { InOrder, OutOfOrder };

struct DialogError {
    enum class Kind : std::uint8_t {
        Field,
        Uri,
        MissingTag,
        WrongKind,
        NotDialogCreating,
        NoRemoteTarget,
        NotItsOwnRequest,
        SequenceExhausted,
        NoSuchDialog,
    };
    Kind kind = Kind::Field;
    HeaderError header;  // Field only
    UriError uri;        // Uri only

    static DialogError field(const HeaderError& e) noexcept { return DialogError{Kind::Field, e, {}}; }
    static DialogError uri_error(const UriError& e) noexcept { return DialogError{Kind::Uri, {}, e}; }
    static DialogError of(Kind k) noexcept { return DialogError{k, {}, {}}; }

    std::string message() const;
    friend bool operator==(const DialogError& a, const DialogError& b) noexcept;
};

// The skeleton of a request a dialog produces; callers add fields and a body.
struct InDialogRequest {
    std::string method;
    Uri request_uri;
    std::vector<std::string> route;  // "<" + URI + ">" each, in order
    std::string to;
    std::string from;
    CallId call_id;
    std::uint32_t sequence = 0;
    std::vector<std::pair<HeaderName, std::string>> extra;  // known names only, see ack_2xx

    InDialogRequest(const Method& method, Uri request_uri, const std::vector<Uri>& route, std::string to,
                    std::string from, CallId call_id, std::uint32_t sequence);

    // A request builder with From, To, Call-ID, CSeq, the Route fields and the extra
    // fields; Via, Max-Forwards, Contact and the body are the assembler's.
    RequestBuilder builder() const;
};

struct Dialog {
    DialogKey key;
    std::optional<std::uint32_t> local_seq;
    std::optional<std::uint32_t> remote_seq;
    Uri local_uri;
    Uri remote_uri;
    Uri remote_target;
    std::shared_ptr<const std::vector<Uri>> route_set;
    bool secure = false;
    DialogState state = DialogState::Early;

    // The largest CSeq number this end ever sends in a dialog (2^31 - 1).
    static constexpr std::uint32_t kMaxLocalSeq = 2'147'483'647;

    // UAS side (RFC 3261 12.1.1): the request, this end's tag, the status it answers
    // with and whether the request came over a secure transport.
    static std::expected<Dialog, DialogError> from_request(const RawMessage& request, std::string_view local_tag,
                                                           std::uint16_t status, bool secure_transport);
    // UAC side (RFC 3261 12.1.2): the request this end sent and a response to it.
    static std::expected<Dialog, DialogError> from_response(const RawMessage& request, const RawMessage& response,
                                                            bool secure);

    std::expected<RequestOrder, DialogError> on_request(const RawMessage& request);
    std::expected<DialogState, DialogError> on_response(const RawMessage& response);
    std::expected<InDialogRequest, DialogError> next_request(const Method& method);
    // (Request-URI, route) under loose or strict routing.
    std::pair<Uri, std::vector<Uri>> target_and_route() const;
    std::expected<InDialogRequest, DialogError> ack_2xx(const RawMessage& invite) const;
};

// The remote target a message offers: none without Contact.
std::expected<std::optional<Uri>, DialogError> contact_uri(const RawMessage& m);
// The Record-Route URIs in message order.
std::expected<std::vector<Uri>, DialogError> record_route(const RawMessage& m);
// "<" + uri + ">" and ";tag=" + tag when given.
std::string addr_with_tag(std::string_view uri_text, std::optional<std::string_view> tag);
// Whether the Request-URI's scheme is sips.
bool request_uri_is_secure(const RawMessage& m);
// A URI from header text: "not UTF-8" first, then the URI parse.
std::expected<Uri, DialogError> uri_of(std::string_view text);

}  // namespace kelvor

template <>
struct std::hash<kelvor::DialogKey> {
    std::size_t operator()(const kelvor::DialogKey& k) const noexcept { return k.hash(); }
};
