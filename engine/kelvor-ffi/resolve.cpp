// Name resolution hand-off: the host's answers to a dialog's next-hop question (socket
// addresses) and to an account's DNS questions (records as text).
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelvor-ffi/error.hpp"
#include "kelvor-ffi/resolve.hpp"
#include "kelvor-ffi/stack.hpp"
#include "kelvor-ffi/text.hpp"
#include "kelvor-ua/agent.hpp"

namespace kelvor::ffi {
namespace {

// Only the view shrinks, so the result still points into the caller's text and lives no longer
// than it does. Text made up of blanks alone comes back empty.
std::string_view trim(std::string_view s) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

// Unsigned decimal, an optional leading plus sign; a lone sign is no number.
std::optional<std::uint64_t> unsigned_number(std::string_view text, std::uint64_t most) {
    // from_chars takes no plus sign, so one is dropped here: "+5" reads as 5, "+" is left empty
    // and refused, and "++5" fails at the second sign. A minus sign fails as well, because the
    // value is unsigned.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops quietly at the first character it can't use, so the end pointer has to be
    // compared: "12x" would otherwise read as 12. A number too big for 64 bits arrives as an
    // error, and one that fits is still held to `most`, so 65536 fails where 65535 is the limit.
    if (error != std::errc{} || end != text.data() + text.size() || value > most) return std::nullopt;
    return value;
}

// A DNS name as a record carries it: labels of letters, digits, hyphens and underscores
// between dots, an optional final dot, or the root alone. Anything else could smuggle a
// second record or a URI part into what the locator asks next.
bool host_name(std::string_view name) {
    if (name == ".") return true;
    // The final dot goes before the length is measured, so "a.b." counts as 3 characters towards
    // the 253. Just one dot is dropped: "a.." becomes "a.", which the last line refuses for its
    // empty label.
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    if (name.empty() || name.size() > 253) return false;
    // Counts the characters since the last dot. A dot that finds it at 0 ends an empty label,
    // which is how ".a" and "a..b" are refused.
    std::size_t label = 0;
    for (char c : name) {
        if (c == '.') {
            if (label == 0) return false;
            label = 0;
            continue;
        }
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                             c == '_';
        // The count rises only for an allowed character, and the 64th in one label is refused.
        if (!allowed || ++label > 63) return false;
    }
    return label != 0;
}

// NAPTR flags and service: the surrounding quotes go; no quote may remain inside, nor a
// control byte, whatever reader the text came through.
std::optional<std::string_view> unquoted(std::string_view field) {
    // Quotes are removed only as a pair: "U" in quotes becomes U, and two quotes with nothing
    // between them become an empty field, which is accepted. A single quote character is too short
    // to be a pair, stays in place and is refused by the next test.
    if (field.size() >= 2 && field.front() == '"' && field.back() == '"') field = field.substr(1, field.size() - 2);
    if (field.find('"') != std::string_view::npos) return std::nullopt;
    // The cast matters where char is signed: a byte of 0x80 or more would be negative, compare
    // below 0x20 and be refused as a control byte.
    if (std::ranges::any_of(field, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }))
        return std::nullopt;
    return field;
}

// The index counts from 0, so the second entry of an answer is reported as record 1.
std::string prefix(std::size_t index) { return "record " + std::to_string(index) + " of the answer "; }

Checked<Record> read_entry(RecordType type, std::size_t index, std::string_view entry) {
    // The text reader already refused tab, CR, LF and form feed, so fields stand between
    // spaces alone.
    constexpr std::size_t most_fields = 6;
    // Views into `entry`, filled from the left. Runs of spaces count as one separator, because the
    // loop steps over each space before it looks for the next field.
    std::string_view fields[most_fields];
    std::size_t count = 0;
    for (std::size_t at = 0; at < entry.size();) {
        if (entry[at] == ' ') {
            ++at;
            continue;
        }
        const std::size_t end = std::min(entry.find(' ', at), entry.size());
        // The guard keeps a seventh field from being written past the array, while the count goes
        // on rising so that the comparison below still sees too many.
        if (count < most_fields) fields[count] = entry.substr(at, end - at);
        ++count;
        at = end;
    }
    const std::size_t wanted = type == RecordType::Naptr ? 6 : type == RecordType::Srv ? 5 : 2;
    if (count != wanted) {
        return invalid(prefix(index) + "is " + quoted(entry) + ": " + std::to_string(wanted) +
                       " fields, the time-to-live first, make one of the kind asked for");
    }
    auto ttl = unsigned_number(fields[0], UINT32_MAX);
    if (!ttl) return invalid(prefix(index) + "has no time-to-live a DNS record could carry at field 0");
    const Duration life{*ttl, 0};

    // The limit of 65535 is applied before the cast, so narrowing to 16 bits cannot change the
    // value.
    auto sixteen = [&](std::size_t field, std::string_view name) -> Checked<std::uint16_t> {
        auto value = unsigned_number(fields[field], 65535);
        if (!value) {
            return invalid(prefix(index) + "has no " + std::string(name) + " a DNS record could carry at field " +
                           std::to_string(field));
        }
        return static_cast<std::uint16_t>(*value);
    };
    // The view returned points into the answer's text; nothing is copied at this point.
    auto name_at = [&](std::size_t field) -> Checked<std::string_view> {
        if (!host_name(fields[field])) {
            return invalid(prefix(index) + "names " + quoted(fields[field]) + " at field " + std::to_string(field) +
                           ", which is not a host name: its labels are letters, digits, hyphens and underscores");
        }
        return fields[field];
    };

    switch (type) {
    case RecordType::A:
    case RecordType::Aaaa: {
        auto ip = IpAddr::parse(fields[1]);
        if (!ip) return invalid(prefix(index) + "has no address a DNS record could carry at field 1");
        const bool want_v4 = type == RecordType::A;
        // An address that parses can still be of the wrong family: an IPv6 address in answer to an
        // A question is refused rather than passed on under the wrong type.
        if (ip->is_v4() != want_v4) {
            return invalid(prefix(index) + "names " + std::string(fields[1]) + ", and an " +
                           (want_v4 ? "A lookup answers with an IPv4" : "AAAA lookup answers with an IPv6") +
                           " address");
        }
        return Record::address(life, *ip);
    }
    case RecordType::Srv: {
        // The fields follow the order of a zone file: "300 10 5 5060 sip.example.com" gives
        // priority 10, weight 5, port 5060 and the target last. Each is checked before any is
        // stored, so the error names the first bad field.
        SrvRecord srv;
        auto priority = sixteen(1, "priority");
        if (!priority) return std::unexpected(std::move(priority.error()));
        auto weight = sixteen(2, "weight");
        if (!weight) return std::unexpected(std::move(weight.error()));
        auto port = sixteen(3, "port");
        if (!port) return std::unexpected(std::move(port.error()));
        auto target = name_at(4);
        if (!target) return std::unexpected(std::move(target.error()));
        srv.priority = *priority;
        srv.weight = *weight;
        srv.port = *port;
        srv.target = *target;
        return Record::srv(life, srv);
    }
    case RecordType::Naptr: {
        NaptrRecord naptr;
        auto order = sixteen(1, "order");
        if (!order) return std::unexpected(std::move(order.error()));
        auto preference = sixteen(2, "preference");
        if (!preference) return std::unexpected(std::move(preference.error()));
        // The entry was split at spaces without regard to quotes, so a quoted value with a space
        // inside has already failed the field count. What arrives here is one whole field, with or
        // without its quotes.
        auto flags = unquoted(fields[3]);
        if (!flags) return invalid(prefix(index) + "has no flags a DNS record could carry at field 3");
        auto service = unquoted(fields[4]);
        if (!service) return invalid(prefix(index) + "has no service a DNS record could carry at field 4");
        // The root "." passes host_name, so a NAPTR record that names no replacement can be
        // written that way.
        auto replacement = name_at(5);
        if (!replacement) return std::unexpected(std::move(replacement.error()));
        naptr.order = *order;
        naptr.preference = *preference;
        naptr.flags = *flags;
        naptr.service = *service;
        naptr.replacement = *replacement;
        return Record::naptr(life, naptr);
    }
    }
    // Reached only when `type` holds a value outside the four cases, since each case returns.
    return invalid(prefix(index) + "is of no record type this library reads");
}

// Zero means that the host names no protocol. That is a success holding an empty optional, which
// callers must keep apart from the error given for a number read_protocol refuses.
Checked<std::optional<TransportProtocol>> protocol_given(std::uint32_t protocol) {
    if (protocol == 0) return std::optional<TransportProtocol>{};
    auto read = read_protocol(protocol);
    if (!read) return std::unexpected(std::move(read.error()));
    return std::optional<TransportProtocol>{*read};
}

}  // namespace

