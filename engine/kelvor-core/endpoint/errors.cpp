#include "kelvor-core/endpoint/errors.hpp"

namespace kelvor {

std::string SendError::message() const {
    switch (kind) {
        case Kind::MissingField: return "no " + std::string(field);
        case Kind::UnknownTransport: return "no such transport";
        case Kind::Build: return "cannot build the request: " + build.message();
        case Kind::NotKeyable: return "cannot key the transaction: " + header.message();
        case Kind::NeedsStreamTransport: return "too large for a datagram and no stream transport is open";
        case Kind::NoSuchDialog: return "no such dialog";
        case Kind::Dialog: return "the dialog refused it: " + dialog.message();
        case Kind::WrongMethod: return "that method does not go out on this call";
        case Kind::InviteInProgress: return "an INVITE is already in progress in this dialog";
        case Kind::LimitReached:
            return "this end is at its limit on calls held at once (" + std::to_string(limit) + ")";
        case Kind::SipsNeedsTls:
            return "a sips: request goes over TLS only, and the transport it was given is not TLS";
    }
    return {};
}

bool operator==(const SendError& a, const SendError& b) {
    if (a.kind != b.kind) return false;
    switch (a.kind) {
        case SendError::Kind::MissingField: return a.field == b.field;
        case SendError::Kind::Build: return a.build == b.build;
        case SendError::Kind::NotKeyable: return a.header == b.header;
        case SendError::Kind::Dialog: return a.dialog == b.dialog;
        case SendError::Kind::LimitReached: return a.limit == b.limit;
        default: return true;
    }
}

std::string RespondError::message() const {
    switch (kind) {
        case Kind::NoSuchTransaction: return "no such transaction";
        case Kind::Build: return "cannot build the response: " + build.message();
        case Kind::TooLate: return "the transaction has already answered";
        case Kind::MustBeReliable: return "this INVITE requires 100rel";
        case Kind::NotProvisional: return "only 101 to 199 may be sent reliably";
        case Kind::NotOffered: return "the far end did not offer 100rel";
        case Kind::StillUnacknowledged: return "the previous reliable response is unacknowledged";
    }
    return {};
}

bool operator==(const RespondError& a, const RespondError& b) {
    return a.kind == b.kind && (a.kind != RespondError::Kind::Build || a.build == b.build);
}

std::string AckError::message() const {
    switch (kind) {
        case Kind::NoSuchDialog: return "no such dialog";
        case Kind::NotOurCall: return "this end did not place the call";
        case Kind::NotAnswered: return "nothing to acknowledge yet";
        case Kind::AlreadyAcknowledged: return "already acknowledged";
        case Kind::Build: return "cannot build the ACK: " + send.message();
    }
    return {};
}

bool operator==(const AckError& a, const AckError& b) {
    return a.kind == b.kind && (a.kind != AckError::Kind::Build || a.send == b.send);
}

std::string ReceiveError::message() const {
    switch (kind) {
        case Kind::Parse: return parse.message();
        case Kind::UnknownTransport: return "no such transport";
        case Kind::WrongTransportKind: return "wrong kind of transport";
    }
    return {};
}

bool operator==(const ReceiveError& a, const ReceiveError& b) {
    return a.kind == b.kind && (a.kind != ReceiveError::Kind::Parse || a.parse == b.parse);
}

std::string TimerConfigError::message() const {
    switch (kind) {
        case Kind::ZeroTimer:
            return "timers.t1 and timers.t2 must both be greater than zero, or a retransmit timer re-arms at the "
                   "same instant forever";
        case Kind::ZeroKeepalive:
            return "keepalive_interval must be greater than zero, or None for no keep-alives, or a ping re-arms at "
                   "the same instant forever";
    }
    return {};
}

}  // namespace kelvor
