/*
 * Builds the readable text of handles: the kind tables supply fixed words, debug_handle appends
 * slot and generation, and the debug methods wrap or extend its result.
 */
#include "kelvor-base/handles.hpp"

#include <cstdio>

namespace kelvor {

std::string_view transaction_kind_name(TransactionKind k) noexcept {
    switch (k) {
        case TransactionKind::InviteClient: return "InviteClient";
        case TransactionKind::NonInviteClient: return "NonInviteClient";
        case TransactionKind::InviteServer: return "InviteServer";
        case TransactionKind::NonInviteServer: return "NonInviteServer";
    }
    // Reached only when k holds a value outside the four enumerators, as a cast could produce.
    return "InviteClient";
}

std::string_view transaction_kind_words(TransactionKind k) noexcept {
    switch (k) {
        case TransactionKind::InviteClient: return "INVITE client";
        case TransactionKind::NonInviteClient: return "non-INVITE client";
        case TransactionKind::InviteServer: return "INVITE server";
        case TransactionKind::NonInviteServer: return "non-INVITE server";
    }
    return "INVITE client";
}

std::string debug_handle(std::string_view prefix, Raw raw) {
    // Two 32-bit numbers take at most ten digits each, so with '#', '.' and the terminator 23
    // bytes suffice and n is the full length.
    char buf[32];
    int n = std::snprintf(buf, sizeof buf, "#%u.%u", static_cast<unsigned>(raw.slot), static_cast<unsigned>(raw.generation));
    std::string out(prefix);
    out.append(buf, static_cast<std::size_t>(n));
    return out;
}

std::string AnyTransactionId::debug() const {
    std::string out(transaction_kind_name(kind));
    out += '(';
    out += debug_handle(transaction_kind_words(kind), raw);
    out += ')';
    return out;
}

std::string ProvisionalResponseId::debug() const {
    char buf[16];
    int n = std::snprintf(buf, sizeof buf, "%u", static_cast<unsigned>(rseq));
    // The entry's own slot and generation are left out, so ids differing only in those print
    // alike.
    std::string out = dialog.debug();
    out += " rseq ";
    out.append(buf, static_cast<std::size_t>(n));
    return out;
}

}  // namespace kelvor