Checked<std::vector<Record>> read_dns_records(RecordType type, std::string_view text) {
    std::vector<Record> records;
    // Entries are counted as commas plus one, so the limit is applied before anything is reserved
    // or parsed: 63 commas make 64 records, the most allowed. Empty text counts as one entry,
    // which read_entry then refuses for having no fields.
    const std::size_t entries = static_cast<std::size_t>(std::count(text.begin(), text.end(), ',')) + 1;
    if (entries > max_answer_records) {
        return invalid("the answer has " + std::to_string(entries) + " records, and one carries at most " +
                       std::to_string(max_answer_records));
    }
    records.reserve(entries);
    std::size_t index = 0;
    for (std::size_t at = 0;; ++index) {
        const std::size_t comma = text.find(',', at);
        const std::string_view entry = trim(text.substr(at, comma == std::string_view::npos ? text.npos : comma - at));
        auto record = read_entry(type, index, entry);
        // One bad entry refuses the whole answer; the records already read are dropped with the
        // vector, so a caller never sees part of a list.
        if (!record) return std::unexpected(std::move(record.error()));
        records.push_back(*record);
        if (comma == std::string_view::npos) break;
        // After a trailing comma this equals the text's length, where substr still gives an empty
        // view. The loop therefore makes one more round, and the empty entry is refused instead of
        // being ignored.
        at = comma + 1;
    }
    return records;
}

}  // namespace kelvor::ffi

