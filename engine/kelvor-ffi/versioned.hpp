#pragma once
// Size-versioned records: a record may grow at its end between minor versions, so each
// one is read and written by the `size` its caller declares.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

#include "kelvor-ffi/status.hpp"

namespace kelvor::ffi {

inline constexpr std::size_t max_record_bytes = 65536;

// Why a record's declared size is refused; out of line, as every crossing that reads a
// record checks its size and almost none is refused.
[[gnu::cold, gnu::noinline]] inline std::unexpected<Refusal> size_refused(std::string_view name, const void* record,
                                                                           std::size_t smallest) {
    if (record == nullptr) return invalid(std::string(name) + " is null");
    std::size_t size = 0;
    std::memcpy(&size, record, sizeof size);
    if (size < smallest) {
        return refuse(status::unsupported_version, std::string(name) + " says it is " + std::to_string(size) +
                                                       " bytes and this build needs at least " +
                                                       std::to_string(smallest));
    }
    return refuse(status::unsupported_version, std::string(name) + " says it is " + std::to_string(size) +
                                                   " bytes, which is not a size any version of it has");
}

// The declared size of a record the caller passed, checked against what this build takes.
inline Checked<std::size_t> declared_size(std::string_view name, const void* record, std::size_t smallest) {
    if (record != nullptr) {
        std::size_t size = 0;
        std::memcpy(&size, record, sizeof size);
        if (size >= smallest && size <= max_record_bytes) [[likely]] return size;
    }
    return size_refused(name, record, smallest);
}

// A record the caller filled: members it does not have read as zero, and bytes past this
// build's record must be zero.
template <class Record>
Checked<Record> read_record(std::string_view name, const Record* in, std::size_t smallest) {
    auto size = declared_size(name, in, smallest);
    if (!size) [[unlikely]] return std::unexpected(std::move(size.error()));
    Record out;
    // A caller built against this header declares this build's size: one copy of a
    // known length, which the compiler lays out inline.
    if (*size == sizeof(Record)) [[likely]] {
        std::memcpy(&out, in, sizeof(Record));
        return out;
    }
    std::memset(&out, 0, sizeof out);
    std::memcpy(&out, in, std::min(*size, sizeof(Record)));
    if (*size > sizeof(Record)) {
        const auto* tail = reinterpret_cast<const unsigned char*>(in) + sizeof(Record);
        const std::size_t extra = *size - sizeof(Record);
        if (std::any_of(tail, tail + extra, [](unsigned char b) { return b != 0; })) {
            return refuse(status::not_supported, std::string(name) + " carries " + std::to_string(extra) +
                                                     " bytes this build does not know, and they are not zero, so "
                                                     "something was set that nothing here reads");
        }
    }
    out.size = std::min(*size, sizeof(Record));
    return out;
}

// Writes `value` up to the caller's declared size (already checked), zeroing what lies
// past this build's record.
template <class Record>
void write_record(Record* out, std::size_t declared, Record value) {
    if (declared == sizeof(Record)) [[likely]] {
        value.size = sizeof(Record);
        std::memcpy(out, &value, sizeof(Record));
        return;
    }
    const std::size_t filled = std::min(declared, sizeof(Record));
    value.size = filled;
    std::memcpy(out, &value, filled);
    if (declared > sizeof(Record)) {
        std::memset(reinterpret_cast<unsigned char*>(out) + sizeof(Record), 0, declared - sizeof(Record));
    }
}

// Checks the caller's size and writes the record.
template <class Record>
Checked<> put_record(std::string_view name, Record* out, std::size_t smallest, const Record& value) {
    auto size = declared_size(name, out, smallest);
    if (!size) return std::unexpected(std::move(size.error()));
    write_record(out, *size, value);
    return {};
}

}  // namespace kelvor::ffi
