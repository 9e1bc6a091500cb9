#pragma once
// The errors of the endpoint's public operations, each with its fixed sentence.

#include <cstdint>
#include <string>
#include <string_view>

#include "kelvor-core/dialog/dialog.hpp"
#include "kelvor-core/msg/builder.hpp"
#include "kelvor-core/msg/message.hpp"

namespace kelvor {

struct SendError {
    enum class Kind : std::uint8_t {
        MissingField,
        UnknownTransport,
        Build,
        NotKeyable,
        NeedsStreamTransport,
        NoSuchDialog,
        Dialog,
        WrongMethod,
        InviteInProgress,
        LimitReached,
        SipsNeedsTls,
    };
    Kind kind = Kind::UnknownTransport;
    std::string_view field;  // MissingField: a fixed text
    BuildError build;        // Build
    HeaderError header;      // NotKeyable
    DialogError dialog;      // Dialog
    std::uint64_t limit = 0; // LimitReached

    static SendError of(Kind k) { SendError e; e.kind = k; return e; }
    static SendError missing_field(std::string_view f) { SendError e; e.kind = Kind::MissingField; e.field = f; return e; }
    static SendError build_error(const BuildError& b) { SendError e; e.kind = Kind::Build; e.build = b; return e; }
    static SendError not_keyable(const HeaderError& h) { SendError e; e.kind = Kind::NotKeyable; e.header = h; return e; }
    static SendError dialog_error(const DialogError& d) { SendError e; e.kind = Kind::Dialog; e.dialog = d; return e; }
    static SendError limit_reached(std::uint64_t l) { SendError e; e.kind = Kind::LimitReached; e.limit = l; return e; }

    std::string message() const;
    friend bool operator==(const SendError& a, const SendError& b);
};

struct RespondError {
    enum class Kind : std::uint8_t {
        NoSuchTransaction,
        Build,
        TooLate,
        MustBeReliable,
        NotProvisional,
        NotOffered,
        StillUnacknowledged,
    };
    Kind kind = Kind::NoSuchTransaction;
    BuildError build;  // Build

    static RespondError of(Kind k) { RespondError e; e.kind = k; return e; }
    static RespondError build_error(const BuildError& b) { RespondError e; e.kind = Kind::Build; e.build = b; return e; }

    std::string message() const;
    friend bool operator==(const RespondError& a, const RespondError& b);
};

struct AckError {
    enum class Kind : std::uint8_t { NoSuchDialog, NotOurCall, NotAnswered, AlreadyAcknowledged, Build };
    Kind kind = Kind::NoSuchDialog;
    SendError send;  // Build

    static AckError of(Kind k) { AckError e; e.kind = k; return e; }
    static AckError build_error(const SendError& s) { AckError e; e.kind = Kind::Build; e.send = s; return e; }

    std::string message() const;
    friend bool operator==(const AckError& a, const AckError& b);
};

struct ReceiveError {
    enum class Kind : std::uint8_t { Parse, UnknownTransport, WrongTransportKind };
    Kind kind = Kind::UnknownTransport;
    ParseError parse;  // Parse

    static ReceiveError of(Kind k) { ReceiveError e; e.kind = k; return e; }
    static ReceiveError parse_error(const ParseError& p) { ReceiveError e; e.kind = Kind::Parse; e.parse = p; return e; }

    std::string message() const;
    friend bool operator==(const ReceiveError& a, const ReceiveError& b);
};

struct TimerConfigError {
    enum class Kind : std::uint8_t { ZeroTimer, ZeroKeepalive };
    Kind kind = Kind::ZeroTimer;

    std::string message() const;
    friend bool operator==(const TimerConfigError&, const TimerConfigError&) = default;
};

}  // namespace kelvor