using namespace kelvor::ffi;
using kelvor::Instant;

extern "C" {

uint32_t kelvor_stack_resolved(uint64_t stack, uint64_t dialog, const char* addresses, size_t addresses_len,
                               uint32_t protocol) {
    return boundary([&]() -> Checked<> {
        // The whole list and the protocol are read before the stack is entered, so an argument
        // refused here has not reached the agent and the dialog's question is still unanswered.
        auto text = read_required_text("addresses", addresses, addresses_len);
        if (!text) return std::unexpected(std::move(text.error()));
        std::vector<kelvor::SocketAddr> list;
        std::size_t index = 0;
        for (std::size_t at = 0;; ++index) {
            const std::size_t comma = text->find(',', at);
            const std::string_view entry =
                trim(text->substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at));
            // Tested apart from parsing so that the message can name the cause: both "a:1,,b:2"
            // and "a:1," stop at position 1.
            if (entry.empty()) {
                return invalid("addresses names nothing at position " + std::to_string(index) +
                               ", so the list has a stray comma");
            }
            auto address = parse_address(entry);
            if (!address) {
                return invalid("addresses names " + std::string(entry) + " at position " + std::to_string(index) +
                               ", which is not a host:port this library can read; a name is what this call answers, "
                               "not what it takes");
            }
            // The order written by the host is kept, and duplicates are passed on as they are.
            list.push_back(*address);
            if (comma == std::string_view::npos) break;
            at = comma + 1;
        }
        auto chosen = protocol_given(protocol);
        if (!chosen) return std::unexpected(std::move(chosen.error()));
        return with_stack(stack, std::nullopt, [&](StackEntry&, StackState& state, Instant) -> Checked<> {
            auto id = state.dialogs.get(dialog);
            if (!id) return std::unexpected(std::move(id.error()));
            // The dialog table's own handle behind the small identifier the event named.
            auto it = std::find_if(state.dialog_ids.begin(), state.dialog_ids.end(),
                                   [&](const auto& kv) { return kv.second == *id; });
            // dialog_ids is keyed by the agent's handle and holds the host's identifier as its
            // value, so finding an entry from the host's side takes a walk through the table. An
            // identifier that is known but has no entry here is reported as stale.
            if (it == state.dialog_ids.end()) return refuse(status::stale_handle, "what the handle named is gone");
            // The key packs two 32-bit halves, the first in the upper bits: 0x0000000200000005
            // becomes Raw{2, 5}. The code that fills dialog_ids has to pack them in the same
            // order.
            const kelvor::DialogId inner(kelvor::Raw{static_cast<std::uint32_t>(it->first >> 32),
                                                     static_cast<std::uint32_t>(it->first)});
            // False means the agent no longer has this dialog, so both tables drop it and later
            // calls find it stale at once. `forget` must come first, because erasing makes `it`
            // invalid.
            if (!state.agent->resolved(inner, list, *chosen)) {
                state.dialogs.forget(it->second);
                state.dialog_ids.erase(it);
                return refuse(status::stale_handle, "what the handle named is gone");
            }
            return {};
        });
    });
}

