// The STUN message layer every NAT piece goes through: a zero-copy reader
// (`Message`) over borrowed bytes and a writer (`MessageBuilder`), with message
// integrity (HMAC-SHA1 and HMAC-SHA256) and FINGERPRINT on both sides. The reader
// keeps offsets into the caller's bytes and never allocates.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelvor-base/ip_addr.hpp"

namespace kelvor::nat::stun {

using Bytes = std::span<const std::uint8_t>;
using TransactionId = std::array<std::uint8_t, 12>;

inline constexpr std::uint32_t kMagicCookie = 0x2112A442;
inline constexpr std::size_t kHeaderSize = 20;
inline constexpr std::uint32_t kFingerprintXor = 0x5354554E;

enum class Class : std::uint8_t { Request = 0, Indication = 1, Success = 2, Error = 3 };

namespace method {
inline constexpr std::uint16_t Binding = 0x001;
inline constexpr std::uint16_t Allocate = 0x003;
inline constexpr std::uint16_t Refresh = 0x004;
inline constexpr std::uint16_t Send = 0x006;
inline constexpr std::uint16_t Data = 0x007;
inline constexpr std::uint16_t CreatePermission = 0x008;
inline constexpr std::uint16_t ChannelBind = 0x009;
}  // namespace method

namespace attr {
inline constexpr std::uint16_t MappedAddress = 0x0001;
inline constexpr std::uint16_t Username = 0x0006;
inline constexpr std::uint16_t MessageIntegrity = 0x0008;
inline constexpr std::uint16_t ErrorCode = 0x0009;
inline constexpr std::uint16_t UnknownAttributes = 0x000A;
inline constexpr std::uint16_t ChannelNumber = 0x000C;
inline constexpr std::uint16_t Lifetime = 0x000D;
inline constexpr std::uint16_t XorPeerAddress = 0x0012;
inline constexpr std::uint16_t Data = 0x0013;
inline constexpr std::uint16_t Realm = 0x0014;
inline constexpr std::uint16_t Nonce = 0x0015;
inline constexpr std::uint16_t XorRelayedAddress = 0x0016;
inline constexpr std::uint16_t RequestedAddressFamily = 0x0017;
inline constexpr std::uint16_t EvenPort = 0x0018;
inline constexpr std::uint16_t RequestedTransport = 0x0019;
inline constexpr std::uint16_t DontFragment = 0x001A;
inline constexpr std::uint16_t MessageIntegritySha256 = 0x001C;
inline constexpr std::uint16_t PasswordAlgorithm = 0x001D;
inline constexpr std::uint16_t XorMappedAddress = 0x0020;
inline constexpr std::uint16_t ReservationToken = 0x0022;
inline constexpr std::uint16_t Priority = 0x0024;
inline constexpr std::uint16_t UseCandidate = 0x0025;
inline constexpr std::uint16_t AdditionalAddressFamily = 0x8000;
inline constexpr std::uint16_t AddressErrorCode = 0x8001;
inline constexpr std::uint16_t PasswordAlgorithms = 0x8002;
inline constexpr std::uint16_t Icmp = 0x8004;
inline constexpr std::uint16_t Software = 0x8022;
inline constexpr std::uint16_t AlternateServer = 0x8023;
inline constexpr std::uint16_t Fingerprint = 0x8028;
inline constexpr std::uint16_t IceControlled = 0x8029;
inline constexpr std::uint16_t IceControlling = 0x802A;
}  // namespace attr

// Password algorithm numbers.
inline constexpr std::uint16_t kAlgorithmMd5 = 1;
inline constexpr std::uint16_t kAlgorithmSha256 = 2;

enum class IntegrityOrder : std::uint8_t { NoIntegrity, Sha1First, Sha256First };
enum class Verification : std::uint8_t { Absent, Valid, Invalid };
enum class Integrity : std::uint8_t { None, Sha1, Sha256 };

// Why bytes are not a STUN message. The numbers carried depend on the kind:
//   TooShort: a = bytes present, b = 20 needed
//   BadCookie: a = the value found
//   UnalignedLength: a = the length field
//   LengthMismatch: a = declared size (20 + length), b = bytes present
//   AttributeOverrun: a = offset, b = bytes needed, c = bytes remaining
//   BadAttributeLength: a = type, b = length
//   BadAddress: a = type
//   BadErrorCode: a = class, b = number
struct ParseError {
    enum class Kind : std::uint8_t {
        TooShort, NotStun, BadCookie, UnalignedLength, LengthMismatch, AttributeOverrun,
        BadAttributeLength, BadAddress, BadErrorCode,
    };
    Kind kind = Kind::NotStun;
    std::uint32_t a = 0;
    std::uint32_t b = 0;
    std::uint32_t c = 0;

    std::string message() const;
    friend bool operator==(const ParseError&, const ParseError&) = default;
};

// Why the builder refused an operation (its bytes are then unchanged).
//   Order: a = the type refused; ValueTooLong: a = type, b = length;
//   MessageTooLong: a = the length; BadErrorCode: a = the code.
struct BuildError {
    enum class Kind : std::uint8_t { Order, ValueTooLong, MessageTooLong, BadErrorCode };
    Kind kind = Kind::Order;
    std::uint32_t a = 0;
    std::uint32_t b = 0;

