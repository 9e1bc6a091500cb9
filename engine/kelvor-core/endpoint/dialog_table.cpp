// The endpoint's side of the dialog table: snapshots for callers and the
// memory of which transaction belongs to which dialog.

#include "kelvor-core/endpoint/endpoint.hpp"

namespace kelvor {

// Hands out copies of dialogs and keeps the index that leads from a transaction to its dialog.
// remember_dialog writes an entry, dialog_of reads it, and forget_transaction_dialog erases it
// when the transaction retires. All three look up by the id's hash and then compare whole ids,
// since two transactions may share a hash.
std::optional<DialogSnapshot> Endpoint::dialog(DialogId id) const {
    const Dialog* d = dialogs_.get(id);
    if (d == nullptr) return std::nullopt;
    return DialogSnapshot::of(*d);
}

void Endpoint::remember_dialog(AnyTransactionId transaction, DialogId dialog) {
    const std::size_t h = std::hash<AnyTransactionId>{}(transaction);
    // The lambda overwrites the entry while matching it, so a transaction remembered twice keeps
    // one entry, naming the later dialog.
    const bool known = transaction_dialogs_.find_if(h, [&](TransactionDialog& t) {
        if (t.transaction != transaction) return false;
        t.dialog = dialog;
        return true;
    });
    if (!known) transaction_dialogs_.insert(h, TransactionDialog{transaction, dialog});
}

std::optional<DialogId> Endpoint::dialog_of(AnyTransactionId transaction) const {
    std::optional<DialogId> found;
    transaction_dialogs_.find_if(std::hash<AnyTransactionId>{}(transaction), [&](const TransactionDialog& t) {
        if (t.transaction != transaction) return false;
        found = t.dialog;
        return true;
    });
    return found;
}

void Endpoint::forget_transaction_dialog(AnyTransactionId transaction) {
    transaction_dialogs_.erase_if(std::hash<AnyTransactionId>{}(transaction),
                                  [&](const TransactionDialog& t) { return t.transaction == transaction; });
}

}  // namespace kelvor
