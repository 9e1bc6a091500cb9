// The remote phonebook downloaded from a loopback web server: each format the readers know,
// under the content types servers send, and what a failed download or a non-web address
// leaves of the book.
#include "main-window/contactsmanager.hpp"
#include "pbx-crm/tests/httpstandin.hpp"
#include "support.hpp"

#include <QSettings>
#include <QUrlQuery>

namespace remotephonebooktest {

using mwtest::MainWindowTest;
using mwtest::within;

// The reply a test wants next. With no content type set, no Content-Type header goes out at all,
// which leaves the reader only the body to judge the format by.
struct Served {
    int status = 200;
    QByteArray contentType;
    QByteArray body;
};

// Joins one ContactsManager to a loopback server that answers with whatever served_ holds. A test
// sets the address, fills served_, calls fetch() and compares entries().
class RemotePhonebookTest : public MainWindowTest {
protected:
    void SetUp() override {
        // Runs first because the lines below use the base's home_ and secure_.
        MainWindowTest::SetUp();
        contacts_ = std::make_unique<ContactsManager>(home_.path() + "/app", home_.path() + "/vcards");
        contacts_->setSecureStore(secure_.get());
    }
    // Waits up to five seconds for the completion callback. True means only that the fetch ended:
    // refused addresses and error statuses also call back, so a test must look at entries() to
    // learn what came of it.
    bool fetch() {
        bool done = false;
        contacts_->fetchRemotePhonebook([&] { done = true; });
        return within(5000, [&] { return done; });
    }
    // name|number|company of each entry ("-" for no company).
    QStringList entries() const {
        // One string per contact, in book order. Several numbers are joined with commas, so two
        // numbers read "Ion|100,0721 234 567|Vuzi".
        QStringList out;
        for (const LocalContact& c : contacts_->remoteContacts())
            out.push_back(c.name + "|" + c.phoneNumbers.join(",") + "|" + c.company.value_or("-"));
        return out;
    }
    Served served_;
    // The handler reads served_ anew for each request, so assigning served_ changes the next reply
    // without restarting the server. It is declared after served_, which therefore outlives it.
    crmtest::HttpStandIn server_{[this](const crmtest::HttpStandIn::Request&) {
        crmtest::HttpStandIn::Response r{served_.status, served_.body, {}};
        if (!served_.contentType.isEmpty()) r.headers.push_back("Content-Type: " + served_.contentType);
        return r;
    }};
    // Declared last, so it is destroyed first, while the server it may be talking to still exists.
    std::unique_ptr<ContactsManager> contacts_;
};

TEST_F(RemotePhonebookTest, EachFormatReadsUnderTheContentTypeServersSend) {
    contacts_->setRemotePhonebookURL(server_.url("/book"));
    const struct {
        const char* what;
        const char* contentType;
        QByteArray body;
        // Expected result of entries(), order included. An empty list means the fetch leaves the
        // book empty, as when one non-object in a JSON list costs the valid entry beside it too.
        // Text of repeated phone elements is run together: 1 and 02 become 102.
        QStringList entries;
    } cases[] = {
        {"JSON objects as plain text", "text/plain", R"([{"name":"Ion","phone":"100","company":"Vuzi"}])", {"Ion|100|Vuzi"}},
        {"the same after a line break: CSV, nothing", "text/plain", "\n" R"([{"name":"Ion","phone":"100"}])", {}},
        {"a number that is a number", "application/json", R"([{"Name":"Ana","phone":7,"number":"101"},{"name":"No number"}])",
         {"Ana|101|-"}},
        {"a list with a non-object", "application/json", R"([{"name":"Ion","phone":"100"},3])", {}},
        {"the address book's own form", "application/json",
         R"([{"id":"r1","name":"Ion","phoneNumbers":["100","0721 234 567"],"emails":["i@x"],"company":"Vuzi"}])",
         {"Ion|100,0721 234 567|Vuzi"}},
        {"XML, each entry element", "text/xml",
         "<Book><DirectoryEntry><Name>Ion</Name><Telephone>100</Telephone></DirectoryEntry>"
         "<entry><name>Ion</name><phone>100</phone></entry><contact><NAME>Ion</NAME><Number>100</Number></contact>"
         "<entry><name>Nobody</name></entry><entry><phone>101</phone></entry></Book>",
         {"Ion|100|-", "Ion|100|-", "Ion|100|-", "|101|-"}},
        {"XML by its first character", "", "  <r><contact><name> Ana </name><phone>1</phone><phone>02</phone></contact></r>",
         {"Ana|102|-"}},
        {"CSV with semicolons and named columns", "text/csv", "Nume; Telefon ;Firma\r\nIon;  0721 234 567 ;Vuzi\r\nScurt\r\n",
         {"Ion|0721 234 567|Vuzi"}},
        {"CSV without known headers", "text/csv", "who,what\nIon,100\nAna,101,extra\n", {"Ion|100|-", "Ana|101|-"}},
        {"CSV: an empty header cell is dropped", "text/csv", "name,,phone\nIon,,100\nAna,101\n", {"Ana|101|-"}},
        {"CSV: a company beyond the row", "text/csv", "name,phone,company\nIon,100\n", {"Ion|100|-"}},
        {"CSV quotes mean nothing", "text/csv", "name,phone\n\"Ion, jr\",100\n", {"\"Ion|jr\"|-"}},
        {"200 with an empty list empties it", "application/json", "[]", {}},
        // A company or number stands for the name where that is missing: both as plain as a name.
        {"a company and number with bidi controls and line breaks", "application/json",
         R"([{"name":"","phone":"306\u202e","company":"Invoice \u202efdp.exe"},)"
         R"({"name":"","phone":"305","company":"Acme\n\u202eCorp <b>B</b>"}])",
         {"|306|Invoice fdp.exe", "|305|Acme Corp <b>B</b>"}},
        {"the address book's own form, the same", "application/json",
         R"([{"id":"r1","name":"","phoneNumbers":["100\u2028\u202e1"],"emails":[],"company":"Two\r\nLines\u2066"}])",
         {"|100 1|Two Lines"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Seeds an entry that no case expects. A fetch that left the book alone would show
        // "Old|999|-", so the cases expecting nothing prove that the book was replaced.
        contacts_->setRemoteContacts({LocalContact{"old", "Old", {}, {"999"}, {}, {}}});
        served_ = {200, c.contentType, c.body};
        ASSERT_TRUE(fetch());
        EXPECT_EQ(entries(), c.entries);
    }
}

TEST_F(RemotePhonebookTest, AFailedDownloadOrANonWebAddressKeepsTheBook) {
    contacts_->setRemotePhonebookURL(server_.url("/book"));
    served_ = {200, "application/json", R"([{"id":"r1","name":"Ion","phoneNumbers":["0721 234 567"],"emails":[]}])"};
    ASSERT_TRUE(fetch());
    ASSERT_EQ(entries(), QStringList{"Ion|0721 234 567|-"});
    std::optional<ContactResult> found;
    // The stored number is in national form with spaces, the one looked up has the country code
    // and none, yet they must match. The result comes through a callback, hence the wait below.
    contacts_->lookupContact("+40721234567", [&](std::optional<ContactResult> r) { found = r; });
    ASSERT_TRUE(within(2000, [&] { return found.has_value(); }));
    // The id is the entry's own r1 behind the prefix remote_.
    EXPECT_EQ(found->id, "remote_r1");

    // The body is a valid empty list, which under status 200 would empty the book. Only the status
    // can make these fetches keep it.
    for (int status : {404, 500}) {
        served_ = {status, "application/json", "[]"};
        ASSERT_TRUE(fetch());
        EXPECT_EQ(entries(), QStringList{"Ion|0721 234 567|-"}) << status;
    }
    served_ = {200, "text/plain", "\xff\xfe[]"};  // not UTF-8
    ASSERT_TRUE(fetch());
    EXPECT_EQ(entries(), QStringList{"Ion|0721 234 567|-"});

    // A real, readable file with a valid entry, so an unchanged book cannot be put down to a
    // missing file or a bad format. It is closed before the fetch so that its content is flushed
    // to disk.
    QFile secret(home_.path() + "/book.json");
    ASSERT_TRUE(secret.open(QIODevice::WriteOnly));
    secret.write(R"([{"name":"Local file","phone":"1"}])");
    secret.close();
    // Compared again after the loop, to show that none of these addresses led to a request to the
    // server.
    const qsizetype asked = server_.requests.size();
    for (const QString& address : {QUrl::fromLocalFile(secret.fileName()).toString(), QString("qrc:/book.json"),
                                   QString(R"(data:application/json,[{"name":"Data","phone":"1"}])")}) {
        contacts_->setRemotePhonebookURL(address);
        // Cleared on each pass, so the filter below sees only what this address caused.
        log_.lines_.clear();
        ASSERT_TRUE(fetch());
        EXPECT_EQ(entries(), QStringList{"Ion|0721 234 567|-"}) << address.toStdString();
        // Refused before anything is read, not read and then found to be no web answer.
        EXPECT_TRUE(log_.lines_.filter("[Remote Phonebook]").isEmpty()) << log_.lines_.join('\n').toStdString();
    }
    EXPECT_EQ(server_.requests.size(), asked);
}

TEST_F(RemotePhonebookTest, ThePeriodAndAddressComeFromTheUserDefaults) {
    // A period of 0 reads as 60, while -5 is kept as it is and stops the timer. Without an address
    // there is no timer either, though the period is still 60.
    const struct {
        QVariant url;
        QVariant minutes;
        int period;
        bool timer;
    } cases[] = {
        {QVariant(), QVariant(), 60, false},
        {"https://pbx.example/book.xml", 0, 60, true},
        {"https://pbx.example/book.xml", -5, -5, false},
        {"https://pbx.example/book.xml", 15, 15, true},
    };
    for (const auto& c : cases) {
        QSettings defaults;
        // An invalid QVariant stands for a key that is absent, so the key is removed instead of
        // being written with an empty value.
        c.url.isValid() ? defaults.setValue("remotePhonebookURL", c.url) : defaults.remove("remotePhonebookURL");
        c.minutes.isValid() ? defaults.setValue("remotePhonebookRefreshMinutes", c.minutes)
                            : defaults.remove("remotePhonebookRefreshMinutes");
        ContactsManager contacts(home_.path() + "/app", home_.path() + "/vcards");
        // Given before loading, since the load may take the whole address from the secure store.
        contacts.setSecureStore(secure_.get());
        contacts.loadRemotePhonebookSettings();
        EXPECT_EQ(contacts.remotePhonebookRefreshMinutes(), c.period);
        EXPECT_EQ(contacts.remoteRefreshTimerRunning(), c.timer);
    }
}

// A phonebook that moved to another host (another loopback address here) is not read from
// there, and the book stays as it was; a move on the same host is followed.
TEST_F(RemotePhonebookTest, ARedirectToAnotherHostIsRefusedAndTheBookStays) {
    int elsewhereAsked = 0;
    crmtest::HttpStandIn elsewhere(
        [&](const crmtest::HttpStandIn::Request&) {
            ++elsewhereAsked;
            return crmtest::HttpStandIn::Response{200, "[]", {"Content-Type: application/json"}};
        },
        QHostAddress("127.0.0.2"));
    if (elsewhere.port() == 0) GTEST_SKIP() << "no second loopback address here";
    contacts_->setRemotePhonebookURL(server_.url("/book?token=SECRET-TOKEN-0123456789"));
    // Four entries, against the empty list the other host would send: a followed redirect would
    // show as a size of 0.
    served_ = {200, "application/json",
               R"([{"name":"A","phone":"1"},{"name":"B","phone":"2"},{"name":"C","phone":"3"},{"name":"D","phone":"4"}])"};
    ASSERT_TRUE(fetch());
    ASSERT_EQ(entries().size(), 4);

    for (const QString& to : {elsewhere.url("/book?token=SECRET-TOKEN-0123456789"),
                              QString("http://localhost:%1/book").arg(elsewhere.port())}) {
        SCOPED_TRACE(to.toStdString());
        // Built anew on each pass because the handler captures that pass's target by reference,
        // and so that its request count starts at zero.
        crmtest::HttpStandIn moving([&](const crmtest::HttpStandIn::Request&) {
            return crmtest::HttpStandIn::Response{302, {}, {"Location: " + to.toUtf8()}};
        });
        contacts_->setRemotePhonebookURL(moving.url("/book"));
        ASSERT_TRUE(fetch());
        EXPECT_EQ(entries().size(), 4);
        // The first host is asked once, so the refusal comes after its 302 has been read and is
        // not retried.
        EXPECT_EQ(moving.requests.size(), 1);
    }
    EXPECT_EQ(elsewhereAsked, 0);

    // Moved on the same host: followed.
    crmtest::HttpStandIn same([&](const crmtest::HttpStandIn::Request& r) {
        // A Location with only a path resolves against the address just asked, so host and port
        // stay the same.
        if (r.path == "/old") return crmtest::HttpStandIn::Response{301, {}, {"Location: /new"}};
        return crmtest::HttpStandIn::Response{200, R"([{"name":"New","phone":"5"}])", {"Content-Type: application/json"}};
    });
    contacts_->setRemotePhonebookURL(same.url("/old"));
    ASSERT_TRUE(fetch());
    EXPECT_EQ(entries(), QStringList{"New|5|-"});
}

// The address's password and token live in the secure store, not in the user defaults, and
// never in the log; an address an earlier version stored whole moves there at the next start
// and keeps working.
TEST_F(RemotePhonebookTest, TheAddressesCredentialsAreKeptSecretAndMovedFromAnOldStore) {
    // Puts a user and password before the host, so the address carries secrets in two places:
    // there and in the query.
    const QString whole = server_.url("/book?token=SECRET-TOKEN-0123456789").replace("http://", "http://ana:pa55w0rd@");
    served_ = {200, "application/json", R"([{"name":"Ion","phone":"100"}])"};
    // Reads the raw settings file after a sync instead of asking for one key, so a secret stored
    // under any other key would be found as well.
    const auto storedText = [] {
        QSettings defaults;
        defaults.sync();
        QFile file(defaults.fileName());
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    };
    // Looks for pieces as well as the whole token, so a copy that is cut short or partly masked
    // still counts as a leak.
    const auto noSecretIn = [](const QString& text) {
        return !text.contains("SECRET") && !text.contains("pa55w0rd") && !text.contains("01234567");
    };
    // An earlier version's store: the whole address in the user defaults.
    QSettings().setValue("remotePhonebookURL", whole);
    // Not cleared again in this test, so the log check at the end covers the move, the second
    // start and the failed fetch.
    log_.lines_.clear();
    {
        // Each block stands for one run of the program: the manager is destroyed at its end, and
        // only the user defaults and the secure store carry over.
        ContactsManager contacts(home_.path() + "/app", home_.path() + "/vcards");
        contacts.setSecureStore(secure_.get());
        contacts.loadRemotePhonebookSettings();
        EXPECT_EQ(contacts.remotePhonebookURL(), whole);
        // Loading the settings starts a download by itself; nothing here calls for a fetch.
        EXPECT_TRUE(within(5000, [&] { return contacts.remoteContacts().size() == 1; }));
    }
    EXPECT_EQ(QSettings().value("remotePhonebookURL").toString(), server_.url("/book"));
    EXPECT_TRUE(noSecretIn(storedText()));
    ASSERT_TRUE(secure_->decryptData("remotePhonebookURL"));
    EXPECT_EQ(QString::fromUtf8(*secure_->decryptData("remotePhonebookURL")), whole);
    ASSERT_EQ(server_.requests.size(), 1);
    // The recorded path has no scheme or host, so a dummy one is put in front to let QUrl split
    // off the query.
    EXPECT_EQ(QUrlQuery(QUrl("http://x" + QString::fromUtf8(server_.requests[0].path))).queryItemValue("token"),
              "SECRET-TOKEN-0123456789");

    // The next start reads the whole address from the secure store.
    {
        ContactsManager contacts(home_.path() + "/app", home_.path() + "/vcards");
        contacts.setSecureStore(secure_.get());
        contacts.loadRemotePhonebookSettings();
        EXPECT_EQ(contacts.remotePhonebookURL(), whole);
        // The first run made request one, so a count of two means that this start has fetched too.
        EXPECT_TRUE(within(5000, [&] { return server_.requests.size() == 2; }));
        EXPECT_TRUE(server_.requests[1].path.contains("token=SECRET-TOKEN-0123456789"));
        // Changed on the settings page to an address without credentials: the secret goes.
        contacts.setRemotePhonebookURL(server_.url("/open.json"));
    }
    EXPECT_FALSE(secure_->decryptData("remotePhonebookURL"));
    EXPECT_EQ(QSettings().value("remotePhonebookURL").toString(), server_.url("/open.json"));

    // Typed with credentials: only the secure store gets them; a failure logs no address.
    contacts_->setRemotePhonebookURL(whole);
    EXPECT_TRUE(noSecretIn(storedText()));
    served_ = {500, {}, {}};
    ASSERT_TRUE(fetch());
    const QString said = log_.lines_.join('\n');
    // The log does name the address, but without user, password and query. Requiring this line
    // also shows that the check below has a logged fetch to examine.
    EXPECT_TRUE(said.contains("[Remote Phonebook] Fetching from " + server_.url("/book"))) << said.toStdString();
    EXPECT_TRUE(noSecretIn(said)) << said.toStdString();
}

}  // namespace remotephonebooktest