uint32_t kelvor_stack_unresolved(uint64_t stack, uint64_t dialog) {
    return boundary([&]() -> Checked<> {
        return with_stack(stack, std::nullopt, [&](StackEntry&, StackState& state, Instant) -> Checked<> {
            // The identifier goes through the same two steps as in kelvor_stack_resolved: first
            // the host's handle, then the agent's handle behind it.
            auto id = state.dialogs.get(dialog);
            if (!id) return std::unexpected(std::move(id.error()));
            auto it = std::find_if(state.dialog_ids.begin(), state.dialog_ids.end(),
                                   [&](const auto& kv) { return kv.second == *id; });
            if (it == state.dialog_ids.end()) return refuse(status::stale_handle, "what the handle named is gone");
            const kelvor::DialogId inner(kelvor::Raw{static_cast<std::uint32_t>(it->first >> 32),
                                                     static_cast<std::uint32_t>(it->first)});
            // No address: the dialog's requests, which waited for one, cannot go anywhere.
            if (!state.agent->resolved(inner, {}, std::nullopt)) {
                // The same clean-up as for a dialog that is gone when its addresses arrive, and in
                // the same order: `it` is still read here and is no longer valid after the erase.
                state.dialogs.forget(it->second);
                state.dialog_ids.erase(it);
                return refuse(status::stale_handle, "what the handle named is gone");
            }
            return {};
        });
    });
}

uint32_t kelvor_account_looked_up(uint64_t stack, uint64_t account, const char* name, size_t name_len,
                                  uint32_t record, uint32_t answer, const char* records, size_t records_len,
                                  uint64_t now_ms) {
    return boundary([&]() -> Checked<> {
        auto asked = read_required_text("name", name, name_len);
        if (!asked) return std::unexpected(std::move(asked.error()));
        // The range test relies on the four constants being consecutive, with NAPTR lowest and
        // AAAA highest.
        if (record < KELVOR_DNS_RECORD_NAPTR || record > KELVOR_DNS_RECORD_AAAA) {
            return invalid("record is " + std::to_string(record) +
                           ", and a record type is 1 for NAPTR, 2 for SRV, 3 for A or 4 for AAAA");
        }
        // The host counts from 1 and the enum is taken to count from 0, so 2 for SRV becomes 1.
        // The subtraction cannot wrap after the test above, but the two numberings have to stay in
        // the same order.
        const auto type = static_cast<kelvor::RecordType>(record - 1);
        auto text = read_text("records", records, records_len);
        if (!text) return std::unexpected(std::move(text.error()));

        // Declared outside the switch because the parsed records are still needed when the agent
        // is called. Their strings are views into `text`, so that has to stay alive until
        // looked_up returns as well.
        std::vector<kelvor::Record> read;
        kelvor::LookupAnswer reply;
        switch (answer) {
        case KELVOR_DNS_ANSWER_RECORDS:
            // An answer of records without any text is accepted and carries an empty list; text
            // that is given must parse as the type that was asked for.
            if (*text) {
                auto parsed = read_dns_records(type, **text);
                if (!parsed) return std::unexpected(std::move(parsed.error()));
                read = std::move(*parsed);
            }
            reply = kelvor::LookupAnswer::with_records(read);
            break;
        case KELVOR_DNS_ANSWER_NOTHING:
        case KELVOR_DNS_ANSWER_FAILED:
            // Records beside an answer that can't carry them are a contradiction, so the call is
            // refused instead of silently dropping one or the other.
            if (*text) {
                return invalid("answer is " + std::to_string(answer) +
                               ", which carries no records, and records were given");
            }
            // The two are kept apart for the agent: a resolver that found nothing has answered,
            // while one that failed has not.
            reply = answer == KELVOR_DNS_ANSWER_NOTHING ? kelvor::LookupAnswer::no_records()
                                                        : kelvor::LookupAnswer::no_answer();
            break;
        default:
            return invalid("answer is " + std::to_string(answer) +
                           ", and an answer is 1 for records, 2 for nothing or 3 for a resolver that failed");
        }

        return with_stack(stack, now_ms, [&](StackEntry&, StackState& state, Instant now) -> Checked<> {
            auto id = state.accounts.get(account);
            if (!id) return std::unexpected(std::move(id.error()));
            // The question is rebuilt from the name and type the host hands back, so it must
            // repeat what it was asked; the agent receives the question together with the reply.
            const kelvor::Query query(*asked, type);
            auto done = state.agent->looked_up(kelvor::ua::AccountId{*id}, query, reply, now);
            if (!done) return std::unexpected(ua_failed(done.error()));
            return {};
        });
    });
}

}  // extern "C"
