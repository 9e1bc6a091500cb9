// The endpoint's side of the dialog table: snapshots for callers and the
// memory of which transaction belongs to which dialog.

#include "kelvor-core/endpoint/endpoint.hpp"

namespace kelvor {

std::optional<DialogSnapshot> Endpoint::dialog(DialogId id) const {
    const Dialog* d = dialogs_.get(id);
    if (d == nullptr) return std::nullopt;
    return DialogSnapshot::of(*d);
}

void Endpoint::remember_dialog(AnyTransactionId transaction, DialogId dialog) {
    transaction_dialogs_.insert_or_assign(transaction, dialog);
}

std::optional<DialogId> Endpoint::dialog_of(AnyTransactionId transaction) const {
    auto it = transaction_dialogs_.find(transaction);
    if (it == transaction_dialogs_.end()) return std::nullopt;
    return it->second;
}

}  // namespace kelvor
