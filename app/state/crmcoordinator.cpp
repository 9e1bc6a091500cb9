/*
 * Shares, queues and limits CRM look-ups by number key and puts their answers in the number cache.
 * lookUp joins a request already known for the key or passes a new one to queue, which starts it
 * or parks it; start calls the CRM side, and finished frees the slot, starts waiting keys and then
 * tells the waiters. A key is in inFlight_ or in queued_, not both, and a queued key stands in the
 * one deque that matches its priority. Callbacks may destroy the coordinator, so code that goes on
 * after one checks alive_ first.
 */
#include "state/crmcoordinator.hpp"

#include "settings/log.hpp"
#include "settings/models/networktext.hpp"
#include "state/numbercaches.hpp"

#include <algorithm>
#include <utility>

CRMCoordinator::CRMCoordinator(NumberCaches& caches, LookupCaller lookupCaller) : caches_(caches) {
    // An empty caller is left unwrapped: a lambda around it would make lookupCaller_ look set, and
    // lookUp would no longer answer 0 at once.
    if (lookupCaller)
        lookupCaller_ = [lookup = std::move(lookupCaller)](const QString& number, Partial, std::function<void(CRMLookupOutcome)> done) {
            lookup(number, std::move(done));
        };
}

CRMCoordinator::CRMCoordinator(NumberCaches& caches, PartialLookupCaller lookupCaller)
    : caches_(caches), lookupCaller_(std::move(lookupCaller)) {}

CRMCoordinator::~CRMCoordinator() { *alive_ = false; }

namespace {
// Keeps an absent text absent instead of turning it into an empty one.
std::optional<QString> plainOpt(const std::optional<QString>& text) {
    if (!text) return std::nullopt;
    return networktext::plain(*text);
}
}  // namespace

// Each answer is rebuilt field by field, so a new IntegrationData field stays out of the cache
// until it is copied here. A lead is copied whole, so a new text field there must join the list
// below to be made plain.
CRMAnswers CRMCoordinator::bounded(const CRMAnswers& answers) {
    using networktext::plain;
    CRMAnswers out;
    // The limit counts what was kept, not what was read: two source keys that become equal once
    // plain take one place, and the later answer replaces the earlier.
    for (auto it = answers.cbegin(); it != answers.cend() && out.size() < kMaxSources; ++it) {
        const IntegrationData& in = *it;
        IntegrationData d;
        d.source = plain(in.source);
        d.customerName = plainOpt(in.customerName);
        d.companyName = plainOpt(in.companyName);
        d.email = plainOpt(in.email);
        d.notes = plainOpt(in.notes);
        d.agent = plainOpt(in.agent);
        d.url = plainOpt(in.url);
        for (auto f = in.customFields.cbegin(); f != in.customFields.cend() && d.customFields.size() < kMaxItems; ++f)
            d.customFields.insert(plain(f.key()), plain(f.value()));
        for (qsizetype i = 0; i < in.displayFields.size() && i < kMaxItems; ++i) {
            const DisplayField& f = in.displayFields.at(i);
            d.displayFields.push_back({plain(f.label), plain(f.value), plainOpt(f.icon), plainOpt(f.color)});
        }
        for (qsizetype i = 0; i < in.leads.size() && i < kMaxItems; ++i) {
            CRMLeadMatch lead = in.leads.at(i);
            lead.opportunity = plain(lead.opportunity);
            for (auto* field : {&lead.contactName, &lead.companyName, &lead.stage, &lead.agent, &lead.deadline,
                                &lead.phoneLabel, &lead.url})
                *field = plainOpt(*field);
            d.leads.push_back(std::move(lead));
        }
        out.insert(plain(it.key()), std::move(d));
    }
    return out;
}

qsizetype CRMCoordinator::inFlight(Priority priority) const {
    return std::count_if(inFlight_.cbegin(), inFlight_.cend(), [priority](const Request& r) { return r.priority == priority; });
}

