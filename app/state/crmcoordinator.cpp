#include "state/crmcoordinator.hpp"

#include "settings/log.hpp"
#include "settings/models/networktext.hpp"
#include "state/numbercaches.hpp"

#include <utility>

CRMCoordinator::CRMCoordinator(NumberCaches& caches, LookupCaller lookupCaller)
    : caches_(caches), lookupCaller_(std::move(lookupCaller)) {}

CRMCoordinator::~CRMCoordinator() { *alive_ = false; }

namespace {
std::optional<QString> plainOpt(const std::optional<QString>& text) {
    if (!text) return std::nullopt;
    return networktext::plain(*text);
}
}  // namespace

CRMAnswers CRMCoordinator::bounded(const CRMAnswers& answers) {
    using networktext::plain;
    CRMAnswers out;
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

void CRMCoordinator::lookUp(const QString& number, const QString& key, std::function<void(qsizetype)> stored) {
    const auto finish = [stored](qsizetype n) {
        if (stored) stored(n);
    };
    if (!lookupCaller_) return finish(0);  // no CRM integration registry in this launch
    std::weak_ptr<bool> alive = alive_;
    lookupCaller_(number, [this, alive, key, finish](CRMAnswers answers) {
        if (auto token = alive.lock(); !token || !*token) return;
        if (answers.isEmpty() || key.isEmpty()) return finish(0);
        const CRMAnswers kept = bounded(answers);
        caches_.setCRMData(kept, key);
        finish(kept.size());
    });
}

void CRMCoordinator::ensureCRMLookup(const QString& phone) { ensureCRMLookupAwaiting(phone, {}); }

void CRMCoordinator::ensureCRMLookupAwaiting(const QString& phone, std::function<void()> done) {
    const QString key = NumberCaches::normalizePhoneKey(phone);
    // A number without digits names no caller: nothing to ask, nothing to store.
    if (key.isEmpty() || caches_.hasFreshCRMData(key)) {
        if (done) done();
        return;
    }
    lookUp(phone, key, [key, done](qsizetype stored) {
        if (stored > 0)
            tvplog::line(QStringLiteral("[AppState] CRM lookup complete for ") + key + QStringLiteral(": ") +
                         QString::number(stored) + QStringLiteral(" sources"));
        if (done) done();
    });
}

std::optional<QString> CRMCoordinator::crmDisplayName(const QString& phone) const {
    if (phone.isEmpty()) return std::nullopt;
    const std::optional<CRMAnswers> answers = caches_.getCachedCRMData(phone);
    if (!answers) return std::nullopt;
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
