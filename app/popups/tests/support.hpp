/*
 * Builds each pop-up test its own temporary home, a settings store inside it and a fake call
 * manager. The home is redirected before the keychain, secure store and settings manager are made
 * in that order, each resting on the one before. Tests then publish calls or change settings
 * through the fixture, look up items in the visual tree by object name, and count log lines caught
 * by a sink installed for the fixture's lifetime.
 */
#pragma once
// Shared fixture of the pop-up tests: an offscreen GUI application over a private home, a
// settings store on a file keychain, the call-control test double with a few calls, and the
// captured log lines.
#include "calls/testing/fakesipmanager.hpp"
#include "keychain/filekeychain.hpp"
#include "settings/log.hpp"
#include "settings/store/keychainmanager.hpp"
#include "settings/store/settingsmanager.hpp"
#include "ui/testing/environment.hpp"
#include "ui/testing/screenshot.hpp"

#include <gtest/gtest.h>

#include <QQuickItem>
#include <QTemporaryDir>

#include <memory>
#include <ostream>

// GoogleTest finds PrintTo through the argument's namespace, so the overloads must sit in Qt's.
// These macros also cover a Qt built inside a custom namespace.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
inline void PrintTo(const QStringList& l, std::ostream* os) { *os << '[' << l.join(QStringLiteral(" | ")).toStdString() << ']'; }
QT_END_NAMESPACE

namespace poptest {

// An inline variable is a single object across all files that include this header, so the
// environment is registered once, before main() runs. GoogleTest takes ownership of it.
inline ::testing::Environment* const kGuiEnvironment =
    ::testing::AddGlobalTestEnvironment(new talvane::uitest::OffscreenEnvironment("talvane-popups-tests"));

class Lines {
public:
    Lines() {
        // Captures this object's address and replaces the former sink, which receives no lines
        // until the destructor restores it. Nested instances must therefore end in reverse order.
        previous_ = tvplog::setSink([this](const QString& line) { lines_.push_back(line); });
    }
    ~Lines() { tvplog::setSink(std::move(previous_)); }
    int count(const QString& prefix) const {
        int n = 0;
        for (const QString& l : lines_) n += l.startsWith(prefix) ? 1 : 0;
        return n;
    }
    QStringList lines_;

private:
    tvplog::Sink previous_;
};

// Items under `at` by objectName, through the visual tree (Repeater rows included), in tree
// order; the first one, or null.
inline void descendants(QQuickItem* at, const QString& name, QList<QQuickItem*>& out) {
    if (!at) return;
    for (QQuickItem* c : at->childItems()) {
        if (c->objectName() == name) out.push_back(c);
        descendants(c, name, out);
    }
}
inline QQuickItem* descendant(QQuickItem* at, const QString& name) {
    QList<QQuickItem*> out;
    descendants(at, name, out);
    // An empty result gives the default for a pointer, which is null, so callers must check before
    // use.
    return out.value(0);
}

inline ActiveCall makeCall(const QString& id, const QString& address, CallState state,
                           CallDirection direction = CallDirection::incoming, const QString& name = {}) {
    ActiveCall c;
    c.id = id;
    c.remoteAddress = address;
    c.displayName = name;
    c.state = state;
    c.direction = direction;
    // Derived from the state, so the flag and the state cannot disagree in a test call.
    c.isHeld = state == CallState::held;
    return c;
}

class PopupTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(home_.isValid());
        // Has to come before the stores are made, so that the paths they work out lie in the
        // temporary home.
        talvane::uitest::pointHomeAt(home_.path());
        keychain_ = std::make_shared<platform::keychain::FileKeychain>((home_.path() + "/config/keys").toStdString());
        secure_ = std::make_unique<KeychainManager>(QString(), keychain_);
        settings_ = std::make_unique<SettingsManager>(secure_.get());
    }
    // Publishes `calls` as the active calls, the first as the current call (none when empty).
    void publish(const QList<ActiveCall>& calls) {
        sip_.setActiveCalls(calls);
        // The current call is set from the same list, so it is always one of the active calls, or
        // none after an empty publish.
        sip_.setCurrentCall(calls.isEmpty() ? std::nullopt : std::optional(calls.first()));
    }
    void setCodes(TransferMethod method, const QString& blind = QStringLiteral("##"),
                  const QString& attended = QStringLiteral("*2"), const QString& cancel = QStringLiteral("*3")) {
        // Starts from the stored record and writes it back whole, so fields not named here keep
        // their values.
        FeatureCodes codes = settings_->featureCodes();
        codes.transferMethod = method;
        codes.blindTransfer = blind;
        codes.attendedTransfer = attended;
        codes.cancelAttendedTransfer = cancel;
        settings_->setFeatureCodes(codes);
    }
    void setPopupSettings(const std::function<void(CallPopupSettings&)>& change) {
        CallPopupSettings s = settings_->callPopupSettings();
        change(s);
        settings_->setCallPopupSettings(s);
    }

    // Declared first and so destroyed last: the stores that work inside the directory are gone
    // before it is deleted.
    QTemporaryDir home_;
    std::shared_ptr<platform::keychain::FileKeychain> keychain_;
    std::unique_ptr<KeychainManager> secure_;
    std::unique_ptr<SettingsManager> settings_;
    FakeSIPManager sip_;
    // Installed when the fixture is constructed, so it also catches lines logged during SetUp.
    Lines log_;
};

}  // namespace poptest
