// What leaves the machine with a report: the redaction, the log tail and excerpts, and the
// fingerprint that tells one crash from another.
#include "maintenance/crashreportmanager.hpp"
#include "maintenance/feedbackmanager.hpp"
#include "settings/tests/support.hpp"
#include "state/logfilemanager.hpp"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <utime.h>

namespace {

using testsupport::HomeTest;

QString redact(const char* text) { return CrashReportManager::redactSecrets(QString::fromUtf8(text)); }

TEST(Redaction, EveryRuleMasksItsSecretAndLeavesTheRestAsItStands) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        // token= keeps 8 characters whatever its case; empty and short values gain "…".
        {"GET /x?token=abc&y=1", "GET /x?token=abc…&y=1"},
        {"GET /x?token=&y=1", "GET /x?token=…&y=1"},
        {"TOKEN=abcdefghijkl rest", "TOKEN=abcdefgh… rest"},
        // session_token is rule 2's: no word boundary between "_" and "t".
        {R"({"session_token":"abcdefghijkl"})", R"({"session_token":"abcdefgh…"})"},
        {"sessiontoken = abcdefghijkl", "sessiontoken = abcdefgh…"},
        // Passwords and secrets lose their whole value; a closing quote stays.
        {R"({"password":"hunter2"})", R"({"password":"…"})"},
        {"db_passwd=hunter2 next", "db_passwd=… next"},
        {"client_secret: s3cr3t", "client_secret: …"},
        {"password= ", "password= "},
        // Command hooks keep their label, never the address.
        {"[CommandHook] ringing: https://hooks.example/t?k=1", "[CommandHook] ringing: (address not logged)"},
        // Provisioning links keep the host and 8 characters of the token.
        {"open talvane-phone://provision?token=0123456789abcdef&x=1 now", "open talvane-phone://provision?token=01234567… now"},
        {"open talvane-phone://provision?x=1", "open talvane-phone://provision"},
        // Added: API keys, access tokens, bearer tokens, digest responses, SDES keys.
        {R"({"api_key":"AKIA1234567890"})", R"({"api_key":"…"})"},
        {"hubspot access_token=pat-na1-1234 ok", "hubspot access_token=… ok"},
        {"X-Api-Key: 9f8e7d", "X-Api-Key: …"},
        {"Authorization: Bearer eyJhbGciOi.J9.sig", "Authorization: REDACTED"},
        {"sent with Bearer eyJhbGciOi.J9.sig done", "sent with Bearer … done"},
        {R"(Proxy-Authorization: Digest username="100", realm="pbx", response="6629fae49393a05397450978507c4ef1")",
         "Proxy-Authorization: REDACTED"},
        {R"(  response="6629fae49393a05397450978507c4ef1")", R"(  response="…")"},
        {"a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz",
         "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:REDACTED"},
        // Nothing secret: nothing changes.
        {"[SIP] REGISTER 200 OK for 100@pbx.example", "[SIP] REGISTER 200 OK for 100@pbx.example"},
    };
    for (const Case& c : cases) EXPECT_EQ(redact(c.in), QString::fromUtf8(c.out)) << c.in;
}

class LogFiles : public HomeTest {
protected:
    QString logs() const { return LogFileManager::logDirectory(); }
    QString write(const QString& name, const QByteArray& bytes, qint64 ageSeconds = 0) {
        QDir().mkpath(logs());
        const QString path = logs() + "/" + name;
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
        f.close();
        const time_t t = ::time(nullptr) - ageSeconds;
        struct utimbuf times{t, t};
        ::utime(QFile::encodeName(path).constData(), &times);
        return path;
    }
};

