// The contacts service's number look-up over its three books: the key every spelling of a
// number meets under, the order of the books, the remembered misses and what a change of
// the vCard folder or the local book does to them.
#include "main-window/contactsmanager.hpp"
#include "support.hpp"

#include <QDir>
#include <QFile>

#include <optional>

namespace contactsbooktest {

using mwtest::MainWindowTest;
using mwtest::within;

class ContactsBookTest : public MainWindowTest {
protected:
    void SetUp() override {
        MainWindowTest::SetUp();
        cards_ = home_.path() + "/vcards";
        ASSERT_TRUE(QDir().mkpath(cards_));
        startBook();
    }
    // A manager that begins with the cards written so far. A card written while a manager
    // watches the folder is a change it takes up to 100 ms to see, which can land between two
    // look-ups of a test that means to start from those cards.
    void startBook() {
        contacts_ = std::make_unique<ContactsManager>(home_.path() + "/app", cards_);
        contacts_->loadLocalContacts();
    }
    bool writeCard(const QString& file, const QByteArray& name, const QByteArray& number) {
        QFile f(cards_ + "/" + file);
        return f.open(QIODevice::WriteOnly) &&
               f.write("BEGIN:VCARD\r\nVERSION:3.0\r\nFN:" + name + "\r\nTEL:" + number + "\r\nEND:VCARD\r\n") > 0;
    }
    std::optional<ContactResult> lookUp(const QString& number) {
        std::optional<ContactResult> found;
        bool done = false;
        contacts_->lookupContact(number, [&](std::optional<ContactResult> r) {
            found = std::move(r);
            done = true;
        });
        EXPECT_TRUE(within(2000, [&] { return done; }));
        return found;
    }
    static LocalContact local(const QString& id, const QString& name, const QStringList& numbers) {
        LocalContact c;
        c.id = id;
        c.name = name;
        c.phoneNumbers = numbers;
        return c;
    }
    QString cards_;
    std::unique_ptr<ContactsManager> contacts_;
};

TEST(ContactsNumberKey, EverySpellingOfANumberMeetsUnderItsLastNineDigits) {
    const struct {
        const char* number;
        const char* key;
    } cases[] = {
        {"0721 234 567", "721234567"},
        {"+40 721-234-567", "721234567"},
        {"0040-721-234-567", "721234567"},
        {"+40 (721) 234.567", "721234567"},
        {"204", "204"},
        {"sip:204@pbx.example", "204"},
        {"٢٠٤", "٢٠٤"},  // digits of another script are kept as written
        {"anonymous", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.number);
        EXPECT_EQ(ContactsManager::numberKey(QString::fromUtf8(c.number)), QString::fromUtf8(c.key));
    }
    EXPECT_EQ(ContactsManager::normalizePhoneNumber("+40 (721) 234-567"), "40721234567");
}

TEST_F(ContactsBookTest, EachBookAnswersEverySpellingAndTheLocalBookWins) {
    ASSERT_TRUE(writeCard("anna.vcf", "Anna Card", "+40 721 234 567"));
    ASSERT_TRUE(writeCard("desk.vcf", "Desk Card", "204"));
    startBook();
    contacts_->setRemoteContacts({local("r1", "Remote Rita", {"0722 000 111", "205"})});
    ASSERT_EQ(contacts_->addLocalContact(local("l1", "Local Lena", {"205"})), std::nullopt);
    ASSERT_EQ(contacts_->addLocalContact(local("l2", "Later Lena", {"+40205"})), std::nullopt);

    const struct {
        const char* number;
        std::optional<QString> id;
    } cases[] = {
        {"0721 234 567", "Anna Card_+40 721 234 567_"},
        {"+40 721-234-567", "Anna Card_+40 721 234 567_"},
        {"0040-721-234-567", "Anna Card_+40 721 234 567_"},
        {"204", "Desk Card_204_"},
        {"1204", std::nullopt},      // an extension matches only itself
        {"0204", std::nullopt},
        {"+40 722 000 111", "remote_r1"},
        {"205", "local_l1"},          // local before remote, earlier local before later
        {"40205", "local_l2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.number);
        const auto found = lookUp(c.number);
        ASSERT_EQ(found.has_value(), c.id.has_value());
        if (found) {
            EXPECT_EQ(found->id, *c.id);
        }
    }
}

TEST_F(ContactsBookTest, AnUnknownNumberAsksTheBookOnceUntilABookChanges) {
    ASSERT_TRUE(writeCard("anna.vcf", "Anna Card", "0721 234 567"));
    startBook();
    EXPECT_FALSE(lookUp("0799 999 999"));
    EXPECT_EQ(contacts_->systemBookReads(), 1);
    EXPECT_FALSE(lookUp("+40 799 999 999"));
    EXPECT_FALSE(lookUp("0788 888 888"));
    EXPECT_TRUE(lookUp("0721234567"));
    EXPECT_EQ(contacts_->systemBookReads(), 1);
    EXPECT_EQ(contacts_->negativeEntries(), 2);

    // A local contact with the number answers at once; the other miss is asked again.
    ASSERT_EQ(contacts_->addLocalContact(local("l1", "Local Lena", {"0799999999"})), std::nullopt);
    EXPECT_EQ(contacts_->negativeEntries(), 0);
    const auto lena = lookUp("0799 999 999");
    ASSERT_TRUE(lena);
    EXPECT_EQ(lena->id, "local_l1");
    EXPECT_FALSE(lookUp("0788 888 888"));
    EXPECT_EQ(contacts_->negativeEntries(), 1);
}

TEST_F(ContactsBookTest, AChangedVCardFolderEmptiesTheCachesAndIsReadAgain) {
    ASSERT_TRUE(writeCard("anna.vcf", "Anna Card", "0721 234 567"));
    startBook();
    EXPECT_FALSE(lookUp("0788 888 888"));
    ASSERT_EQ(contacts_->systemBookReads(), 1);

    const struct {
        const char* what;
        std::function<bool()> change;
        const char* number;
        std::optional<QString> name;
    } cases[] = {
        {"a new card", [&] { return writeCard("bob.vcf", "Bob Card", "+40 788 888 888"); }, "0788 888 888", "Bob Card"},
        {"an edited card", [&] { return writeCard("anna.vcf", "Anna Renamed", "0721 234 567"); }, "+40721234567",
         "Anna Renamed"},
        {"a removed card", [&] { return QFile::remove(cards_ + "/bob.vcf"); }, "0788 888 888", std::nullopt},
    };
    int reads = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        log_.lines_.clear();
        ASSERT_TRUE(c.change());
        ASSERT_TRUE(within(3000, [&] { return contacts_->systemBookReads() > reads; }));
        reads = contacts_->systemBookReads();
        EXPECT_TRUE(log_.lines_.contains("[Contacts] Contact store changed — invalidating cache"));
        const auto found = lookUp(c.number);
        ASSERT_EQ(found.has_value(), c.name.has_value());
        if (found) {
            EXPECT_EQ(found->name, *c.name);
        }
        EXPECT_EQ(contacts_->systemBookReads(), reads);  // the look-up used the fresh read
    }
}

// A caller id is the peer's: a flood of distinct unknown numbers keeps the remembered misses
// bounded, and the found numbers stay.
TEST_F(ContactsBookTest, AFloodOfUnknownCallersKeepsTheMissesBounded) {
    ASSERT_TRUE(writeCard("anna.vcf", "Anna Card", "0721 234 567"));
    startBook();
    const int callers = int(ContactsManager::kMaxNegativeEntries) * 2 + 10;
    int answered = 0;
    for (int i = 0; i < callers; ++i)
        contacts_->lookupContact(QString::number(100000000 + i), [&](std::optional<ContactResult> r) { answered += !r; });
    ASSERT_TRUE(within(5000, [&] { return answered == callers; }));
    EXPECT_LE(contacts_->negativeEntries(), ContactsManager::kMaxNegativeEntries);
    EXPECT_EQ(contacts_->systemBookReads(), 1);
    EXPECT_TRUE(lookUp("0721 234 567"));
    EXPECT_EQ(contacts_->systemBookReads(), 1);
}

}  // namespace contactsbooktest
