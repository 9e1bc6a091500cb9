// A ringing call from a number the Odoo server knows: the pop-up asks the launch's CRM
// registry, which logs into the Odoo stand-in and finds the contact, and CallPopupView
// shows its card with the contact's name. The picture goes to build/screenshots/popups/.
#include "fakepopupdata.hpp"
#include "pbx-crm/integrationmanager.hpp"
#include "pbx-crm/tests/httpstandin.hpp"
#include "pbx-crm/tests/odoostandin.hpp"
#include "popups/callpopupmodel.hpp"
#include "support.hpp"

#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

namespace crmcard_test {

using poptest::makeCall;
using talvane::uitest::OffscreenView;
using talvane::uitest::settle;

// The pop-up's data with the CRM answers coming from a real registry.
class RegistryPopupData : public poptest::FakePopupData {
public:
    explicit RegistryPopupData(IntegrationManager& registry) : registry_(registry) {}
    bool hasActiveIntegrations() const override { return !registry_.activeIntegrations().isEmpty(); }
    void ensureCRMLookup(const QString& phone) override {
        ++lookupsStarted;
        const QString key = normalizePhoneKey(phone);
        registry_.lookupCaller(phone, [this, key](CRMLookupOutcome answers) {
            if (!answers) crmFailures.insert(key, answers.error());
            else if (!answers->isEmpty()) crmByKey.insert(key, *answers);
            emit crmDataChanged();
        });
    }

private:
    IntegrationManager& registry_;
};

class CRMCardTest : public poptest::PopupTest {};

TEST_F(CRMCardTest, ACallerTheOdooServerKnowsShowsTheContactsCardInThePopup) {
    crmtest::OdooStandIn odoo;
    const IntegrationConfig config = crmtest::odooConfig(odoo.url());
    IntegrationManager registry({[config] { return QList<IntegrationConfig>{config}; }, {}, {}, {}});
    RegistryPopupData data(registry);

    publish({makeCall("c1", "sip:0721234567@pbx.example", CallState::incoming, CallDirection::incoming, QStringLiteral("0721234567"))});
    CallPopupModel model(QStringLiteral("c1"), &sip_, settings_.get());
    model.setDataSource(&data);
    model.start(false);
    OffscreenView view(QSize(420, 400));
    ASSERT_TRUE(view.load("import Talvane.Popups\nCallPopupView {}", {{"model", QVariant::fromValue(&model)}}))
        << view.errors().toStdString();

    QTRY_COMPARE_WITH_TIMEOUT(model.crmMode(), QStringLiteral("results"), 5000);
    EXPECT_EQ(odoo.logins(), 1);
    EXPECT_EQ(data.lookupsStarted, 1);
    QQuickItem* section = nullptr;
    QTRY_VERIFY_WITH_TIMEOUT((section = view.find<QQuickItem>(QStringLiteral("crmSection-Odoo"))) != nullptr, 2000);
    QStringList texts;
    const std::function<void(QQuickItem*)> collect = [&](QQuickItem* item) {
        if (item->isVisible() && item->property("text").isValid()) texts.push_back(item->property("text").toString());
        for (QQuickItem* child : item->childItems()) collect(child);
    };
    collect(section);
    EXPECT_TRUE(texts.contains(QStringLiteral("Anna Duza"))) << texts.join(" | ").toStdString();
    EXPECT_TRUE(texts.filter(QStringLiteral("Prefers mornings")).size() > 0 || texts.contains(QStringLiteral("Vuzi Ltd")))
        << texts.join(" | ").toStdString();
    for (const QString& t : texts) EXPECT_FALSE(t.contains(u'<')) << t.toStdString();  // no markup reaches the card

    QTest::mouseMove(&view.window(), QPoint(2, 2));
    settle(50);
    view.resize(QSize(420, int(view.root()->implicitHeight())));
    settle(50);
    EXPECT_FALSE(view.save(QStringLiteral("popups"), QStringLiteral("incoming-odoo-contact-card")).isEmpty());
}

// A custom HTTP service that refuses the look-up for load (429, come back in 30 s): the
// registry logs the look-up as failed, not as nothing found, and the pop-up says the CRM could
// not be reached, with no "No CRM match" and no offer to add the caller.
TEST_F(CRMCardTest, ARefusedLookUpSaysTheCRMCouldNotBeReachedNotNoMatch) {
    crmtest::HttpStandIn service([](const crmtest::HttpStandIn::Request&) {
        return crmtest::HttpStandIn::Response{429, {}, {"Retry-After: 30"}};
    });
    IntegrationConfig config;
    config.type = IntegrationType::custom;
    config.name = QStringLiteral("Desk API");
    config.enabled = true;
    config.settings.insert(QStringLiteral("lookup_url"), SecretText::fromString(service.url(QStringLiteral("/who?n={phone}"))));
    settings_->addIntegration(config);
    IntegrationManager registry({[this] { return settings_->integrations(); }, {}, {}, {}});
    RegistryPopupData data(registry);

    publish({makeCall("c1", "sip:0721234567@pbx.example", CallState::incoming)});
    CallPopupModel model(QStringLiteral("c1"), &sip_, settings_.get());
    model.setDataSource(&data);
    model.start(false);
    OffscreenView view(QSize(420, 400));
    ASSERT_TRUE(view.load("import Talvane.Popups\nCallPopupView {}", {{"model", QVariant::fromValue(&model)}}))
        << view.errors().toStdString();

    QTRY_COMPARE_WITH_TIMEOUT(model.crmMode(), QStringLiteral("failed"), 5000);
    EXPECT_FALSE(service.requests.isEmpty());
    EXPECT_EQ(model.crmEmptyNote(), QStringLiteral("CRM could not be reached"));
    EXPECT_TRUE(model.addToCRMLink().isEmpty());
    EXPECT_EQ(log_.count(QStringLiteral("[IntegrationManager] Lookup failed: Desk API: HTTP 429: Too many requests (retry after 30 s)")), 1)
        << log_.lines_.join('\n').toStdString();
    EXPECT_EQ(log_.count(QStringLiteral("[IntegrationManager] Total results")), 0);
    for (const QString& line : log_.lines_) EXPECT_FALSE(line.contains(QStringLiteral("127.0.0.1"))) << line.toStdString();

    settle(50);
    QQuickItem* note = poptest::descendant(view.root(), QStringLiteral("crmEmptyNote"));
    ASSERT_NE(note, nullptr);
    EXPECT_TRUE(note->isVisible());
    EXPECT_EQ(note->property("text").toString(), QStringLiteral("CRM could not be reached"));
    QQuickItem* add = poptest::descendant(view.root(), QStringLiteral("addToCRM"));
    EXPECT_TRUE(!add || !add->isVisible());
}

// A service that answers, in a form that cannot be read (a name that is a number): the pop-up
// says the CRM's answer could not be read, not that the CRM could not be reached.
TEST_F(CRMCardTest, AnAnswerThatCannotBeReadIsToldAsSuchNotAsAnUnreachableCRM) {
    crmtest::HttpStandIn service([](const crmtest::HttpStandIn::Request&) {
        return crmtest::HttpStandIn::Response{200, R"({"name":7})", {}};
    });
    IntegrationConfig config;
    config.type = IntegrationType::custom;
    config.name = QStringLiteral("Desk API");
    config.enabled = true;
    config.settings.insert(QStringLiteral("lookup_url"), SecretText::fromString(service.url(QStringLiteral("/who?n={phone}"))));
    settings_->addIntegration(config);
    IntegrationManager registry({[this] { return settings_->integrations(); }, {}, {}, {}});
    RegistryPopupData data(registry);
    publish({makeCall("c1", "sip:0721234567@pbx.example", CallState::incoming)});
    CallPopupModel model(QStringLiteral("c1"), &sip_, settings_.get());
    model.setDataSource(&data);
    model.start(false);
    OffscreenView view(QSize(420, 400));
    ASSERT_TRUE(view.load("import Talvane.Popups\nCallPopupView {}", {{"model", QVariant::fromValue(&model)}}))
        << view.errors().toStdString();
    QTRY_COMPARE_WITH_TIMEOUT(model.crmMode(), QStringLiteral("failed"), 5000);
    EXPECT_EQ(model.crmEmptyNote(), QStringLiteral("CRM answer could not be read"));
    settle(50);
    QQuickItem* note = poptest::descendant(view.root(), QStringLiteral("crmEmptyNote"));
    ASSERT_NE(note, nullptr);
    EXPECT_EQ(note->property("text").toString(), QStringLiteral("CRM answer could not be read"));
}

}  // namespace crmcard_test
