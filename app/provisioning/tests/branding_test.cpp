// The company branding against an HTTPS stand-in with a test authority: the logo is taken only
// over verified https, within the size bound, with the named digest, when it decodes as a
// picture of reasonable size; a wipe during a download leaves nothing behind.
#include "provisioning/branding.hpp"
#include "settings/tests/support.hpp"
#include "standin.hpp"

#include <QBuffer>
#include <QCryptographicHash>
#include <QFile>
#include <QImage>
#include <QJsonDocument>
#include <QSettings>

#include <gtest/gtest.h>

namespace {

using provtest::Response;
using testsupport::within;

// Draws a one-colour picture and encodes it in memory, with no file involved. One colour packs
// very well, which lets a caller make a small file with huge dimensions.
QByteArray png(QSize size, QImage::Format format = QImage::Format_ARGB32, QColor fill = QColor(20, 90, 200)) {
    QImage image(size, format);
    image.fill(fill);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// Lower-case hex digits, as toHex writes them; a test that wants the other case converts the
// result itself.
QString sha(const QByteArray& bytes) { return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex()); }

// Runs the event loop for a while, for what must not happen.
void settle(int ms = 300) { (void)within(ms, [] { return false; }); }

// Always status 200 and a picture type, whatever the bytes are, so it suits the tests where the
// server behaves well.
Response image(const QByteArray& bytes) { return {Response::Mode::answer, 200, bytes, "image/png"}; }

class BrandingTest : public testsupport::HomeTest {
protected:
    void SetUp() override {
        HomeTest::SetUp();
        // Without certificates or a listening server, a refused logo would look like a passed
        // test, so setting up stops here.
        ASSERT_TRUE(provtest::Certificates::shared().error.isEmpty());
        ASSERT_TRUE(standIn.listening());
        logo = png({48, 48});
    }

    BrandingManager::Options options(QSslConfiguration tls = provtest::clientTls()) {
        BrandingManager::Options o;
        const QString path = defaultsPath;
        // Opens a new QSettings on the same file at each call. The path is captured as a copy, so
        // the function does not depend on the fixture.
        o.store = [path] { return std::make_unique<QSettings>(path, QSettings::IniFormat); };
        o.logoPath = logoPath;
        o.client.tls = tls;
        // Shorter than the five seconds settled() waits, so a download that times out is over
        // before the test gives up on it.
        o.timeoutMs = 3000;
        return o;
    }
    // A null digest or address leaves its key out altogether, while an empty but non-null one
    // would be sent as empty text.
    QJsonObject block(const QString& version, const QString& name, const QString& url, const QString& digest) {
        QJsonObject o{{"version", version}, {"name", name}};
        if (!url.isNull()) o.insert("logo_url", url);
        if (!digest.isNull()) o.insert("logo_sha256", digest);
        return o;
    }
    QString logoAddress() const { return standIn.base() + "/brand/logo.png"; }
    // Waits for the download the last block started.
    static bool settled(const BrandingManager& m) {
        // True as soon as nothing is being fetched, which includes a block that started no
        // download. It says nothing about whether the logo was taken.
        return within(5000, [&] { return !m.fetching().has_value(); });
    }
    // Opens the file anew, so it does not rely on anything the manager holds in memory.
    bool storedKeyPresent() { return QSettings(defaultsPath, QSettings::IniFormat).contains(BrandingManager::storageKey); }
    QStringList brandingLog() const {
        QStringList out;
        for (const QString& line : log_.lines())
            if (line.startsWith(QLatin1String("[Branding]"))) out << line;
        return out;
    }

