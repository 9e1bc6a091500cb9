// The media engine's log lines: one fixed text, level and target per user-agent and
// media event. Nothing here writes keys, passwords or descriptions: the texts hold
// numbers and case names only.
#include <string>

#include "kelvor-base/text.hpp"
#include "kelvor-core/diag/record.hpp"
#include "kelvor/engine/media_engine.hpp"

namespace kelvor {
namespace {

// Turns a kind into its name by position. The table must keep the order in which the enumerators
// are declared, since nothing but the index links a name to its kind.
std::string_view name_of(UaEvent::Kind kind) {
    static constexpr std::string_view names[] = {
        "Registering", "Registered", "Refreshing", "RegistrationFailed", "Unregistered", "Unverified",
        "CallAnnounced", "AnnouncedCallMissing", "IncomingCall", "CertificateWanted", "ChallengeDeclined",
        "TokenRequired", "CallerVerified", "CallProgress", "CallForked", "CallConfirmed", "SessionChanged", "Reoffer",
        "SessionChangeFailed", "TransferRequested", "TransferProgress", "TransferDone", "ReferralRequested",
        "ReferralLapsed", "Subscribing", "Subscribed", "SubscriptionForked", "Notified", "SubscriptionEnded",
        "MessageReceived", "MessageSent", "ServerProbed", "MessagesWaitingUnasked", "MessagesWaiting",
        "ConferenceChanged", "PresenceChanged", "Publication", "CallReplaced", "CallEnded", "DtmfSent",
        "AnswerFailed", "DtmfReceived", "TrickleIce", "Lifecycle", "LookupWanted", "Located", "LocateFailed", "CallAddressWanted",
        "RecoveryGaveUp", "TransportWanted", "ResolveNeeded", "FlowFailed", "Overloaded", "Unclaimed",
    };
    // Compares the number of names with the last enumerator's value plus one, so a kind added
    // before Unclaimed without a name stops the build. Two names in swapped places still pass, and
    // so does a kind added after Unclaimed.
    static_assert(std::size(names) == static_cast<std::size_t>(UaEvent::Kind::Unclaimed) + 1);
    return names[static_cast<std::size_t>(kind)];
}

std::string_view name_of(RegistrationFailure f) {
    switch (f) {
        case RegistrationFailure::Rejected: return "Rejected";
        case RegistrationFailure::BadCredentials: return "BadCredentials";
        case RegistrationFailure::Unreachable: return "Unreachable";
        case RegistrationFailure::Redirected: return "Redirected";
        case RegistrationFailure::UnreachableContact: return "UnreachableContact";
    }
    // Reached only when the value matches no enumerator above. The switch has no default, so a
    // compiler can still warn when a new failure has no case.
    return "Rejected";
}

std::string_view name_of(CallEndReason r) {
    // Indexed by the reason's value, so the names must stay in the order of the enumerators.
    static constexpr std::string_view names[] = {"LocalHangup", "RemoteHangup", "Refused", "Cancelled",
                                                 "Unreachable", "ForkLost",     "Abandoned", "Expired"};
    return names[static_cast<std::size_t>(r)];
}

// Names the event by the position of the alternative its variant holds. The table therefore
// follows the order of the variant's types, and the assertion ties only its length to them.
std::string_view name_of(const MediaEvent& e) {
    static constexpr std::string_view names[] = {
        "Started", "Changed", "Stalled", "Resumed", "Ended", "QualityReportSent", "DigitReceived",
        "Progress", "Secured", "PathChosen", "Failed", "RecordingStopped", "Unjoined", "TextReceived",
    };
    static_assert(std::size(names) == std::variant_size_v<decltype(MediaEvent::value)>);
    return names[e.value.index()];
}

std::string number(std::uint64_t n) { return std::to_string(n); }

// Each byte that starts no valid UTF-8 sequence becomes U+FFFD.
void append_lossy(std::string& out, std::string_view bytes) {
    std::size_t at = 0;
    while (at < bytes.size()) {
        // The cast matters where char is signed: a byte such as 0xC3 would be negative and count
        // as less than 0x80.
        const auto lead = static_cast<unsigned char>(bytes[at]);
        // The first byte gives the length the sequence claims; a continuation byte (0x80 to 0xBF)
        // claims 0 and goes straight to the replacement. A claim is then checked against the bytes
        // left and by is_utf8. For 61 C3 28, "a" is copied, C3 claims two bytes but C3 28 is not
        // valid, so U+FFFD is written and only one byte is skipped, and "(" is still copied.
        const std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
        if (length != 0 && length <= bytes.size() - at && is_utf8(bytes.substr(at, length))) {
            out.append(bytes.substr(at, length));
            at += length;
        } else {
            out += "\xEF\xBF\xBD";
            // Moving on by one byte, not by the claimed length, keeps valid text that follows a
            // broken lead and guarantees that the loop ends. A sequence cut off at the end, such
            // as E2 82, gives two replacements.
            ++at;
        }
    }
}

}  // namespace

std::string decision_line(const diag::Decision& d, std::optional<std::string_view> record_key) {
    std::string line(diag::reason_text(d.reason));
    // What counts is whether a key is present, not whether it has bytes: a present but empty key
    // still gives "call-id".
    if (record_key) {
        line += " call-id ";
        append_lossy(line, *record_key);
    } else {
        line += " endpoint";
    }
    // The byte count is written only together with a message. A request gives, for example, " in
    // INVITE 812 bytes", and a response that was sent " out 200 640 bytes".
    if (d.message) {
        line += d.out ? " out " : " in ";
        if (const auto* request = std::get_if<diag::Decision::Request>(&*d.message)) {
            line += request->method;
        } else {
            line += number(std::get<diag::Decision::Response>(*d.message).status);
        }
        line += " " + number(d.bytes) + " bytes";
    }
    if (d.address) line += " " + diag::socket_text(*d.address);
    if (d.protocol) {
        line += ' ';
        line += d.protocol->token();
    }
    if (d.size) line += " size " + number(d.size->size) + " limit " + number(d.size->limit);
    return line;
}

void MediaEngine::log_signalling(const UaEvent& event, Instant now) {
    // Without a log nothing is built. The level is then read once, so that one event is judged by
    // one level throughout.
    if (!log_) return;
    const LogLevel at = log_->level();
    // The lines below are Warn or more detailed, so at Off or Error none could pass and the text
    // is not worth building.
    if (at <= LogLevel::Error) return;
    // A higher level value means more detail: a log at Info (3) takes Warn (2) and Info lines and
    // drops Debug (4). The sink may still turn down what it is handed.
    auto write = [&](LogLevel level, std::string_view target, const std::string& text) {
        if (at >= level) log_->admit(level, target, text, now);
    };
    // An event that names no account or call still gives a line, with "?" in place of the number.
    const std::string account = event.account ? number(event.account->value) : "?";
    const std::string call = event.call ? number(event.call->value) : "?";
    using Kd = UaEvent::Kind;
    switch (event.kind) {
        case Kd::Registered:
            // A missing time is written as 0. With 3600 and 1800 given for account 3, the text is
            // "account 3: registered for 3600 s, refreshing in 1800 s".
            write(LogLevel::Info, "registration",
                  "account " + account + ": registered for " + number(event.expires_s.value_or(0)) +
                      " s, refreshing in " + number(event.refresh_in_s.value_or(0)) + " s");
            return;
        case Kd::RegistrationFailed: {
            std::string text = "account " + account + ": registration failed, " +
                               std::string(name_of(event.failure.value_or(RegistrationFailure::Rejected)));
            if (event.status) text += ", status " + number(*event.status);
            // No retry time is read as no further attempt, while a present 0 still reads "retrying
            // in 0 s".
            text += event.retry_in_s ? ", retrying in " + number(*event.retry_in_s) + " s" : ", not retrying";
            write(LogLevel::Warn, "registration", text);
            return;
        }
        case Kd::Unregistered: write(LogLevel::Info, "registration", "account " + account + ": unregistered"); return;
        case Kd::IncomingCall:
            write(LogLevel::Info, "call",
                  event.account ? "call " + call + ": incoming on account " + account : "call " + call + ": incoming");
            return;
        case Kd::CallerVerified: {
            std::string text = "call " + call + ": caller " + event.verification.value_or("Unknown");
            if (event.attestation) text += std::string(", attestation ") + *event.attestation;
            if (event.verification_failure) text += ", " + *event.verification_failure;
            if (event.refused_status) text += ", refused " + number(*event.refused_status);
            // A caller turned away with a status is a warning; any other result of the check is
            // plain information.
            write(event.refused_status ? LogLevel::Warn : LogLevel::Info, "identity", text);
            return;
        }
        case Kd::CallConfirmed: write(LogLevel::Info, "call", "call " + call + ": confirmed"); return;
        case Kd::CallEnded: {
            // An event without a reason is logged as LocalHangup.
            std::string text = "call " + call + ": ended, " +
                               std::string(name_of(event.reason.value_or(CallEndReason::LocalHangup)));
            if (event.status) text += ", status " + number(*event.status);
            write(LogLevel::Info, "call", text);
            return;
        }
        // Kinds without a case of their own are logged by bare name, without the account or call
        // number.
        default: write(LogLevel::Debug, "signalling", std::string(name_of(event.kind))); return;
    }
}

// Works as log_signalling does, with one target for all its lines. The tests run in turn and each
// match returns, so one event gives at most one line.
void MediaEngine::log_media(const MediaEvent& event, CallHandle call, Instant now) {
    if (!log_) return;
    const LogLevel at = log_->level();
    if (at <= LogLevel::Error) return;
    auto write = [&](LogLevel level, const std::string& text) {
        if (at >= level) log_->admit(level, "media", text, now);
    };
    const std::string head = "call " + number(call.value) + ": ";
    if (event.get<MediaEvent::Started>()) return write(LogLevel::Info, head + "media started");
    if (event.get<MediaEvent::Stalled>()) return write(LogLevel::Warn, head + "inbound audio stopped arriving");
    if (event.get<MediaEvent::Resumed>()) return write(LogLevel::Info, head + "inbound audio resumed");
    if (const auto* ended = event.get<MediaEvent::Ended>()) {
        // The final counts come from the event itself, so the session need not exist any more when
        // the line is written.
        const auto& s = ended->statistics;
        return write(LogLevel::Info, head + "media ended, " +
                                         std::string(codec::display_name(static_cast<codec::Codec>(s.codec))) +
                                         ", sent " + number(s.packets_sent) + ", received " + number(s.quality.received) +
                                         ", lost " + number(s.quality.lost));
    }
    // What is left goes out at debug under its alternative's name, such as "call 7: PathChosen".
    write(LogLevel::Debug, head + std::string(name_of(event)));
}

}  // namespace kelvor
