#pragma once
// What the user agent hands the endpoint to send: a request outside a dialog, a
// request inside one, or an answer to a server transaction. The user agent never
// writes SIP text; it fills one of these records, and the endpoint writes every
// field it owns itself (Via, Max-Forwards, tags, Call-ID, CSeq, Route, ...).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvor-core/dialog/dialog.hpp"
#include "kelvor-base/transport_id.hpp"
#include "kelvor-core/msg/builder.hpp"
#include "kelvor-core/msg/message.hpp"
#include "kelvor-core/msg/names.hpp"
#include "kelvor-core/msg/uri.hpp"

namespace kelvor {

// One header field the application adds, checked only when the message is assembled.
struct Extra {
    std::string name;  // as the application spelled it
    std::string value;

    // The classified name with the value; a name the endpoint writes itself, or one
    // that is not a token, is refused.
    std::expected<std::pair<HeaderName, std::string_view>, BuildError> field() const;
};

// The builder operations below copy what they are given and never fail; the
// record's fields keep their plain names, so the operations carry a `with_` prefix.
struct OutgoingRequest {
    std::vector<std::string> route;    // one Route field each, in order
    std::vector<Extra> headers;        // application fields, in order
    std::optional<std::uint32_t> cseq; // absent: 1
    Uri request_uri;
    SocketAddr destination;
    std::string method;
    std::optional<std::string> to;
    std::optional<std::string> from;
    std::optional<SharedBytes> call_id;  // absent: a fresh token
    std::optional<std::string> contact;
    std::optional<std::string> body_type;
    std::optional<SharedBytes> body;
    TransportId transport;
    std::uint32_t max_forwards = 70;

    OutgoingRequest(const Method& method, Uri request_uri, TransportId transport, SocketAddr destination);

    OutgoingRequest& with_to(std::string_view v) & { to = std::string(v); return *this; }
    OutgoingRequest& with_from(std::string_view v) & { from = std::string(v); return *this; }
    OutgoingRequest& with_contact(std::string_view v) & { contact = std::string(v); return *this; }
    OutgoingRequest& with_route(std::string_view v) & { route.emplace_back(v); return *this; }
    OutgoingRequest& with_call_id(SharedBytes v) & { call_id = std::move(v); return *this; }
    OutgoingRequest& with_header(const HeaderName& name, std::string_view value) & {
        headers.push_back(Extra{std::string(name.as_str()), std::string(value)});
        return *this;
    }
    OutgoingRequest& with_body(std::string_view type, SharedBytes bytes) & {
        body_type = std::string(type);
        body = std::move(bytes);
        return *this;
    }
    OutgoingRequest with_to(std::string_view v) && { with_to(v); return std::move(*this); }
    OutgoingRequest with_from(std::string_view v) && { with_from(v); return std::move(*this); }
    OutgoingRequest with_contact(std::string_view v) && { with_contact(v); return std::move(*this); }
    OutgoingRequest with_route(std::string_view v) && { with_route(v); return std::move(*this); }
    OutgoingRequest with_call_id(SharedBytes v) && { with_call_id(std::move(v)); return std::move(*this); }
    OutgoingRequest with_header(const HeaderName& name, std::string_view value) && {
        with_header(name, value);
        return std::move(*this);
    }
    OutgoingRequest with_body(std::string_view type, SharedBytes bytes) && {
        with_body(type, std::move(bytes));
        return std::move(*this);
    }
};

// A request inside a dialog: Request-URI, From, To, Call-ID, CSeq and Route come
// from the dialog.
struct OutgoingInDialogRequest {
    std::vector<Extra> headers;
    std::string method;
    std::optional<std::string> contact;
    std::optional<std::string> body_type;
    std::optional<SharedBytes> body;
    std::uint32_t max_forwards = 70;

    explicit OutgoingInDialogRequest(const Method& method) : method(method.as_str()) {}