    provtest::StandIn standIn;
    // Can be built from home_ here because the base class and its members are constructed before
    // this one's.
    QString defaultsPath = home_.path() + "/defaults.ini";
    QString logoPath = home_.path() + "/data/TalvanePhone/branding-logo.png";
    QByteArray logo;
};

// Follows one manager from the first block to the removal. The name must not wait for the logo,
// and the logo must not show before it has been downloaded and checked.
TEST_F(BrandingTest, TheNameShowsAtOnceAndTheCheckedLogoOnceDownloaded) {
    standIn.handler = [this](const provtest::Request&) { return image(logo); };
    BrandingManager m(options());
    // The blanks and the line break around the name are trimmed, the markup inside it is kept as
    // plain text, and the digest matches although it is in upper case.
    m.receive(QJsonValue(block("3", "  Acme <b>Tools</b>\n", logoAddress(), sha(logo).toUpper())), std::nullopt);
    EXPECT_EQ(m.name(), "Acme <b>Tools</b>");
    EXPECT_FALSE(m.logo().has_value());
    // The same block while its logo downloads starts nothing more.
    m.receive(QJsonValue(block("3", "Acme", logoAddress(), sha(logo))), std::nullopt);
    ASSERT_TRUE(settled(m));
    ASSERT_TRUE(m.logo().has_value());
    EXPECT_EQ(m.logo()->size(), QSize(48, 48));
    EXPECT_EQ(standIn.requests.size(), 1);
    EXPECT_TRUE(log_.contains(QStringLiteral("[Branding] Version 3: Acme <b>Tools</b>, logo %1 bytes").arg(logo.size())));
    // The cached file holds the very bytes that were downloaded, not a picture encoded again.
    EXPECT_EQ(readAll(logoPath), logo);
    EXPECT_EQ(m.stored().version, "3");

    // The same block again: nothing happens; the next launch shows it from the cache.
    m.receive(QJsonValue(block("3", "Acme", logoAddress(), sha(logo))), std::nullopt);
    // There is no event to wait for when nothing should happen, so the loop runs for a while to
    // give a wrong second request the time to arrive.
    settle();
    EXPECT_EQ(standIn.requests.size(), 1);
    // Made from the same store and logo path: what it shows comes from the cache, with no block
    // received.
    BrandingManager next(options());
    EXPECT_EQ(next.name(), "Acme <b>Tools</b>");
    EXPECT_TRUE(next.logo().has_value());

    // A version without a logo drops the cached file; null removes everything, once.
    m.receive(QJsonValue(block("4", "Acme", QString(), QString())), std::nullopt);
    // Checked without waiting: the file is gone by the time receive returns.
    EXPECT_FALSE(QFile::exists(logoPath));
    EXPECT_FALSE(m.logo().has_value());
    EXPECT_TRUE(log_.contains("[Branding] Version 4: Acme, no logo"));
    m.receive(QJsonValue(QJsonValue::Null), std::nullopt);
    m.receive(QJsonValue(QJsonValue::Null), std::nullopt);
    // Two nulls but one line: the second finds nothing left to remove and stays quiet.
    EXPECT_EQ(log_.count("[Branding] Removed by the administrator"), 1);
    EXPECT_FALSE(m.name().has_value());
    EXPECT_FALSE(storedKeyPresent());
}

// Every case but the accepted ones breaks one condition, so the logged reason shows which check
// refused the logo. The name must show in all of them.
TEST_F(BrandingTest, ALogoIsRefusedUnlessEveryCheckPasses) {
    // Exactly the bound is taken: a picture padded after its end.
    QByteArray atBound = logo;
    // Zeros after the end of the picture bring it to exactly 204800 bytes. The check below proves
    // that it still decodes, so size alone separates it from the copy with one byte more.
    atBound.append(QByteArray(BrandingManager::maxLogoBytes - logo.size(), '\0'));
    ASSERT_TRUE(BrandingManager::decodeLogo(atBound).has_value());
    const QByteArray overBound = atBound + "x";
    const QByteArray huge(1024 * 1024, 'x');
    const QByteArray text = "<html>not a picture</html>";
    // A small file that unpacks into 25 megapixels.
    const QByteArray bomb = png({5000, 5000}, QImage::Format_Grayscale8, Qt::black);
    // The file has to pass the size bound, or the refusal would not come from its dimensions.
    ASSERT_LT(bomb.size(), BrandingManager::maxLogoBytes);

    struct Case {
        const char* what;
        QString url;             // empty: the stand-in's address
        QByteArray body;
        int status;
        QString digest;          // null: the body's own; "-": none sent
        bool trusted;            // the test authority in the client's configuration
        std::optional<QString> pin;
        QString line;            // empty: taken
    };
    const QString host = "127.0.0.1";
    // One byte over is received and measured, but a megabyte is cut off during the transfer and
    // reads as no answer. The last two cases show that a pin replaces the authorities: the right
    // one is enough without the test authority, and a wrong one fails in spite of it.
    const std::vector<Case> cases = {
        {"at the bound", {}, atBound, 200, {}, true, {}, {}},
        {"one byte over", {}, overBound, 200, {}, true, {}, "[Branding] Logo not taken: 204801 bytes, over 204800"},
        {"far over: cut short", {}, huge, 200, {}, true, {}, "[Branding] Logo not taken: no answer from " + host},
        {"digest differs", {}, logo, 200, sha("other"), true, {}, "[Branding] Logo not taken: SHA-256 does not match"},
        {"no digest", {}, logo, 200, "-", true, {}, "[Branding] Logo not taken: SHA-256 does not match"},
        {"plain http", "http://127.0.0.1:1/logo.png", logo, 200, {}, true, {}, "[Branding] Logo not taken: not an https link"},
        {"a file", "file:///etc/hostname", logo, 200, {}, true, {}, "[Branding] Logo not taken: not an https link"},
        {"not an image", {}, text, 200, {}, true, {}, "[Branding] Logo not taken: not an image"},
        {"a picture too large to unpack", {}, bomb, 200, {}, true, {}, "[Branding] Logo not taken: not an image"},
        {"refused by the server", {}, logo, 404, {}, true, {}, "[Branding] Logo not taken: HTTP 404"},
        {"untrusted server", {}, logo, 200, {}, false, {}, "[Branding] Logo not taken: no answer from " + host},
        {"the PBX's pin", {}, logo, 200, {}, false, provtest::Certificates::shared().serverPin, {}},
        {"another pin", {}, logo, 200, {}, true, QString(64, 'a'), "[Branding] Logo not taken: no answer from " + host},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The cached file and the saved branding both go, so a logo found afterwards can only come
        // from this case.
        QFile::remove(logoPath);
        QSettings(defaultsPath, QSettings::IniFormat).remove(BrandingManager::storageKey);
        log_.clear();
        standIn.handler = [&c](const provtest::Request&) { return Response{Response::Mode::answer, c.status, c.body, "image/png"}; };
        BrandingManager m(options(c.trusted ? provtest::clientTls() : QSslConfiguration::defaultConfiguration()));
        const QString version = QString::number(++n);
        // Null means the true digest of the body, so that only the intended check fails. "-"
        // becomes a null string, which block() leaves out, and anything else is sent as it stands.
        const QString digest = c.digest.isNull() ? sha(c.body) : c.digest == "-" ? QString() : c.digest;
        m.receive(QJsonValue(block(version, "Acme", c.url.isEmpty() ? logoAddress() : c.url, digest)), c.pin);
        ASSERT_TRUE(settled(m));
        EXPECT_EQ(m.name(), "Acme") << "the name shows whatever becomes of the logo";
        if (c.line.isEmpty()) {
            EXPECT_TRUE(m.logo().has_value()) << brandingLog().join('\n').toStdString();
            EXPECT_EQ(m.stored().version, version);
            // For the padded picture this includes the padding: the file is kept as it came.
            EXPECT_EQ(readAll(logoPath), c.body);
            continue;
        }
        EXPECT_TRUE(log_.contains(c.line)) << brandingLog().join('\n').toStdString();
        EXPECT_FALSE(m.logo().has_value());
        EXPECT_FALSE(m.stored().version.has_value()) << "a refused logo is tried again with the next answer";
        EXPECT_FALSE(QFile::exists(logoPath));
    }
}

// The reset falls between the request and its answer. The logo that then arrives is valid in every
// way, so only the wipe can be the reason for not keeping it.
TEST_F(BrandingTest, AWipeDuringTheDownloadLeavesNoBranding) {
    std::unique_ptr<BrandingManager> m = std::make_unique<BrandingManager>(options());
    // The wipe comes while the stand-in is about to answer with a good logo.
    standIn.handler = [&](const provtest::Request&) {
        // Runs before the answer is handed back, so the download is certainly still open when the
        // branding is wiped.
        m->reset();
        return image(logo);
    };
    m->receive(QJsonValue(block("9", "Acme", logoAddress(), sha(logo))), std::nullopt);
    EXPECT_EQ(m->name(), "Acme");
    ASSERT_TRUE(within(5000, [&] { return standIn.requests.size() == 1; }));
    // Gives the late answer time to reach the client; checking at once could pass before it had
    // any chance to do harm.
    settle(500);
    EXPECT_FALSE(m->name().has_value());
    EXPECT_FALSE(m->logo().has_value());
    EXPECT_EQ(m->stored(), BrandingManager::Stored{});
    EXPECT_FALSE(QFile::exists(logoPath));
    EXPECT_FALSE(storedKeyPresent());
    EXPECT_FALSE(m->fetching().has_value());
    // A next launch must find nothing either, neither a name in the defaults nor a logo on disk.
    BrandingManager next(options());
    EXPECT_FALSE(next.name().has_value());

    // Provisioned again with the same block: it is fetched again and shown.
    standIn.handler = [this](const provtest::Request&) { return image(logo); };
    // The same version 9 as before the wipe: it must not be taken for one already held. The
    // handler was replaced first, or this download would be wiped as well.
    m->receive(QJsonValue(block("9", "Acme", logoAddress(), sha(logo))), std::nullopt);
    ASSERT_TRUE(settled(*m));
    EXPECT_TRUE(m->logo().has_value());
}

// The name is nothing but blanks, so it is empty once trimmed. The logo is still downloaded and
// the version stored, but without a name neither is shown.
TEST_F(BrandingTest, ALogoWithoutANameIsKeptButNotShown) {
    standIn.handler = [this](const provtest::Request&) { return image(logo); };
    BrandingManager m(options());
    m.receive(QJsonValue(block("1", " \n ", logoAddress(), sha(logo))), std::nullopt);
    ASSERT_TRUE(settled(m));
    EXPECT_EQ(m.stored().version, "1");
    EXPECT_TRUE(QFile::exists(logoPath));
    EXPECT_FALSE(m.name().has_value());
    EXPECT_FALSE(m.logo().has_value());
    // Saved data that cannot be read leaves the manager empty.
    QSettings(defaultsPath, QSettings::IniFormat).setValue(BrandingManager::storageKey, QByteArray(R"({"name":"Acme"})"));
    BrandingManager next(options());
    // The saved JSON does hold a name, yet none of it is taken over: saved branding is read as a
    // whole or not at all.
    EXPECT_EQ(next.stored(), BrandingManager::Stored{});
}

}  // namespace
