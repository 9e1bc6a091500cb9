// The Contacts accounts registered, as the next run reads them back: at most maxAccounts
// accounts (the one noted longest ago goes), a forgotten account has none, and a file that is
// not the store's own gives nothing and is replaced by the next note.
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include "calls/registeredcontacts.hpp"

namespace registeredcontacts_test {

TEST(RegisteredContacts, TheNextRunReadsTheLastContactOfEachOfTheNewestAccounts) {
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString file = folder.filePath(QStringLiteral("state/registered-contacts.json"));
    std::vector<QUuid> accounts;
    {
        RegisteredContacts run(file);
        for (std::size_t i = 0; i <= RegisteredContacts::maxAccounts; ++i) {
            accounts.push_back(QUuid::createUuid());
            run.note(accounts.back(), QStringLiteral("sip:a@127.0.0.1:%1").arg(40000 + i));
        }
        run.note(accounts[1], QStringLiteral("sip:a@127.0.0.1:5062"));  // a later Contact replaces it
        run.forget(accounts[2]);
    }
    RegisteredContacts next(file);
    EXPECT_EQ(next.last(accounts[0]), std::nullopt) << "past the bound, the oldest went";
    EXPECT_EQ(next.last(accounts[1]), QStringLiteral("sip:a@127.0.0.1:5062"));
    EXPECT_EQ(next.last(accounts[2]), std::nullopt);
    EXPECT_EQ(next.last(accounts.back()),
              QStringLiteral("sip:a@127.0.0.1:%1").arg(40000 + RegisteredContacts::maxAccounts));
    EXPECT_EQ(next.last(QUuid::createUuid()), std::nullopt);
}

TEST(RegisteredContacts, AFileThatIsNotTheStoresGivesNothingAndTheNextNoteReplacesIt) {
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString file = folder.filePath(QStringLiteral("registered-contacts.json"));
    const QUuid account = QUuid::createUuid();
    for (const QByteArray& bytes : {QByteArray("not json"), QByteArray(R"({"account":"x"})"),
                                    QByteArray(R"([{"account":"nope","contact":"sip:a@b"},{"contact":""}])")}) {
        SCOPED_TRACE(bytes.toStdString());
        QFile damaged(file);
        ASSERT_TRUE(damaged.open(QIODevice::WriteOnly | QIODevice::Truncate));
        damaged.write(bytes);
        damaged.close();
        RegisteredContacts run(file);
        EXPECT_EQ(run.last(account), std::nullopt);
        run.note(account, QStringLiteral("sip:a@127.0.0.1:40000"));
        EXPECT_EQ(RegisteredContacts(file).last(account), QStringLiteral("sip:a@127.0.0.1:40000"));
    }
    RegisteredContacts none{QString()};
    none.note(account, QStringLiteral("sip:a@127.0.0.1:40000"));
    EXPECT_EQ(none.last(account), QStringLiteral("sip:a@127.0.0.1:40000")) << "kept for the run, written nowhere";
}

}  // namespace registeredcontacts_test
