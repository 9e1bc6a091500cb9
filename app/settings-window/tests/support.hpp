#pragma once
// Shared fixture of the settings window's tests: an offscreen GUI application, a private
// temporary home (HOME and the XDG folders point into it), and per test a settings store
// over a file keychain there and a recording call-control object.
#include "calls/testing/fakesipmanager.hpp"
#include "keychain/filekeychain.hpp"
#include "settings/store/keychainmanager.hpp"
#include "settings/store/settingsmanager.hpp"
#include "ui/testing/environment.hpp"
#include "ui/testing/screenshot.hpp"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QGuiApplication>
#include <QMap>
#include <QTemporaryDir>

#include <functional>
#include <memory>

namespace swtest {

inline ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new talvane::uitest::OffscreenEnvironment("talvane-settings-window-tests"));

// Runs the event loop until `done` holds; false when it still does not after `ms`.
inline bool within(int ms, const std::function<bool()>& done) {
    const QDeadlineTimer deadline(ms);
    while (!done()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

// Every file under a folder with a digest of its bytes.
inline QMap<QString, QByteArray> snapshot_of(const QString& folder) {
    QMap<QString, QByteArray> out;
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile f(path);
        if (f.open(QIODevice::ReadOnly))
            out.insert(path, QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256).toHex());
    }
    return out;
}

class StoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(home_.isValid());
        talvane::uitest::pointHomeAt(home_.path());
        keychain_ = std::make_shared<platform::keychain::FileKeychain>((home_.path() + "/config/TalvanePhone-keychain").toStdString());
        secure_ = std::make_unique<KeychainManager>(QString(), keychain_);
        store_ = std::make_unique<SettingsManager>(secure_.get());
        store_->saveSettings();
    }
    void TearDown() override {
        store_.reset();
        secure_.reset();
    }

    // A fresh launch over the same folders: what the files hold, read back.
    std::unique_ptr<SettingsManager> relaunch() {
        retired_.push_back(std::move(secure_));
        secure_ = std::make_unique<KeychainManager>(QString(), keychain_);
        return std::make_unique<SettingsManager>(secure_.get());
    }

    SIPAccount storedAccount(const QString& username) const {
        for (const auto& a : store_->accounts())
            if (a.username == username) return a;
        ADD_FAILURE() << "no stored account " << username.toStdString();
        return {};
    }

    QTemporaryDir home_;
    std::shared_ptr<platform::keychain::FileKeychain> keychain_;
    std::unique_ptr<KeychainManager> secure_;
    std::vector<std::unique_ptr<KeychainManager>> retired_;
    std::unique_ptr<SettingsManager> store_;
    FakeSIPManager sip_;
};

}  // namespace swtest
