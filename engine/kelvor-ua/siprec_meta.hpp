#pragma once
// Recording metadata of a call recorded to a SIPREC server (RFC 7865, RFC 7866): the
// model, built from the media engine's view of the call; the primitive XML writer and
// the document writer over it; the identifiers; the two-part body of a recording offer;
// and the reader step that stores the text of a closed leaf element.
//
// Every value that reaches the document is escaped and held to 1024 bytes, escaped or
// not: display names and addresses come from the far end.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvor-core/msg/multipart.hpp"

namespace kelvor {
struct RawMessage;
}

namespace kelvor::ua::siprec {

struct SiprecError {
    enum class Kind : std::uint8_t {
        Malformed, Refused, TooLarge, NotUtf8, NotRecording, MissingAttribute, UnknownReference, IllegalValue,
        UnknownLabel, Multipart, MissingPart,
    };
    Kind kind = Kind::Malformed;
    std::string text;              // the detail of the cases that carry one
    MultipartError multipart{};    // Multipart

    static SiprecError of(Kind k, std::string_view t = {}) { return {k, std::string(t), {}}; }
    static SiprecError illegal(std::string_view t) { return of(Kind::IllegalValue, t); }
    std::string message() const;
    friend bool operator==(const SiprecError&, const SiprecError&) = default;
};

// ---- the model ------------------------------------------------------------------------

struct Group {
    std::string group_id;
    std::optional<std::string> associate_time;
    std::optional<std::string> disassociate_time;
};
struct Session {
    std::string session_id;
    std::vector<std::string> sip_session_ids;
    std::optional<std::string> group_ref;
    std::optional<std::string> start_time;
    std::optional<std::string> end_time;
};
struct Name {
    std::optional<std::string> lang;  // xml:lang
    std::string text;
};
struct NameId {
    std::string aor;
    std::vector<Name> names;
};
struct Participant {
    std::string participant_id;
    std::vector<NameId> name_ids;
};
struct Stream {
    std::string stream_id;
    std::string session_id;
    std::optional<std::string> label;
};
struct SessionRecordingAssoc {
    std::string session_id;
    std::optional<std::string> associate_time;
    std::optional<std::string> disassociate_time;
};
struct ParticipantSessionAssoc {
    std::string participant_id;
    std::string session_id;
    std::optional<std::string> associate_time;
    std::optional<std::string> disassociate_time;
};
struct ParticipantStreamAssoc {
    std::string participant_id;
    std::vector<std::string> send;
    std::vector<std::string> recv;
};

struct RecordingMetadata {
    bool partial = false;
    std::vector<Group> groups;
    std::vector<Session> sessions;
    std::vector<Participant> participants;
    std::vector<Stream> streams;
    std::vector<SessionRecordingAssoc> session_recording_assocs;
    std::vector<ParticipantSessionAssoc> participant_session_assocs;
    std::vector<ParticipantStreamAssoc> participant_stream_assocs;

    // A complete document's references must all name something; a partial one is not checked.
    std::expected<void, SiprecError> validate() const;
    // The rs-metadata document; no text at all when any value is refused.
    std::expected<std::string, SiprecError> to_xml() const;
    // Reads a received document: at most 65,535 bytes of UTF-8, elements at most 32
    // deep and 4,096 in all, values at most 1,024 bytes. No document type declaration
    // and no entity but the five predefined ones and character references; elements
    // this reader does not know are skipped.
    static std::expected<RecordingMetadata, SiprecError> parse(std::string_view document);
};

// ---- a recorded call as the media engine describes it -----------------------------------

struct RecordedStream {
    std::string stream_id;
    std::string label;  // the stream's a=label in the recording offer
};
struct RecordedParty {
    std::string participant_id;
    std::string aor;
    std::optional<std::string> name;
    std::vector<RecordedStream> streams;
};
struct RecordedCall {
    std::string session_id;
    std::vector<RecordedParty> parties;
    std::optional<std::string> sip_session_id;
    std::optional<std::string> group_id;
    std::optional<std::string> associate_time;

    RecordingMetadata metadata() const;
};

// The 24-character identifier (padded standard base64) of 16 bytes.
std::string metadata_id(std::span<const std::uint8_t, 16> bytes);

// ---- the primitive writer ---------------------------------------------------------------

using Attribute = std::pair<std::string_view, std::string_view>;

class Writer {
public:
    static constexpr std::size_t kValueLimit = 1024;

    // Indentation, "<name", the attributes escaped, ">".
    std::expected<void, SiprecError> start(std::size_t depth, std::string_view name,
                                           std::span<const Attribute> attributes = {});
    // `start` and a line feed.
    std::expected<void, SiprecError> open(std::size_t depth, std::string_view name,
                                          std::span<const Attribute> attributes = {});
    // `start`, the text escaped, the end tag and a line feed.
    std::expected<void, SiprecError> leaf(std::size_t depth, std::string_view name,
                                          std::span<const Attribute> attributes, std::string_view text);
    void close(std::size_t depth, std::string_view name);
    void raw(std::string_view text) { out_.append(text); }
    // Appends `text` escaped for an attribute or for element content. A refused value
    // leaves what was appended before it; the caller drops the whole document.
    std::expected<void, SiprecError> escaped(std::string_view text, bool in_attribute);

    const std::string& text() const noexcept { return out_; }
    std::string take() && { return std::move(out_); }

private:
    void indent(std::size_t depth) { out_.append(2 * depth, ' '); }
    std::string out_;
};

// ---- the recording offer's body -----------------------------------------------------------

// multipart/mixed: the SDP, then the document with Content-Disposition recording-session.
std::expected<BuiltMultipart, MultipartError> written_session_body(std::string_view sdp, std::string_view metadata);

// The two parts of a received recording offer, borrowed from the message's body.
struct RecordingParts {
    std::string_view sdp;
    std::string_view metadata;
};
// Finds the SDP part and the metadata part (by its recording-session disposition, else
// by type) of a recording offer's multipart body, read under fixed limits; the document
// itself is left to the metadata reader.
std::expected<RecordingParts, SiprecError> recording_parts(const RawMessage& message);

// A received recording offer: its metadata and its SDP part's body.
struct RecordingOffer {
    RecordingMetadata metadata;
    std::string_view sdp;
};
std::expected<RecordingOffer, SiprecError> read_raw_recording_offer(const RawMessage& message);

// ---- the reader's leaf step ---------------------------------------------------------------

// The reader's state as far as closing a leaf element touches it.
struct Walk {
    enum class Leaf : std::uint8_t {
        None, Datamode,
        GroupAssociateTime, GroupDisassociateTime,
        SipSessionId, GroupRef, StartTime, EndTime,
        Label,
        RecordingAssociateTime, RecordingDisassociateTime,
        ParticipantAssociateTime, ParticipantDisassociateTime,
        Send, Recv,
        Name,
    };
    // Send and recv ids held by one participant-stream association at most.
    static constexpr std::size_t kStreamReferences = 512;

    RecordingMetadata doc;
    Leaf leaf = Leaf::None;
    std::size_t leaf_depth = 0;
    std::string collected;

    // Starts collecting the text of a leaf element opened at `depth`.
    void begin(Leaf kind, std::size_t depth) {
        leaf = kind;
        leaf_depth = depth;
        collected.clear();
    }
    // Stores the leaf's text when the element closing at `depth` is the leaf being collected.
    std::expected<void, SiprecError> close(std::size_t depth);
};

}  // namespace kelvor::ua::siprec
