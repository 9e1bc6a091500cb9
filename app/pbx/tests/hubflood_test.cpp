// The exchange's events and the CRM look-ups they start, through the application's own
// wiring (the hub with the AMI client and the CRM registry the launch gives it), against the
// AMI stand-in, a custom HTTP API stand-in that answers look-ups only when the test lets it
// (a slow CRM) and the Odoo stand-in. One hub per process: this file's one case uses it.
#include "calls/tests/handclock.hpp"
#include "pbx-crm/crmlaunch.hpp"
#include "pbx-crm/integrationmanager.hpp"
#include "pbx-crm/tests/odoostandin.hpp"
#include "pbx/amilaunch.hpp"
#include "pbx/amimanager.hpp"
#include "pbx/tests/standin.hpp"
#include "settings/store/settingsmanager.hpp"
#include "settings/tests/support.hpp"
#include "state/appstate.hpp"
#include "state/crmcoordinator.hpp"

#include <gtest/gtest.h>

#include <QUrlQuery>

namespace {

using namespace std::chrono_literals;
using amitest::AMIStandIn;
using crmtest::HttpStandIn;
using testsupport::within;

QString numberOf(int i) { return QStringLiteral("0791%1").arg(i, 6, 10, QChar('0')); }

// The number a custom API look-up asked about.
QString askedNumber(const HttpStandIn::Request& r) {
    return QUrlQuery(QUrl(QString::fromUtf8(r.path)).query()).queryItemValue(QStringLiteral("phone"));
}

IntegrationConfig customConfig(const QString& base) {
    IntegrationConfig c;
    c.type = IntegrationType::custom;
    c.name = QStringLiteral("Desk API");
    c.enabled = true;
    c.settings = {{"url", SecretText::fromString(base)},
                  {"lookup_url", SecretText::fromString(base + QStringLiteral("/lookup?phone={phone}"))}};
    return c;
}

TEST(HubFlood, ANumberIsLookedUpOnceAtATimeAndAFloodOfChannelsKeepsTheLookUpsInFlightAndWaitingBounded) {
    // The CRM: a custom API that names every caller, held by the test, and Odoo.
    bool holding = true;
    HttpStandIn custom([](const HttpStandIn::Request& r) {
        return HttpStandIn::Response{200, QJsonDocument(QJsonObject{{"name", "Caller " + askedNumber(r)}}).toJson(), {}};
    });
    custom.hold = [&holding](const HttpStandIn::Request& r) { return holding && r.path.startsWith("/lookup"); };
    crmtest::OdooStandIn odoo;
    const auto heldNumbers = [&] {
        QStringList out;
        for (const HttpStandIn::Held& h : custom.held) out << askedNumber(h.request);
        return out;
    };
    const auto lookups = [&] {
        return std::count_if(custom.requests.cbegin(), custom.requests.cend(),
                             [](const HttpStandIn::Request& r) { return r.path.startsWith("/lookup"); });
    };
    const auto odooSearches = [&] {
        return odoo.calls("crm.lead", "search_read").size() + odoo.calls("res.partner", "search_read").size();
    };

    auto clock = std::make_shared<testsupport::HandClock>();
    AppState::setLaunchAMI(launchAMIClient(clock));
    AppState::setLaunchCRM(launchCRMRegistry());
    AppState& hub = AppState::shared();
    SettingsManager& store = hub.settingsManager();
    const IntegrationConfig api = customConfig(custom.url());
    const IntegrationConfig crm = crmtest::odooConfig(odoo.url());
    store.addIntegration(api);
    store.addIntegration(crm);
    IntegrationManager* registry = IntegrationManager::shared();
    ASSERT_TRUE(registry);
    registry->initializeIntegration(api);
    registry->initializeIntegration(crm);
    ASSERT_TRUE(within(10000, [&] { return registry->activeIntegrations().size() == 2; }));

    AMIStandIn pbx;
    AMISettings ami;
    ami.enabled = true;
    ami.host = QStringLiteral("127.0.0.1");
    ami.port = pbx.port();
    ami.username = QStringLiteral("desk");
    ami.password = SecretText::fromString(QStringLiteral("ami-pw"));
    store.setAmiSettings(ami);
    store.setPbxConnectionMode(PBXConnectionMode::ami);
    AMIManager* client = AMIManager::shared();
    ASSERT_TRUE(client);
    client->connectTo(ami);
    ASSERT_TRUE(within(10000, [&] { return client->isConnected(); }));
    const auto channel = [&](int i, const QString& number) {
        pbx.event("Newchannel", {{"Channel", QStringLiteral("PJSIP/trunk-%1").arg(i, 8, 16, QChar('0'))},
                                 {"Uniqueid", QStringLiteral("1766000000.%1").arg(i)},
                                 {"CallerIDNum", number},
                                 {"Exten", "0215550100"}});
    };
    const auto announced = [&](int i) { return client->activeChannels().contains(QStringLiteral("1766000000.%1").arg(i)); };

    // One call with a slow CRM: its channel, the PBX's updates of it (each republishes the
    // call) and the pop-up's own request all share one look-up of the number.
    channel(0, numberOf(0));
    ASSERT_TRUE(within(5000, [&] { return announced(0); }));
    clock->advance(300ms);
    for (const char* route : {"Sales", "Support", "Sales EN"})
        pbx.event("VarSet", {{"Uniqueid", "1766000000.0"}, {"Variable", "INBOUND_ROUTE"}, {"Value", route}});
    ASSERT_TRUE(within(5000, [&] { return client->currentCallInfo() && client->currentCallInfo()->inboundRouteLabel == "Sales EN"; }));
    bool popupHeard = false;
    hub.ensureCRMLookupAwaiting(numberOf(0), [&] { popupHeard = true; });
    ASSERT_TRUE(within(5000, [&] { return custom.held.size() == 1 && odooSearches() == 2; }));
    EXPECT_EQ(lookups(), 1);
    EXPECT_EQ(heldNumbers(), QStringList{numberOf(0)});
    EXPECT_FALSE(popupHeard);
    EXPECT_EQ(custom.release(), 1);
    ASSERT_TRUE(within(5000, [&] { return popupHeard; }));
    EXPECT_EQ(hub.crmDisplayName(numberOf(0)), "Caller " + numberOf(0));
    EXPECT_EQ(lookups(), 1);

    // The flood: 10,000 channels of 1,000 callers, each with a variable, 20,000 events; the
    // client keeps the newest 2,048 channels, and each publishes its call 300 ms later.
    constexpr int kChannels = 10000;
    QByteArray burst;
    for (int i = 1; i <= kChannels; ++i) {
        const QString uid = QStringLiteral("1766000000.%1").arg(i);
        burst += AMIStandIn::message({{"Event", "Newchannel"},
                                      {"Channel", QStringLiteral("PJSIP/trunk-%1").arg(i, 8, 16, QChar('0'))},
                                      {"Uniqueid", uid},
                                      {"CallerIDNum", numberOf(1 + i % 1000)},
                                      {"Exten", "0215550100"}});
        burst += AMIStandIn::message({{"Event", "VarSet"}, {"Uniqueid", uid}, {"Variable", "FROM_DID"}, {"Value", "0215550100"}});
    }
    pbx.send(burst);
    ASSERT_TRUE(within(60000, [&] { return announced(kChannels); }));
    EXPECT_EQ(client->activeChannels().size(), AMIManager::kMaxChannels);
    const qsizetype searchesBefore = odooSearches();
    clock->advance(300ms);

    // At most four numbers are asked at once, never one twice; each answer lets the next
    // waiting number in, until the sixteen that waited are through. The rest were dropped.
    constexpr qsizetype kInFlight = CRMCoordinator::kMaxInFlight;
    constexpr qsizetype kTotal = CRMCoordinator::kMaxInFlight + CRMCoordinator::kMaxQueued;
    QStringList served;
    for (qsizetype answered = 0; answered < kTotal; ++answered) {
        const qsizetype expectHeld = std::min(kInFlight, kTotal - answered);
        ASSERT_TRUE(within(10000, [&] { return custom.held.size() >= expectHeld; }))
            << "held " << custom.held.size() << " after " << answered << " answers";
        const QStringList held = heldNumbers();
        ASSERT_LE(held.size(), kInFlight) << held.join(' ').toStdString();
        EXPECT_EQ(QSet<QString>(held.cbegin(), held.cend()).size(), held.size()) << held.join(' ').toStdString();
        ASSERT_LE(lookups(), 1 + kInFlight + answered);
        served << held.first();
        custom.release([&](const HttpStandIn::Request& r) { return askedNumber(r) == held.first(); });
    }
    ASSERT_TRUE(within(10000, [&] { return odooSearches() == searchesBefore + 2 * kTotal; }))
        << odooSearches() - searchesBefore << " Odoo searches";
    EXPECT_EQ(lookups(), 1 + kTotal);
    EXPECT_TRUE(custom.held.isEmpty());
    EXPECT_EQ(QSet<QString>(served.cbegin(), served.cend()).size(), kTotal);
    // The newest caller is among those asked about.
    EXPECT_TRUE(served.contains(numberOf(1 + kChannels % 1000)));
    ASSERT_TRUE(within(5000, [&] { return hub.crmDisplayName(numberOf(1 + kChannels % 1000)).has_value(); }));
    EXPECT_EQ(hub.crmDisplayName(numberOf(1 + kChannels % 1000)), "Caller " + numberOf(1 + kChannels % 1000));

    // Once through, the hub asks again only for a number without a fresh answer.
    holding = false;
    channel(kChannels + 1, numberOf(1 + kChannels % 1000));
    channel(kChannels + 2, numberOf(5000));
    ASSERT_TRUE(within(5000, [&] { return announced(kChannels + 2); }));
    clock->advance(300ms);
    ASSERT_TRUE(within(10000, [&] { return hub.crmDisplayName(numberOf(5000)).has_value(); }));
    EXPECT_EQ(lookups(), 1 + kTotal + 1);

    // A busy exchange: other callers' channels at 10 a second, each a new number, for 30 s of
    // the hand clock, and the CRM answers each look-up a second after it came. Five seconds in,
    // a call rings: its channel comes like the others, and its pop-up asks for its number.
    // The pop-up's look-up reaches the CRM at once, ahead of the waiting background ones.
    holding = true;
    const auto ms = [&] { return qint64(std::chrono::duration_cast<std::chrono::milliseconds>(clock->now().time_since_epoch()).count()); };
    custom.now = ms;
    QHash<QString, qint64> heldSince;
    const QString ringing = numberOf(7777);
    std::optional<qint64> askedAt, reachedAt, heardAt;
    int nextChannel = kChannels + 100;
    for (int tick = 0; tick < 300; ++tick) {
        channel(nextChannel, tick == 50 ? ringing : numberOf(20000 + tick));
        ASSERT_TRUE(within(5000, [&] { return announced(nextChannel); })) << tick;
        ++nextChannel;
        if (tick == 50) {
            askedAt = ms();
            hub.ensureCRMLookupAwaiting(ringing, [&] { heardAt = ms(); });
        }
        within(5, [] { return false; });
        clock->advance(100ms);
        within(5, [] { return false; });
        for (const HttpStandIn::Held& h : custom.held) heldSince.insert(askedNumber(h.request), heldSince.value(askedNumber(h.request), ms()));
        for (qsizetype i = 0; i < custom.requests.size(); ++i)
            if (!reachedAt && askedNumber(custom.requests[i]) == ringing) reachedAt = custom.receivedAt[i];
        custom.release([&](const HttpStandIn::Request& r) { return ms() - heldSince.value(askedNumber(r), ms()) >= 1000; });
    }
    ASSERT_TRUE(within(10000, [&] { return heardAt.has_value(); }));
    ASSERT_TRUE(reachedAt.has_value()) << "the ringing call's look-up never reached the CRM";
    EXPECT_LE(*reachedAt - *askedAt, 100) << "the ringing call's look-up waited behind background work";
    EXPECT_LE(*heardAt - *askedAt, 1300);
    EXPECT_EQ(hub.crmDisplayName(ringing), "Caller " + ringing);
    EXPECT_FALSE(hub.crmLookupFailure(ringing));
    std::cout << "ringing call's look-up at 10 channels/s: reached the CRM after " << *reachedAt - *askedAt
              << " ms, answer stored after " << *heardAt - *askedAt << " ms (hand clock)\n";
    client->disconnect();
}

}  // namespace
