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
// A number a screen shows (the ringing call's pop-up, a row the user opened) is asked on
// slots of its own and never waits behind, nor is dropped for, that background work: its
// request takes over a background one of the same number still waiting. The answers of the
// integrations that answered first are stored as they come.
//
// A look-up that failed (the CRM systems refused, erred or did not answer in time, or the
// request was dropped unasked) is told as a failure, never as "nothing found", and why it
// failed is kept for the number until a later look-up of it answers.
#include "state/integrationdata.hpp"

#include <QHash>
#include <QString>

#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class NumberCaches;

class CRMCoordinator {
public:
    // Asks every active CRM integration about a number; `done` runs on the main thread with
    // the answers of those that found something (empty when none did), or why it failed.
    using LookupCaller = std::function<void(const QString& number, std::function<void(CRMLookupOutcome)> done)>;
    // The same, also telling the answers so far each time one more integration answered.
    using Partial = std::function<void(const CRMAnswers& soFar)>;
    using PartialLookupCaller =
        std::function<void(const QString& number, Partial partial, std::function<void(CRMLookupOutcome)> done)>;
    enum class Priority { background, onScreen };
    // The number of answers a look-up stored (0 when none was found), or why it failed.
    using Outcome = std::expected<qsizetype, QString>;

    // Most answers kept from one look-up, and most entries of each list or map in an answer.
    static constexpr qsizetype kMaxSources = 16;
    static constexpr qsizetype kMaxItems = 32;
    // Numbers asked about at once, and numbers waiting for their turn.
    static constexpr qsizetype kMaxInFlight = 4;
    static constexpr qsizetype kMaxQueued = 16;
    // Numbers a screen shows, asked at once beside the background ones, and waiting beyond that.
    static constexpr qsizetype kMaxOnScreenInFlight = 4;
    static constexpr qsizetype kMaxOnScreenQueued = 16;
    // Numbers whose last look-up's failure is kept.
    static constexpr qsizetype kMaxFailures = 64;

    CRMCoordinator(NumberCaches& caches, LookupCaller lookupCaller);
    CRMCoordinator(NumberCaches& caches, PartialLookupCaller lookupCaller);
    ~CRMCoordinator();

    // Starts a look-up unless fresh data is cached; returns at once.
    void ensureCRMLookup(const QString& phone);
    // The same for a number a screen shows (before any background look-up); `done` runs once
    // the answer is stored, or at once when none was needed, and `each` whenever a part of the
    // answer was stored before the rest came.
    void ensureCRMLookupAwaiting(const QString& phone, std::function<void()> done, std::function<void()> each = {});
    // The first non-blank customer name, company name, first lead's opportunity or
    // "opportunity" custom field of the fresh answers; nothing for an empty number.
    std::optional<QString> crmDisplayName(const QString& phone) const;

    // A look-up for the relay and exchange handlers: asks about `number` and stores a
    // non-empty answer under `key`; `stored` gets the number of answers stored (0 for none),
    // or why the look-up failed (a request dropped unasked included). A request for a key
    // whose look-up is under way or waiting shares it.
    void lookUp(const QString& number, const QString& key, std::function<void(Outcome stored)> stored,
                Priority priority = Priority::background, std::function<void()> each = {});
    // Why the last look-up of the number's key failed; nothing once one answered.
    std::optional<QString> lookupFailure(const QString& phone) const;

    // Whether a look-up for the number's key is under way or waiting.
    bool isLookingUp(const QString& phone) const;
    qsizetype lookupsInFlight() const { return inFlight_.size(); }
    qsizetype lookupsQueued() const { return qsizetype(queue_.size() + onScreenQueue_.size()); }

    // An answer as the cache keeps it: at most kMaxSources answers, kMaxItems entries in each
    // list and map, and every text plain and bounded.
    static CRMAnswers bounded(const CRMAnswers& answers);

private:
    using Stored = std::function<void(Outcome)>;
    struct Request {
        QString number;  // as the first asker gave it
        std::vector<Stored> waiting;
        std::vector<std::function<void()>> each;
        Priority priority = Priority::background;
    };
    void start(const QString& key, Request request);
    void queue(const QString& key, Request request);
    void startWaiting();
    qsizetype inFlight(Priority priority) const;
    void finished(const QString& key, const Outcome& stored);
    void noteFailure(const QString& key, const QString& why);

    NumberCaches& caches_;
    PartialLookupCaller lookupCaller_;
    QHash<QString, Request> inFlight_;
    QHash<QString, Request> queued_;
    std::deque<QString> queue_;          // the keys of queued_ in the background, oldest first
    std::deque<QString> onScreenQueue_;  // ... of those a screen shows
    QHash<QString, QString> failures_;
    std::deque<QString> failureOrder_;  // the keys of failures_, oldest first
    // Look-ups outlive nothing: an answer arriving after this object is gone is dropped.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};
