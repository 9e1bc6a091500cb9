#pragma once
// One CRM look-up per number while its answer is fresh: screens that want the CRM systems'
// answer ask here, the look-up runs only when the cache holds nothing fresh, and its answer
// (bounded, plain text) is stored in the hub's CRM cache. The CRM display name is picked from
// the fresh answer.
//
// The exchange can name callers faster than the CRM systems answer (every channel event of a
// flood names one): a number whose look-up is under way is not asked again, its later
// requests wait for that look-up's answer; at most kMaxInFlight numbers are asked at once,
// kMaxQueued more wait their turn, and beyond that the request waiting longest is dropped.
#include "state/integrationdata.hpp"

#include <QHash>
#include <QString>

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class NumberCaches;

class CRMCoordinator {
public:
    // Asks every active CRM integration about a number; `done` runs on the main thread with
    // the answers of those that found something (empty when none did).
    using LookupCaller = std::function<void(const QString& number, std::function<void(CRMAnswers)> done)>;

    // Most answers kept from one look-up, and most entries of each list or map in an answer.
    static constexpr qsizetype kMaxSources = 16;
    static constexpr qsizetype kMaxItems = 32;
    // Numbers asked about at once, and numbers waiting for their turn.
    static constexpr qsizetype kMaxInFlight = 4;
    static constexpr qsizetype kMaxQueued = 16;

    CRMCoordinator(NumberCaches& caches, LookupCaller lookupCaller);
    ~CRMCoordinator();

    // Starts a look-up unless fresh data is cached; returns at once.
    void ensureCRMLookup(const QString& phone);
    // The same; `done` runs once the answer is stored, or at once when none was needed.
    void ensureCRMLookupAwaiting(const QString& phone, std::function<void()> done);
    // The first non-blank customer name, company name, first lead's opportunity or
    // "opportunity" custom field of the fresh answers; nothing for an empty number.
    std::optional<QString> crmDisplayName(const QString& phone) const;

    // A look-up for the relay and exchange handlers: asks about `number` and stores a
    // non-empty answer under `key`; `stored` gets the number of answers stored (0 for none,
    // and for a request dropped unasked). A request for a key whose look-up is under way or
    // waiting shares it.
    void lookUp(const QString& number, const QString& key, std::function<void(qsizetype stored)> stored);

    // Whether a look-up for the number's key is under way or waiting.
    bool isLookingUp(const QString& phone) const;
    qsizetype lookupsInFlight() const { return inFlight_.size(); }
    qsizetype lookupsQueued() const { return queue_.size(); }

    // An answer as the cache keeps it: at most kMaxSources answers, kMaxItems entries in each
    // list and map, and every text plain and bounded.
    static CRMAnswers bounded(const CRMAnswers& answers);

private:
    using Stored = std::function<void(qsizetype)>;
    struct Request {
        QString number;  // as the first asker gave it
        std::vector<Stored> waiting;
    };
    void start(const QString& key, Request request);
    void finished(const QString& key, qsizetype stored);

    NumberCaches& caches_;
    LookupCaller lookupCaller_;
    QHash<QString, Request> inFlight_;
    QHash<QString, Request> queued_;
    std::deque<QString> queue_;  // the keys of queued_, oldest first
    // Look-ups outlive nothing: an answer arriving after this object is gone is dropped.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};
