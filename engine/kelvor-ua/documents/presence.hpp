#pragma once
// Presence documents: PIDF with the data-model person and RPID activities. The model
// keeps what a softphone shows and sends (entity, open or closed tuples with contact and
// notes, notes, a person's activities); `parse` reads a NOTIFY body into it under fixed
// limits and ignores everything else, `to_xml` writes the body of our own PUBLISH with
// every text escaped, refusing what XML cannot carry rather than sending it.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelvor-core/xml/reader.hpp"

namespace kelvor::ua {

enum class Basic : std::uint8_t { Open, Closed };

struct Contact {
    std::string uri;
    std::optional<std::uint16_t> priority;  // thousandths: a qvalue times 1,000
    friend bool operator==(const Contact&, const Contact&) = default;
};

struct Note {
    std::string text;
    std::optional<std::string> lang;  // the note's "xml:lang"

    Note() = default;
    explicit Note(std::string text_) : text(std::move(text_)) {}
    friend bool operator==(const Note&, const Note&) = default;
};

struct Tuple {
    std::string id;
    std::optional<Basic> basic;
    std::optional<Contact> contact;
    std::vector<Note> notes;
    std::optional<std::string> timestamp;  // as written

    Tuple() = default;
    Tuple(std::string id_, std::optional<Basic> basic_) : id(std::move(id_)), basic(basic_) {}
    friend bool operator==(const Tuple&, const Tuple&) = default;
};

struct Activity {
    enum class Kind : std::uint8_t { Away, Busy, OnThePhone, Meeting, Vacation, Unlisted, Other };
    Kind kind = Kind::Away;
    std::string text;  // Unlisted: the element's name; Other: its text
    friend bool operator==(const Activity&, const Activity&) = default;
};

struct Person {
    std::string id;
    std::vector<Activity> activities;
    friend bool operator==(const Person&, const Person&) = default;
};

struct Presence {
    struct Limits {
        static constexpr std::size_t bytes = 65'536;
        static constexpr std::size_t depth = 8;
        static constexpr std::size_t tokens = 4'096;
        static constexpr std::size_t text = 1'024;
        static constexpr std::size_t tuples = 64;
        static constexpr std::size_t notes = 16;  // of one list
        static constexpr std::size_t activities = 16;
    };

    std::string entity;  // the presentity's URI
    std::vector<Tuple> tuples;
    std::vector<Note> notes;  // directly under the root
    std::optional<Person> person;

    Presence() = default;
    explicit Presence(std::string entity_) : entity(std::move(entity_)) {}

    // Any tuple open.
    bool is_open() const noexcept;
    // The person's activities; none without a person.
    std::span<const Activity> activities() const noexcept;

    static std::expected<Presence, PresenceError> parse(std::string_view body);
    std::expected<std::string, PresenceError> to_xml() const;
    friend bool operator==(const Presence&, const Presence&) = default;
};

}  // namespace kelvor::ua
