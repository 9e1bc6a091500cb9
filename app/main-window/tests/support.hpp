#pragma once
// Shared fixture of the main window's tests: an offscreen GUI application, a private home
// (HOME and XDG_* in a temporary folder, so user defaults and settings.json are the test's
// own), a settings store on a file keychain, the call-control test double and captured log
// lines; plus a stand-in for the managers this window only reads through named properties.
#include "calls/testing/fakesipmanager.hpp"
#include "keychain/filekeychain.hpp"
#include "settings/log.hpp"
#include "settings/store/keychainmanager.hpp"
#include "settings/store/settingsmanager.hpp"
#include "ui/testing/environment.hpp"
#include "ui/testing/screenshot.hpp"

#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QGuiApplication>
#include <QSettings>
#include <QTemporaryDir>
#include <QVariantMap>

#include <functional>
#include <ostream>
#include <memory>
#include <mutex>

// Readable QStrings in failure messages.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
inline void PrintTo(const QStringList& l, std::ostream* os) { *os << '[' << l.join(QStringLiteral(" | ")).toStdString() << ']'; }
QT_END_NAMESPACE

namespace mwtest {

inline ::testing::Environment* const kGuiEnvironment =
    ::testing::AddGlobalTestEnvironment(new talvane::uitest::OffscreenEnvironment("talvane-main-window-tests"));

// Runs the event loop until `done` holds; false when it still does not after `ms`.
inline bool within(int ms, const std::function<bool()>& done) {
    const QDeadlineTimer deadline(ms);
    while (!done()) {
        if (deadline.hasExpired()) return false;
        talvane::uitest::settle(5);
    }
    return true;
}

class Lines {
public:
    Lines() {
        previous_ = tvplog::setSink([this](const QString& line) {
            std::lock_guard guard(mutex_);
            lines_.push_back(line);
        });
    }
    ~Lines() { tvplog::setSink(std::move(previous_)); }
    QStringList lines_;
    // How often a line was said; safe while other threads (the engine's) still log.
    int count(const QString& line) const {
        std::lock_guard guard(mutex_);
        return static_cast<int>(lines_.count(line));
    }
    // What was said apart from the timing lines, which come only when a step ran slow
    // ("[Perf] historyFilter(0/0)=1ms" on a busy machine).
    QStringList said() const {
        QStringList out;
        for (const QString& l : lines_)
            if (!l.startsWith(QLatin1String("[Perf] "))) out.push_back(l);
        return out;
    }

private:
    mutable std::mutex mutex_;
    tvplog::Sink previous_;
};

class MainWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(home_.isValid());
        talvane::uitest::pointHomeAt(home_.path());
        keychain_ = std::make_shared<platform::keychain::FileKeychain>((home_.path() + "/config/keys").toStdString());
        secure_ = std::make_unique<KeychainManager>(QString(), keychain_);
        settings_ = std::make_unique<SettingsManager>(secure_.get());
        // User defaults are cached for the whole process: each test starts without a ratio.
        defaults().remove(QStringLiteral("contactsBLFDividerRatio"));
    }
    static QSettings defaults() { return QSettings(QStringLiteral("TalvanePhone"), QStringLiteral("TalvanePhone")); }
    static SIPAccount account(const QString& name, const QString& user, bool isDefault = false) {
        SIPAccount a;
        a.name = name;
        a.username = user;
        a.domain = QStringLiteral("127.0.0.1");
        a.isDefault = isDefault;
        return a;
    }
    void setStatus(const SIPAccount& a, RegistrationState state) {
        AccountStatus s;
        s.accountId = a.id;
        s.state = state;
        sip_.setAccountStatus(a.id, s);
    }

    QTemporaryDir home_;
    std::shared_ptr<platform::keychain::FileKeychain> keychain_;
    std::unique_ptr<KeychainManager> secure_;
    std::unique_ptr<SettingsManager> settings_;
    FakeSIPManager sip_;
    Lines log_;
};

}  // namespace mwtest
