#include "kelvor-core/sdp/error.hpp"

#include "kelvor-base/overload.hpp"

#include <charconv>

namespace kelvor::sdp {
namespace {

std::string num(std::uint64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

}  // namespace

std::string SdpError::message() const {
    using S = SdpError;
    return std::visit(
        Overload{
            [](const S::NotUtf8&) { return std::string("not UTF-8"); },
            [](const S::Empty&) { return std::string("empty session description"); },
            [](const S::BadLine& e) { return "line " + num(e.line) + " is not type=value"; },
            [](const S::UnknownType& e) {
                return "unknown type letter '" + std::string(1, e.kind) + "' on line " + num(e.line);
            },
            [](const S::OutOfOrder& e) {
                return std::string(1, e.kind) + "= out of order on line " + num(e.line);
            },
            [](const S::UnsupportedVersion&) { return std::string("only SDP version 0 exists"); },
            [](const S::Missing& e) { return "no " + std::string(e.line_type) + " line"; },
            [](const S::BadNumber& e) { return "malformed number on line " + num(e.line); },
            [](const S::Incomplete& e) { return "line " + num(e.line) + " is missing sub-fields"; },
            [](const S::StreamCount& e) {
                return "the offer has " + num(e.offered) + " streams and the answer " + num(e.answered);
            },
            [](const S::NoCommonFormat& e) {
                return "stream " + num(e.stream) + " was accepted with no offered format";
            },
            [](const S::BodyTooLarge& e) { return "body exceeds " + num(e.limit) + " bytes"; },
            [](const S::LineTooLong& e) {
                return "line " + num(e.line) + " exceeds " + num(e.limit) + " bytes";
            },
            [](const S::TooManyStreams& e) { return "more than " + num(e.limit) + " media descriptions"; },
            [](const S::TooManyAttributes& e) { return "more than " + num(e.limit) + " attributes"; },
            [](const S::TooManyAttributesInSection& e) {
                return "more than " + num(e.limit) + " attributes in one section";
            },
            [](const S::TooManyFormats& e) { return "more than " + num(e.limit) + " formats on one m= line"; },
            [](const S::NoSuchStream& e) { return "there is no stream " + num(e.stream); },
            [](const S::StreamMismatch& e) {
                return "we describe " + num(e.local) + " streams and the peer " + num(e.remote);
            },
            [](const S::NoAddress& e) { return "stream " + num(e.stream) + " has no connection address"; },
            [](const S::NoCodec& e) { return "stream " + num(e.stream) + " settled on no codec"; },
            [](const S::CryptoNotOffered& e) {
                return "stream " + num(e.stream) + " names keys that were never offered";
            },
            [](const S::CryptoMissing& e) { return "stream " + num(e.stream) + " is secured and has no keys"; },
            [](const S::CryptoKeyReused& e) {
                return "stream " + num(e.stream) + " came back with a key we sent";
            },
        },
        value);
}

}  // namespace kelvor::sdp
