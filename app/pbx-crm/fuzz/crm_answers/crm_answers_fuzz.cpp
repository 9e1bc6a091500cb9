// A CRM service's answers as its integration reads them, from the tests' loopback HTTP
// stand-in: the custom API's health and look-up, HubSpot's collection test and contact search,
// and Odoo's log-in and JSON-RPC searches of leads and contacts, each activation followed by a
// look-up of a caller.
//
// Input: byte 0 picks the integration (bits 0-1: 0 the custom API, 1 HubSpot, 2 and 3 Odoo);
// the rest is the service's answers, one per request in the order they come: each two bytes of
// status (100 + n mod 500), one byte for a Retry-After header (0: none, else its seconds), two
// of body length, then the body; past them the service answers 404.
//
// The integrations' time bounds run on a clock the harness moves: a request still unanswered
// after a moment of real time (a 1xx status and nothing more, say) has its bound passed then,
// and so on each quiet moment until the call back comes.
//
// What must hold: each call back comes once, after the call that asked returned, and once the
// integration's time bound has passed at the latest; what a look-up finds, bounded as the hub
// stores it, holds only plain texts.
#include "calls/tests/handclock.hpp"
#include "pbx-crm/customapi.hpp"
#include "pbx-crm/hubspot.hpp"
#include "pbx-crm/odoo.hpp"
#include "pbx-crm/tests/httpstandin.hpp"
#include "state/crmcoordinator.hpp"
#include "testing/fuzzhome.hpp"

#include <QDeadlineTimer>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

#define CHECK(cond)                \
    do {                           \
        if (!(cond)) std::abort(); \
    } while (0)

using crmtest::HttpStandIn;

QList<HttpStandIn::Response> answers;
qsizetype asked = 0;

HttpStandIn& service() {
    static HttpStandIn* made = new HttpStandIn([](const HttpStandIn::Request&) {
        return asked < answers.size() ? answers[asked++] : HttpStandIn::Response{404, "{}", {}};
    });
    return *made;
}

QList<HttpStandIn::Response> parse(const std::uint8_t* data, std::size_t size) {
    QList<HttpStandIn::Response> out;
    std::size_t at = 0;
    while (at + 5 <= size) {
        HttpStandIn::Response r;
        r.status = 100 + ((data[at] << 8 | data[at + 1]) % 500);
        if (data[at + 2] != 0) r.headers << "Retry-After: " + QByteArray::number(data[at + 2]);
        const std::size_t length = std::min<std::size_t>(data[at + 3] << 8 | data[at + 4], size - at - 5);
        r.body = QByteArray(reinterpret_cast<const char*>(data + at + 5), qsizetype(length));
        out << r;
        at += 5 + length;
    }
    return out;
}

IntegrationConfig config(IntegrationType type, QMap<QString, QString> settings) {
    IntegrationConfig c;
    c.type = type;
    c.name = QStringLiteral("Fuzzed");
    c.enabled = true;
    for (auto it = settings.cbegin(); it != settings.cend(); ++it) c.settings.insert(it.key(), SecretText::fromString(it.value()));
    return c;
}

// Runs the event loop until the call back came; it must come once, and only after the call.
template <class T>
struct Once {
    bool returned = false;
    int calls = 0;
    std::optional<T> got;
    auto callback() {
        return [this](T value) {
            CHECK(returned);
            ++calls;
            got = std::move(value);
        };
    }
    void wait(testsupport::HandClock& clock, std::chrono::milliseconds bound) {
        returned = true;
        QDeadlineTimer quiet(300);
        const QDeadlineTimer deadline(10000);
        while (calls == 0) {
            if (quiet.hasExpired()) {
                // Every request under way is past its bound now; one a look-up starts after an
                // earlier one ended passes its own at the next quiet moment.
                clock.advance(bound + std::chrono::seconds(1));
                quiet = QDeadlineTimer(300);
            }
            if (deadline.hasExpired()) {
                std::fprintf(stderr, "the integration never called back past its time bound\n");
                std::abort();
            }
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
        }
        fuzzhome::settle();
        CHECK(calls == 1);
    }
};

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

template <class I>
void run(I& integration, std::chrono::milliseconds bound) {
    auto clock = std::make_shared<testsupport::HandClock>();
    integration.setClock(clock);
    Once<std::optional<IntegrationError>> connected;
    integration.connect(connected.callback());
    connected.wait(*clock, bound);
    Once<IntegrationOutcome<std::optional<IntegrationData>>> found;
    integration.lookupContact(QStringLiteral("+41 79 123 45 67"), found.callback());
    found.wait(*clock, bound);
    if (*found.got) checkFound(**found.got);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzhome::quietStandardOutput();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    (void)fuzzhome::Home::shared();
    answers = parse(data + 1, size - 1);
    asked = 0;
    HttpStandIn& s = service();
    s.requests.clear();
    switch (data[0] & 3) {
        case 0: {
            CustomAPIIntegration api(config(IntegrationType::custom, {{QStringLiteral("url"), s.url(QStringLiteral("/"))},
                                                                      {QStringLiteral("lookup_url"), s.url(QStringLiteral("/who?n={phone}"))}}));
            run(api, CustomAPIIntegration::kRequestBound);
            break;
        }
        case 1: {
            HubSpotIntegration hub(config(IntegrationType::hubspot, {{QStringLiteral("api_key"), QStringLiteral("pat-1")}}),
                                   HubSpotHosts{s.url(), QStringLiteral("https://app.example")});
            run(hub, HubSpotIntegration::kRequestBound);
            break;
        }
        default: {
            OdooIntegration odoo(config(IntegrationType::odoo, {{QStringLiteral("url"), s.url()},
                                                                {QStringLiteral("database"), QStringLiteral("talvane")},
                                                                {QStringLiteral("username"), QStringLiteral("desk")},
                                                                {QStringLiteral("password"), QStringLiteral("pw-1")}}));
            run(odoo, OdooIntegration::kRequestBound);
            break;
        }
    }
    fuzzhome::settle();
    answers.clear();
    return 0;
}