TEST_F(LogFiles, TheTailWindowIs512KiBAndALongerFileStartsAtItsFirstWholeLine) {
    // 524,288 bytes: read whole.
    QByteArray exact(524288 - 6, 'a');
    exact.prepend("first\n");
    const QString whole = write("exact.txt", exact);
    const auto a = CrashReportManager::readTailBytes(whole);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->size(), 524288);
    EXPECT_TRUE(a->startsWith("first\n"));
    // One byte more: the first byte falls outside, and the partial line up to "\n" goes.
    QByteArray over = exact;
    over.prepend("x");
    const auto b = CrashReportManager::readTailBytes(write("over.txt", over));
    ASSERT_TRUE(b);
    EXPECT_EQ(b->size(), 524288 - 6);
    EXPECT_TRUE(b->startsWith("aaa"));
    // A multi-byte character cut by the window is not UTF-8: nothing.
    QByteArray cut(524288 - 1, 'b');
    cut.prepend("\xC3\xA9");
    EXPECT_FALSE(CrashReportManager::readTailBytes(write("cut.txt", cut)));
    EXPECT_FALSE(CrashReportManager::readTailBytes(logs() + "/missing.txt"));
}

TEST_F(LogFiles, TheSessionsDatedLogIsReadElseTheNewestOneOnlyWhenWrittenAfterTheStart) {
    const QDateTime start = QDateTime::currentDateTimeUtc().addSecs(-3600);
    const QString dated = "talvane-" + start.toLocalTime().date().toString("yyyy-MM-dd") + ".log";
    write("talvane-2020-01-01.log", "old 1\nold 2\n", 10);
    write(dated, "one\ntwo\nthree\n", 100);
    EXPECT_EQ(CrashReportManager::readLogTail(3, start), QString("two\nthree\n"));
    QFile::remove(logs() + "/" + dated);
    // Missing: the newest file, modified after the start.
    EXPECT_EQ(CrashReportManager::readLogTail(10, start), QString("old 1\nold 2\n"));
    // The newest file is older than the start: it belongs to an earlier session.
    write("talvane-2020-01-01.log", "old 1\nold 2\n", 7200);
    EXPECT_FALSE(CrashReportManager::readLogTail(10, start));
    EXPECT_EQ(CrashReportManager::readLogTail(1, std::nullopt), QString(""));
}

TEST_F(LogFiles, ASnippetIsTheNewestLogsLastLinesRedactedAndAtMost64000Characters) {
    EXPECT_FALSE(FeedbackManager::getLogSnippet(10));
    write("b-named-later.log", "old\n", 100);
    write("a-named-first.log", "x\npassword=hunter2\nlast\n", 1);
    write("notes.txt", "not a log\n", 0);
    // Three lines asked of a file ending in a line feed: the empty piece is one of them.
    EXPECT_EQ(FeedbackManager::getLogSnippet(3), QString("password=…\nlast\n"));
    EXPECT_EQ(FeedbackManager::getLogSnippet(100), QString("x\npassword=…\nlast\n"));
    QByteArray big;
    for (int i = 0; i < 9000; ++i) big += "a somewhat longer line " + QByteArray::number(100000 + i) + "\n";
    write("a-named-first.log", big, 0);
    const auto snippet = FeedbackManager::getLogSnippet(3500);
    ASSERT_TRUE(snippet);
    EXPECT_EQ(snippet->size(), 64000);
    EXPECT_TRUE(snippet->endsWith("line 108999\n"));
}

TEST(EngineLine, TaggedExcerptsStayWithin64000AndTheLineSplitsOffAgain) {
    EXPECT_EQ(FeedbackManager::engineTaggedSnippet(std::nullopt, "kelvor"), "[Engine] kelvor");
    EXPECT_EQ(FeedbackManager::engineTaggedSnippet(QString(), "kelvor"), "[Engine] kelvor");
    const QString excerpt(70000, u'z');
    const QString tagged = FeedbackManager::engineTaggedSnippet(excerpt, "pjsip");
    EXPECT_EQ(tagged.size(), 64000);
    EXPECT_TRUE(tagged.startsWith("[Engine] pjsip\nzzz"));
    EXPECT_EQ(FeedbackManager::engineTaggedSnippet(excerpt, "kelvor").size(), 64000);

    auto [line, rest] = FeedbackManager::splitEngineLine("[Engine] kelvor");
    EXPECT_EQ(line, QString("[Engine] kelvor"));
    EXPECT_EQ(rest, QString());
    std::tie(line, rest) = FeedbackManager::splitEngineLine("[Engine] kelvor\r\nrest\nmore");
    EXPECT_EQ(line, QString("[Engine] kelvor\r"));
    EXPECT_EQ(rest, QString("rest\nmore"));
    std::tie(line, rest) = FeedbackManager::splitEngineLine("[Engine]xkelvor\nrest");
    EXPECT_FALSE(line);
    EXPECT_EQ(rest, QString("[Engine]xkelvor\nrest"));
}