void CRMCoordinator::lookUp(const QString& number, const QString& key, std::function<void(Outcome)> stored, Priority priority,
                            std::function<void()> each) {
    // Gives every request a callable waiter, so the loops that tell them need no check.
    if (!stored) stored = [](Outcome) {};
    if (!lookupCaller_) return stored(0);  // no CRM integration registry in this launch
    // The question is already out, so a higher priority changes nothing here; the newcomer just
    // hears the same result, and any parts stored from now on.
    if (const auto it = inFlight_.find(key); it != inFlight_.end()) {
        it->waiting.push_back(std::move(stored));
        if (each) it->each.push_back(std::move(each));
        return;
    }
    if (const auto it = queued_.find(key); it != queued_.end()) {
        it->waiting.push_back(std::move(stored));
        if (each) it->each.push_back(std::move(each));
        if (priority == Priority::background || it->priority == Priority::onScreen) return;
        // A screen now shows this number: it leaves the background queue for the screen's.
        Request request = queued_.take(key);
        // The key must leave the deque together with its request: startWaiting would otherwise pop
        // a key that queued_ no longer holds and start an empty request.
        std::erase(queue_, key);
        request.priority = Priority::onScreen;
        return queue(key, std::move(request));
    }
    Request request{number, {}, {}, priority};
    request.waiting.push_back(std::move(stored));
    if (each) request.each.push_back(std::move(each));
    queue(key, std::move(request));
}

// Slots and waiting places are counted per priority. With 4 background look-ups running and 16
// waiting, a further background key is added at the back and the front one is dropped, so the
// newest request survives; an on-screen key is unaffected by those counts.
void CRMCoordinator::queue(const QString& key, Request request) {
    const bool onScreen = request.priority == Priority::onScreen;
    if (inFlight(request.priority) < (onScreen ? kMaxOnScreenInFlight : kMaxInFlight)) return start(key, std::move(request));
    std::deque<QString>& order = onScreen ? onScreenQueue_ : queue_;
    queued_.insert(key, std::move(request));
    order.push_back(key);
    if (order.size() <= std::size_t(onScreen ? kMaxOnScreenQueued : kMaxQueued)) return;
    const QString oldest = order.front();
    order.pop_front();
    const Request dropped = queued_.take(oldest);
    const QString why = QStringLiteral("too many lookups waiting");
    tvplog::line(QStringLiteral("[AppState] CRM lookup for ") + oldest + QStringLiteral(" dropped: ") + why);
    noteFailure(oldest, why);
    // The waiters and the outcome are locals, so they outlast the coordinator if a waiter destroys
    // it.
    const Outcome outcome = std::unexpected(why);
    std::weak_ptr<bool> alive = alive_;
    for (const Stored& s : dropped.waiting) {
        s(outcome);
        if (alive.expired()) return;
    }
}

void CRMCoordinator::start(const QString& key, Request request) {
    const QString number = request.number;
    // Entered before the call goes out, because a caller that answers at once, inside the call,
    // must find the entry in partial and finished.
    inFlight_.insert(key, std::move(request));
    std::weak_ptr<bool> alive = alive_;
    const auto partial = [this, alive, key](const CRMAnswers& soFar) {
        if (auto token = alive.lock(); !token || !*token) return;
        const auto it = inFlight_.constFind(key);
        // Once finished has taken the entry, a late part is ignored and cannot overwrite the full
        // answer.
        if (it == inFlight_.cend() || soFar.isEmpty() || key.isEmpty()) return;
        caches_.setCRMData(CRMCoordinator::bounded(soFar), key);
        // Copied, since a callback may start another look-up and change inFlight_, which would
        // leave `it` invalid.
        const std::vector<std::function<void()>> each = it->each;
        for (const auto& e : each) {
            e();
            if (alive.expired()) return;
        }
    };
    lookupCaller_(number, partial, [this, alive, key](CRMLookupOutcome answers) {
        if (auto token = alive.lock(); !token || !*token) return;
        if (!answers) {
            noteFailure(key, answers.error());
            return finished(key, std::unexpected(answers.error()));
        }
        // Any answer clears the kept failure, even one that found nothing.
        if (failures_.remove(key)) std::erase(failureOrder_, key);
        qsizetype kept = 0;
        if (!answers->isEmpty() && !key.isEmpty()) {
            const CRMAnswers bounded = CRMCoordinator::bounded(*answers);
            caches_.setCRMData(bounded, key);
            // Counted after bounding: 20 sources from the CRM side are reported as 16.
            kept = bounded.size();
        }
        finished(key, kept);
    });
}