    std::string message() const;
    friend bool operator==(const BuildError&, const BuildError&) = default;
};

// One attribute as it stands in the message: `offset` is where its type field
// starts, counted from the first header byte.
struct Attribute {
    std::uint16_t type = 0;
    std::size_t offset = 0;
    Bytes value;
};

struct ErrorCode {
    std::uint16_t code = 0;
    Bytes reason;
};

struct UnknownAttributes {
    std::array<std::uint16_t, 8> types{};
    std::uint8_t count = 0;
    bool more = false;
    std::span<const std::uint16_t> list() const { return {types.data(), count}; }
};

class Message;

// Every attribute in order, visible or not.
class Attributes {
public:
    class iterator {
    public:
        using value_type = Attribute;
        using difference_type = std::ptrdiff_t;
        iterator() = default;
        iterator(Bytes msg, std::size_t pos) : msg_(msg), pos_(pos) {}
        Attribute operator*() const;
        iterator& operator++();
        iterator operator++(int) { auto t = *this; ++*this; return t; }
        friend bool operator==(const iterator& a, const iterator& b) { return a.pos_ == b.pos_; }

    private:
        Bytes msg_;
        std::size_t pos_ = 0;
    };
    iterator begin() const { return {msg_, kHeaderSize}; }
    iterator end() const { return {msg_, msg_.size()}; }

private:
    // Only over the bytes of a message that parsed, whose attributes fit.
    friend class Message;
    explicit Attributes(Bytes msg) : msg_(msg) {}
    Bytes msg_;
};

// The algorithm numbers of a PASSWORD-ALGORITHMS value, in order.
class OfferedAlgorithms {
public:
    explicit OfferedAlgorithms(Bytes value) : value_(value) {}
    std::optional<std::uint16_t> next();

private:
    Bytes value_;
    std::size_t pos_ = 0;
};

class Message {
public:
    // One whole datagram.
    static std::expected<Message, ParseError> parse(Bytes bytes);
    // The message at the start of a longer buffer; covers exactly its 20 + length bytes.
    static std::expected<Message, ParseError> parse_prefix(Bytes bytes);

    Bytes bytes() const { return bytes_; }
    std::size_t size() const { return bytes_.size(); }
    std::uint16_t method() const { return method_; }
    Class message_class() const { return class_; }
    const TransactionId& transaction_id() const { return id_; }
    IntegrityOrder integrity_order() const { return order_; }
    std::size_t integrity_limit() const { return limit_; }

    bool visible(const Attribute& a) const;
    Attributes attributes() const { return Attributes(bytes_); }
    std::optional<Attribute> locate(std::uint16_t type) const;
    // Calls `f` with every visible attribute of that type, in order.
    template <class F>
    void find_all(std::uint16_t type, F&& f) const {
        for (Attribute a : attributes())
            if (a.type == type && visible(a)) f(a);
    }

    std::optional<Bytes> username() const;
    std::optional<ErrorCode> error_code() const;
    std::optional<SocketAddr> mapped_address() const;
    std::optional<SocketAddr> alternate_server() const;
    std::optional<SocketAddr> xor_mapped_address() const;
    std::optional<std::uint32_t> priority() const;
    std::optional<std::uint64_t> ice_controlling() const;
    std::optional<std::uint64_t> ice_controlled() const;
    Integrity has_integrity() const;

    Verification verify_integrity(Bytes key) const;
    Verification verify_integrity_sha256(Bytes key) const;
    Verification verify_fingerprint() const;
    std::optional<UnknownAttributes> check_comprehension() const;

private:
    Message() = default;
    Verification verify_mac(std::uint16_t type, Bytes key) const;

    Bytes bytes_;
    std::uint16_t method_ = 0;
    Class class_ = Class::Request;
    TransactionId id_{};
    std::size_t limit_ = 0;
    IntegrityOrder order_ = IntegrityOrder::NoIntegrity;
};

// The type field of a header: the 12-bit method and the 2-bit class interleaved.
std::uint16_t message_type(Class cls, std::uint16_t method);

class MessageBuilder {
public:
    enum class State : std::uint8_t { Open, AfterIntegrity, AfterIntegritySha256, AfterFingerprint };

    MessageBuilder(Class cls, std::uint16_t method, const TransactionId& id);
    // The same, writing into `storage` (emptied first): a builder given back what an
    // earlier one took allocates nothing while the message fits what that one grew to.
    MessageBuilder(Class cls, std::uint16_t method, const TransactionId& id, std::vector<std::uint8_t> storage);

    std::expected<void, BuildError> add(std::uint16_t type, Bytes value);
    std::expected<void, BuildError> add_xor_address(std::uint16_t type, const SocketAddr& address);
    std::expected<void, BuildError> add_error_code(std::uint16_t code, std::string_view reason);
    std::expected<void, BuildError> add_unknown_attributes(std::span<const std::uint16_t> types);
    std::expected<void, BuildError> add_message_integrity(Bytes key);
    std::expected<void, BuildError> add_message_integrity_sha256(Bytes key);
    std::expected<void, BuildError> add_fingerprint();
    void set_length(std::uint16_t n);

    Bytes bytes() const { return bytes_; }
    State state() const { return state_; }
    const TransactionId& transaction_id() const { return id_; }
    // The finished message; the builder is empty afterwards.
    std::vector<std::uint8_t> take() { return std::move(bytes_); }

private:
    std::expected<void, BuildError> check_order(std::uint16_t type) const;
    std::expected<void, BuildError> append(std::uint16_t type, Bytes value);

    std::vector<std::uint8_t> bytes_;
    TransactionId id_;
    State state_ = State::Open;
};

// CRC-32 as zlib computes it (reflected ISO-HDLC polynomial), continued from `crc`.
std::uint32_t crc32(Bytes data, std::uint32_t crc = 0);

}  // namespace kelvor::nat::stun