TEST(Fingerprint, IgnoresAddressesOffsetsAndFolderButNotTheVersionOrTheTopFrames) {
    const QString mac = "0   TalvanePhone  0x0000000100a1b2c3 crashHere + 12\n"
                        "1   TalvanePhone  0x0000000100a1b2ff caller + 40";
    EXPECT_EQ(CrashReportManager::normalizeTopFrames(mac, 5), "TalvanePhone  crashHere\nTalvanePhone  caller");
    // glibc's frames: the load address and the offset into the symbol change with every run,
    // the folder with every installation.
    const QString runA = "/opt/a/talvane-phone(_Z9crashHerev+0x1a) [0x55d0c0a1b2c3]\n"
                         "/lib/x86_64-linux-gnu/libc.so.6(+0x3bfd0) [0x7f00aa3bfd0]\n"
                         "/opt/a/talvane-phone(main+0x40) [0x55d0c0a1b300]";
    const QString runB = "/usr/bin/talvane-phone(_Z9crashHerev+0x1b) [0x5612aa0002c3]\n"
                         "/lib/x86_64-linux-gnu/libc.so.6(+0x3bfd0) [0x7f99bb3bfd0]\n"
                         "/usr/bin/talvane-phone(main+0x44) [0x5612aa000300]";
    EXPECT_EQ(CrashReportManager::normalizeTopFrames(runA, 5),
              "talvane-phone(_Z9crashHerev)\nlibc.so.6(+0x3bfd0)\ntalvane-phone(main)");
    // backtrace_symbols itself writes no space before the address.
    const QString glibc = "/opt/a/talvane-phone(+0x56f51e)[0x55a2f2ff751e]\n"
                          "/lib/x86_64-linux-gnu/libc.so.6(+0x3bfd0)[0x7f00aa3bfd0]\n"
                          "/opt/a/talvane-phone(main+0x40)[0x55d0c0a1b300]";
    EXPECT_EQ(CrashReportManager::normalizeTopFrames(glibc, 5),
              "talvane-phone(+0x56f51e)\nlibc.so.6(+0x3bfd0)\ntalvane-phone(main)");
    const QString fa = CrashReportManager::computeFingerprint("SIGSEGV", runA, "1.0", 5);
    EXPECT_EQ(fa.size(), 16);
    EXPECT_TRUE(QRegularExpression("^[0-9a-f]{16}$").match(fa).hasMatch());
    EXPECT_EQ(fa, CrashReportManager::computeFingerprint("  SIGSEGV\n", runB, "1.0", 5));
    EXPECT_NE(fa, CrashReportManager::computeFingerprint("SIGSEGV", runA, "1.1", 5));
    EXPECT_NE(fa, CrashReportManager::computeFingerprint("SIGABRT", runA, "1.0", 5));
    // Only the first five usable frames count.
    const QString six = "a\nb\n\n   \nc\nd\ne\nf";
    EXPECT_EQ(CrashReportManager::computeFingerprint("T", six, "1", 5),
              CrashReportManager::computeFingerprint("T", "a\nb\nc\nd\ne\nother", "1", 5));
    EXPECT_NE(CrashReportManager::computeFingerprint("T", six, "1", 5),
              CrashReportManager::computeFingerprint("T", "a\nb\nc\nd\nx", "1", 5));
}

}  // namespace