// A repeated failure replaces the reason but keeps the key's place in the order, so failureOrder_
// holds each key once and stays in step with failures_. A 65th key pushes out the first.
void CRMCoordinator::noteFailure(const QString& key, const QString& why) {
    if (!failures_.contains(key)) failureOrder_.push_back(key);
    failures_.insert(key, why);
    while (failureOrder_.size() > std::size_t(kMaxFailures)) {
        failures_.remove(failureOrder_.front());
        failureOrder_.pop_front();
    }
}

std::optional<QString> CRMCoordinator::lookupFailure(const QString& phone) const {
    const auto it = failures_.constFind(NumberCaches::normalizePhoneKey(phone));
    if (it == failures_.cend()) return std::nullopt;
    return *it;
}

void CRMCoordinator::startWaiting() {
    std::weak_ptr<bool> alive = alive_;
    // What a screen shows first, then the background.
    for (const Priority priority : {Priority::onScreen, Priority::background}) {
        std::deque<QString>& order = priority == Priority::onScreen ? onScreenQueue_ : queue_;
        const qsizetype most = priority == Priority::onScreen ? kMaxOnScreenInFlight : kMaxInFlight;
        // The count is taken afresh each turn because start may be answered at once and come back
        // here through finished. `order` belongs to this object, so the check below must come
        // before the next turn reads it.
        while (inFlight(priority) < most && !order.empty()) {
            const QString next = order.front();
            order.pop_front();
            start(next, queued_.take(next));
            if (alive.expired()) return;
        }
    }
}

void CRMCoordinator::finished(const QString& key, const Outcome& stored) {
    // Taking the entry out frees the slot for startWaiting and lets a waiter that asks for the
    // same key start a new look-up instead of joining one that is over.
    const Request done = inFlight_.take(key);
    // The next number's turn comes before the waiters hear: one of them may ask again.
    std::weak_ptr<bool> alive = alive_;
    startWaiting();
    if (alive.expired()) return;
    for (const Stored& s : done.waiting) {
        s(stored);
        if (alive.expired()) return;
    }
}

bool CRMCoordinator::isLookingUp(const QString& phone) const {
    const QString key = NumberCaches::normalizePhoneKey(phone);
    return inFlight_.contains(key) || queued_.contains(key);
}

void CRMCoordinator::ensureCRMLookup(const QString& phone) { ensureCRMLookupAwaiting(phone, {}); }

void CRMCoordinator::ensureCRMLookupAwaiting(const QString& phone, std::function<void()> done, std::function<void()> each) {
    const QString key = NumberCaches::normalizePhoneKey(phone);
    // A number without digits names no caller: nothing to ask, nothing to store.
    if (key.isEmpty() || caches_.hasFreshCRMData(key)) {
        if (done) done();
        return;
    }
    // Captures the key and `done` but not `this`, so it does not depend on the coordinator still
    // being there.
    lookUp(phone, key, [key, done](const Outcome& stored) {
        if (!stored)
            tvplog::line(QStringLiteral("[AppState] CRM lookup failed for ") + key + QStringLiteral(": ") + stored.error());
        else if (*stored > 0)
            tvplog::line(QStringLiteral("[AppState] CRM lookup complete for ") + key + QStringLiteral(": ") +
                         QString::number(*stored) + QStringLiteral(" sources"));
        if (done) done();
    }, Priority::onScreen, std::move(each));
}

std::optional<QString> CRMCoordinator::crmDisplayName(const QString& phone) const {
    if (phone.isEmpty()) return std::nullopt;
    const std::optional<CRMAnswers> answers = caches_.getCachedCRMData(phone);
    if (!answers) return std::nullopt;
    // All four candidates of one source are tried before the next source. If the first has just a
    // company name and the second a customer name, the company name wins.
    for (const IntegrationData& d : *answers) {
        const std::optional<QString> candidates[] = {
            d.customerName, d.companyName,
            d.leads.isEmpty() ? std::nullopt : std::optional<QString>(d.leads.first().opportunity),
            d.customFields.contains(QStringLiteral("opportunity"))
                ? std::optional<QString>(d.customFields.value(QStringLiteral("opportunity")))
                : std::nullopt};
        for (const auto& candidate : candidates)
            if (candidate && !candidate->trimmed().isEmpty()) return candidate->trimmed();
    }
    return std::nullopt;
}
