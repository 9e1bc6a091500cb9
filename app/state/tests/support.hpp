#pragma once
// Shared pieces of the application-data tests: a clock the test turns by hand, live calls, and CRM leads.
#include "settings/models/callmodels.hpp"
#include "state/integrationdata.hpp"

#include <QDateTime>

#include <functional>

namespace statetest {

// Time stands still until the test moves it.
struct HandClock {
    QDateTime at = QDateTime(QDate(2026, 3, 1), QTime(9, 0), Qt::UTC);
    void advance(double seconds) { at = at.addMSecs(static_cast<qint64>(seconds * 1000.0)); }
    std::function<QDateTime()> fn() {
        return [this] { return at; };
    }
};

inline ActiveCall liveCall(const QString& id, const QString& remote, CallState state = CallState::ringing,
                           CallDirection direction = CallDirection::incoming, const QString& name = {}) {
    ActiveCall c;
    c.id = id;
    c.remoteAddress = remote;
    c.displayName = name;
    c.state = state;
    c.direction = direction;
    return c;
}

// A lead of the CRM's, `opportunity`, by its `id`.
inline CRMLeadMatch lead(qint64 id, const QString& opportunity) {
    CRMLeadMatch l;
    l.id = id;
    l.opportunity = opportunity;
    return l;
}

}  // namespace statetest
