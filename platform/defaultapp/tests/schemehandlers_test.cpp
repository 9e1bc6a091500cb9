#include "defaultapp/schemehandlers.hpp"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

using platform::defaultapp::SchemeHandlers;

namespace {

class QtEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        static int argc = 1;
        static char name[] = "defaultapp-tests";
        static char* argv[] = {name, nullptr};
        app_ = new QCoreApplication(argc, argv);
    }
    void TearDown() override { delete app_; }
    QCoreApplication* app_ = nullptr;
};
[[maybe_unused]] auto* const kEnv = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

template <class Pred>
bool waitFor(Pred pred, int ms = 10000) {
    QDeadlineTimer deadline(ms);
    while (!pred() && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        QThread::msleep(1);
    }
    return pred();
}

// A stand-in for xdg-mime: answers "query default" from a state folder, records
// "default" there, and logs every argument list, one argument per line.
constexpr const char* kFakeXdgMime = R"(#!/bin/sh
for a in "$@"; do printf '%s\n' "$a" >> "$FAKE_XDG_STATE/calls"; done
echo --- >> "$FAKE_XDG_STATE/calls"
if [ -n "$FAKE_XDG_FAIL" ]; then echo "no such desktop entry" >&2; exit 4; fi
case "$1" in
  query) f="$FAKE_XDG_STATE/${3#x-scheme-handler/}"; [ -f "$f" ] && cat "$f"; exit 0 ;;
  default) printf '%s\n' "$2" > "$FAKE_XDG_STATE/${3#x-scheme-handler/}"; exit 0 ;;
esac
exit 2
)";

class SchemeHandlersTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        QDir().mkpath(dir_.path() + "/state");
        program_ = dir_.path() + "/xdg-mime";
        QFile f(program_);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(kFakeXdgMime);
        f.close();
        f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        qputenv("FAKE_XDG_STATE", (dir_.path() + "/state").toUtf8());
        qunsetenv("FAKE_XDG_FAIL");
    }
    QString calls() const {
        QFile f(dir_.path() + "/state/calls");
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }
    QTemporaryDir dir_;
    QString program_;
};

TEST_F(SchemeHandlersTest, QueryThenSetDefaultUseFixedArgumentLists) {
    SchemeHandlers handlers("com.talvane.phone.desktop");
    handlers.setXdgMimeProgram(program_);

    bool done = false, ok = false;
    QString handler = "unset";
    handlers.queryDefault("tel", [&](bool k, QString h, QString) { ok = k; handler = h; done = true; });
    ASSERT_TRUE(waitFor([&] { return done; }));
    EXPECT_TRUE(ok);
    EXPECT_EQ(handler, "");  // nobody handles tel yet

    done = false;
    handlers.setDefault("tel", [&](bool k, QString) { ok = k; done = true; });
    ASSERT_TRUE(waitFor([&] { return done; }));
    EXPECT_TRUE(ok);

    done = false;
    handlers.queryDefault("tel", [&](bool k, QString h, QString) { ok = k; handler = h; done = true; });
    ASSERT_TRUE(waitFor([&] { return done; }));
    EXPECT_EQ(handler, "com.talvane.phone.desktop");

    EXPECT_EQ(calls(), "query\ndefault\nx-scheme-handler/tel\n---\n"
                       "default\ncom.talvane.phone.desktop\nx-scheme-handler/tel\n---\n"
                       "query\ndefault\nx-scheme-handler/tel\n---\n");
}

TEST_F(SchemeHandlersTest, FailuresCarryTheReason) {
    qputenv("FAKE_XDG_FAIL", "1");
    SchemeHandlers handlers("com.talvane.phone.desktop");
    handlers.setXdgMimeProgram(program_);
    bool done = false, ok = true;
    QString error;
    handlers.setDefault("sip", [&](bool k, QString e) { ok = k; error = e; done = true; });
    ASSERT_TRUE(waitFor([&] { return done; }));
    EXPECT_FALSE(ok);
    EXPECT_EQ(error, "no such desktop entry");

    handlers.setXdgMimeProgram(dir_.path() + "/missing-program");
    done = false;
    handlers.queryDefault("sip", [&](bool k, QString, QString e) { ok = k; error = e; done = true; });
    ASSERT_TRUE(waitFor([&] { return done; }));
    EXPECT_FALSE(ok);
    EXPECT_FALSE(error.isEmpty());

    // A scheme that is not a plain scheme name never reaches the program.
    done = false;
    handlers.setXdgMimeProgram(program_);
    handlers.setDefault("tel;rm -rf", [&](bool k, QString) { ok = k; done = true; });
    EXPECT_TRUE(done);
    EXPECT_FALSE(ok);
    EXPECT_FALSE(calls().contains("rm"));
}

TEST_F(SchemeHandlersTest, DesktopEntryDeclaresTheSchemes) {
    SchemeHandlers handlers("com.talvane.phone.desktop");
    handlers.setApplicationsFolder(dir_.path() + "/applications");
    QString error;
    ASSERT_TRUE(handlers.installDesktopEntry("Talvane Phone", "/usr/bin/talvane-phone",
                                             {"tel", "sip", "callto"}, &error)) << error.toStdString();
    QFile f(dir_.path() + "/applications/com.talvane.phone.desktop");
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(f.readAll());
    EXPECT_TRUE(text.startsWith("[Desktop Entry]\n"));
    EXPECT_TRUE(text.contains("Exec=/usr/bin/talvane-phone %u\n"));
    EXPECT_TRUE(text.contains("MimeType=x-scheme-handler/tel;x-scheme-handler/sip;x-scheme-handler/callto;\n"));
    EXPECT_FALSE(handlers.installDesktopEntry("Talvane Phone", "talvane-phone", {"tel"}, &error));
    EXPECT_FALSE(handlers.installDesktopEntry("Talvane\nPhone", "/usr/bin/x", {"tel"}, &error));
}

}  // namespace