    OutgoingInDialogRequest& with_contact(std::string_view v) & { contact = std::string(v); return *this; }
    OutgoingInDialogRequest& with_header(const HeaderName& name, std::string_view value) & {
        headers.push_back(Extra{std::string(name.as_str()), std::string(value)});
        return *this;
    }
    OutgoingInDialogRequest& with_body(std::string_view type, SharedBytes bytes) & {
        body_type = std::string(type);
        body = std::move(bytes);
        return *this;
    }
    OutgoingInDialogRequest with_contact(std::string_view v) && { with_contact(v); return std::move(*this); }
    OutgoingInDialogRequest with_header(const HeaderName& name, std::string_view value) && {
        with_header(name, value);
        return std::move(*this);
    }
    OutgoingInDialogRequest with_body(std::string_view type, SharedBytes bytes) && {
        with_body(type, std::move(bytes));
        return std::move(*this);
    }
};

// An answer to a server transaction. The user agent sets `status` (and `tag` when
// it wants a particular To tag on an INVITE's responses) directly.
struct OutgoingResponse {
    std::vector<Extra> headers;
    std::optional<std::string> reason;  // absent: the status code's default phrase
    std::optional<std::string> tag;
    std::optional<std::string> contact;
    std::optional<std::string> body_type;
    std::optional<SharedBytes> body;
    StatusCode status;
    // A final answer on a non-INVITE transaction that the request alone decides and that
    // ends nothing (a 405, a 481 to a request of no dialog): nothing is kept once it is
    // sent, and a copy of the request is answered afresh.
    bool stateless = false;

    explicit OutgoingResponse(StatusCode status) : status(status) {}
    OutgoingResponse as_stateless() && {
        stateless = true;
        return std::move(*this);
    }

    OutgoingResponse& with_reason(std::string_view v) & { reason = std::string(v); return *this; }
    OutgoingResponse& with_contact(std::string_view v) & { contact = std::string(v); return *this; }
    OutgoingResponse& with_header(const HeaderName& name, std::string_view value) & {
        headers.push_back(Extra{std::string(name.as_str()), std::string(value)});
        return *this;
    }
    OutgoingResponse& with_body(std::string_view type, SharedBytes bytes) & {
        body_type = std::string(type);
        body = std::move(bytes);
        return *this;
    }
    OutgoingResponse with_reason(std::string_view v) && { with_reason(v); return std::move(*this); }
    OutgoingResponse with_contact(std::string_view v) && { with_contact(v); return std::move(*this); }
    OutgoingResponse with_header(const HeaderName& name, std::string_view value) && {
        with_header(name, value);
        return std::move(*this);
    }
    OutgoingResponse with_body(std::string_view type, SharedBytes bytes) && {
        with_body(type, std::move(bytes));
        return std::move(*this);
    }
};

// Where a request leaves: the far address, the bound transport, its protocol and
// the transport's local address.
struct DestinationRecord {
    SocketAddr remote;
    TransportId transport;
    TransportProtocol protocol;
    SocketAddr local;

    Flow flow() const { return Flow{remote, std::nullopt, transport, protocol}; }
    friend bool operator==(const DestinationRecord&, const DestinationRecord&) = default;
};

// A request ready for its transaction.
struct Assembled {
    OwnedMessage message;
    DestinationRecord destination;
};

// What build_request decided before the message is written.
struct PreparedParts {
    std::string from;  // with its tag
    std::string to;
    std::string call_id;
    std::string branch;
    std::uint32_t cseq = 1;
    std::optional<std::string> supported;  // INVITE only
    // Authorization fields answered from a kept challenge, in order.
    std::vector<std::pair<HeaderName::Known, crypto::SecureBuffer>> authorization;
};

// Appends the application fields. With `merged_supported` the merged field stands
// where the first Supported field stood and the others are skipped (their values are
// in it); a field named like one written from an authorization answer is skipped too.
std::expected<void, BuildError> add_extra(RequestBuilder& builder, const std::vector<Extra>& extras,
                                          const std::optional<std::string>& merged_supported,
                                          const std::vector<std::pair<HeaderName::Known, crypto::SecureBuffer>>& written);

// The response to `request` for the record, with the To tag given (never on a 100).
std::expected<OwnedMessage, BuildError> build_response(const RawMessage& request, const OutgoingResponse& response,
                                                       std::string_view to_tag);

// The INVITE's Supported value: the application's Supported values joined by ", ",
// then "100rel" unless one of them already is 100rel.
std::string merged_supported(const std::vector<Extra>& extras);

// A Contact text with any IPv6 zone id ("%eth0", "%25eth0") taken out of its
// bracketed addresses: a zone names an interface of this host and means nothing,
// or something wrong, to the peer.
std::string without_zone_ids(std::string_view text);

}  // namespace kelvor
