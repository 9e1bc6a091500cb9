// A CRM service's answers as its integration reads them, in process: each answer's status and
// body go straight to the integration's readers, with no server and no event loop turn: the
// custom API's look-up, HubSpot's collection test and contact search, and Odoo's log-in, field
// probes and JSON-RPC searches of leads, their phone labels and contacts.
//
// Input: byte 0 picks the integration (bits 0-1: 0 the custom API, 1 HubSpot, 2 and 3 Odoo);
// the rest is the service's answers, one per request in the order the integration asks: each
// two bytes of status (100 + n mod 500), one byte for a Retry-After (0: none, else its seconds),
// two of body length, then the body; past them the service answers 404.
//
// What must hold: a refusal (429 or a 5xx) is never read as an answer about the number; what a
// look-up finds, bounded as the hub stores it, holds only plain texts.
#include "pbx-crm/customapi.hpp"
#include "pbx-crm/hubspot.hpp"
#include "pbx-crm/odoo.hpp"
#include "state/crmcoordinator.hpp"
#include "testing/fuzzhome.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

#define CHECK(cond)                \
    do {                           \
        if (!(cond)) std::abort(); \
    } while (0)

// The answers, in the order they are asked for; past them a 404.
struct Script {
    QList<crmhttp::Answer> answers;
    qsizetype next = 0;
    crmhttp::Answer take() { return next < answers.size() ? answers[next++] : crmhttp::Answer{404, "{}", {}}; }
};

Script parse(const std::uint8_t* data, std::size_t size) {
    Script out;
    std::size_t at = 0;
    while (at + 5 <= size) {
        crmhttp::Answer r;
        r.status = 100 + ((data[at] << 8 | data[at + 1]) % 500);
        if (data[at + 2] != 0) r.retryAfterSeconds = data[at + 2];
        const std::size_t length = std::min<std::size_t>(data[at + 3] << 8 | data[at + 4], size - at - 5);
        r.body = QByteArray(reinterpret_cast<const char*>(data + at + 5), qsizetype(length));
        out.answers << r;
        at += 5 + length;
    }
    return out;
}

// A service that refused (429, 5xx) said nothing about the number.
bool refused(const crmhttp::Answer& a) { return a.status == 429 || (a.status >= 500 && a.status <= 599); }

bool plain(const QString& text) {
    for (const QChar c : text)
        if (c.category() == QChar::Other_Control || c == QChar::LineSeparator || c == QChar::ParagraphSeparator) return false;
    return true;
}

void checkFound(const std::optional<IntegrationData>& found) {
    if (!found) return;
    const CRMAnswers bounded = CRMCoordinator::bounded(CRMAnswers{{QStringLiteral("Fuzzed"), *found}});
    for (const IntegrationData& d : bounded) {
        for (const auto* t : {&d.customerName, &d.companyName, &d.email, &d.agent})
            if (*t) CHECK(plain(**t));
    }
}

void found(const crmhttp::Answer& asked, const IntegrationOutcome<std::optional<IntegrationData>>& outcome) {
    if (refused(asked)) CHECK(!outcome);
    if (outcome) checkFound(*outcome);
}

void customApi(Script& script) {
    const crmhttp::Answer a = script.take();
    found(a, CustomAPIIntegration::readLookup(a, QStringLiteral("Fuzzed")));
}

void hubSpot(Script& script) {
    // The collection test (activation fails on a refusal or any other answer but 200); the
    // look-up after it is asked whatever it said.
    const crmhttp::Answer test = script.take();
    CHECK(crmhttp::refusal(test).has_value() == refused(test));
    const crmhttp::Answer a = script.take();
    found(a, HubSpotIntegration::readSearch(a, QStringLiteral("https://app.example")));
}

void odoo(Script& script) {
    const crmhttp::Answer login = script.take();
    const auto in = OdooIntegration::readLogin(login);
    if (refused(login)) CHECK(!in);
    if (!in) return;
    CHECK(in->uid > 0);
    if (in->majorVersion) CHECK(in->serverVersion.has_value());
    QSet<QString> fields[2];
    for (QSet<QString>& f : fields) {
        QString soft;
        const auto names = OdooIntegration::readFieldNames(script.take(), soft);
        if (!names) return;  // an expired session: the integration logs in again
        if (!soft.isEmpty()) CHECK(names->isEmpty());
        f = *names;
    }
    const crmhttp::Answer leads = script.take();
    const auto list = OdooIntegration::readRecords(leads, QStringLiteral("CRM Lead"));
    if (refused(leads)) CHECK(!list);
    if (!list) return;
    if (!list->isEmpty()) {
        QHash<qint64, QString> labels;
        if (fields[0].contains(QStringLiteral("vava_phone_ids"))) labels = OdooIntegration::readPhoneLabels(script.take().body);
        const auto lead = OdooIntegration::readLeads(*list, labels, QStringLiteral("https://odoo.example"));
        if (lead) checkFound(*lead);
        if (!lead || *lead) return;
    }
    const crmhttp::Answer partners = script.take();
    const auto contacts = OdooIntegration::readRecords(partners, QStringLiteral("Partner"));
    if (refused(partners)) CHECK(!contacts);
    if (!contacts) return;
    const auto partner = OdooIntegration::readPartner(*contacts, QStringLiteral("https://odoo.example"));
    if (partner) checkFound(*partner);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzhome::quietStandardOutput();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    (void)fuzzhome::Home::shared();
    Script script = parse(data + 1, size - 1);
    switch (data[0] & 3) {
        case 0: customApi(script); break;
        case 1: hubSpot(script); break;
        default: odoo(script); break;
    }
    return 0;
}
