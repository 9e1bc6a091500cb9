// The vCard folder: the parts of a card the phone shows, from the forms address books write.
#include "contacts/vcard.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace pc = platform::contacts;

TEST(VCardTest, CardsGiveNamesNumbersAndPicturesFromEachWrittenForm) {
    // The adjacent literals join into one text that mixes CRLF and LF cards, so both line endings
    // go through the same parse.
    const std::string text =
        "junk before\r\n"
        "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Anna Duza\r\nN:Duza;Anna;;;\r\nORG:Vuzi\\, Ltd;Sales\r\n"
        "item1.TEL;TYPE=CELL:+44 20 7946 0018\r\nTEL;VALUE=uri:tel:101\r\nEMAIL:anna@example.org\r\n"
        "NOTE:first\\nsecond\r\nPHOTO;ENCODING=b;TYPE=PNG:aGVs\r\n bG8=\r\nEND:VCARD\r\n"
        "BEGIN:VCARD\nVERSION:4.0\nFN:\nORG:Desk\nPHOTO:data:image/png;base64,AAEC\nEND:VCARD\n"
        "BEGIN:VCARD\nFN:Never ended\n";
    const auto cards = pc::parseCards(text);
    // Three cards are opened, but a card is stored only at its END line, so "Never ended" is
    // dropped, as is the junk before the first BEGIN.
    ASSERT_EQ(cards.size(), 2u);
    EXPECT_EQ(cards[0].formattedName, "Anna Duza");
    EXPECT_EQ(cards[0].givenName, "Anna");
    EXPECT_EQ(cards[0].familyName, "Duza");
    EXPECT_EQ(cards[0].organization, "Vuzi, Ltd");
    // Lines split at their first colon, so the second TEL has the value "tel:101" and then loses
    // its scheme.
    EXPECT_EQ(cards[0].phones, (std::vector<std::string>{"+44 20 7946 0018", "101"}));
    EXPECT_EQ(cards[0].emails, (std::vector<std::string>{"anna@example.org"}));
    EXPECT_EQ(cards[0].note, "first\nsecond");
    EXPECT_EQ(std::string(cards[0].photo.begin(), cards[0].photo.end()), "hello");  // folded base64
    EXPECT_EQ(cards[1].organization, "Desk");
    // "AAEC" stands for the six-bit values 0, 0, 4 and 2, which regroup into the bytes 0, 1 and 2.
    EXPECT_EQ(cards[1].photo, (std::vector<unsigned char>{0, 1, 2}));
}

TEST(VCardTest, APeerGrownCardOrFolderStaysWithinItsBounds) {
    std::string many;
    for (int i = 0; i < 100; ++i) many += "TEL:" + std::to_string(i) + "\n";
    const auto one = pc::parseCards("BEGIN:VCARD\n" + many + "END:VCARD\n");
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].phones.size(), pc::kMaxValues);

    std::string cards;
    for (int i = 0; i < 10; ++i) cards += "BEGIN:VCARD\nFN:x\nEND:VCARD\n";
    EXPECT_EQ(pc::parseCards(cards, 3).size(), 3u);
    // A '*' is outside the base64 alphabet, so the photo is refused as a whole while its card is
    // still kept.
    EXPECT_TRUE(pc::parseCards("BEGIN:VCARD\nPHOTO;ENCODING=b:***\nEND:VCARD\n").at(0).photo.empty());
}

TEST(VCardTest, AFolderReadsItsVcfFilesInNameOrderAndSkipsTheRest) {
    const auto dir = std::filesystem::temp_directory_path() / ("vcard-test-" + std::to_string(::getpid()));
    // A directory with a matching extension must be skipped too; creating it also creates the
    // parent that the files below need.
    std::filesystem::create_directories(dir / "sub.vcf");
    std::ofstream(dir / "b.vcf") << "BEGIN:VCARD\nFN:Bea\nEND:VCARD\n";
    // The upper-case extension must still match, and the two cards must keep their order within
    // the file.
    std::ofstream(dir / "a.VCF") << "BEGIN:VCARD\nFN:Al\nEND:VCARD\nBEGIN:VCARD\nFN:Ann\nEND:VCARD\n";
    std::ofstream(dir / "notes.txt") << "BEGIN:VCARD\nFN:Not a card file\nEND:VCARD\n";
    const auto cards = pc::readFolder(dir);
    ASSERT_EQ(cards.size(), 3u);
    EXPECT_EQ(cards[0].formattedName, "Al");
    EXPECT_EQ(cards[1].formattedName, "Ann");
    EXPECT_EQ(cards[2].formattedName, "Bea");
    EXPECT_TRUE(pc::readFolder(dir / "missing").empty());
    std::filesystem::remove_all(dir);
}
