#pragma once
// The pending code entry, "pending_provision_code.json" in the private application folder
// (0700, the file 0600): the extension the last connection code named and the request id
// sent for it, so that the same code tried again within 25 minutes is recognised by the
// provisioning service as the same attempt.
#include <QDateTime>
#include <QString>

namespace PendingProvisionCode {
QString path();
// The stored request id when the entry names this extension (case counts), is not empty
// and was made less than kReuseSeconds before `now` (an entry dated later counts as recent);
// otherwise a fresh id, written as the new entry.
QString requestId(const QString& extension, const QDateTime& now = QDateTime::currentDateTimeUtc());
void remove();
inline constexpr double kReuseSeconds = 1500;
}  // namespace PendingProvisionCode
