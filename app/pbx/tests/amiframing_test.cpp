// The AMI stream cut into messages and read into headers, however the reads fall.
#include "pbx/amiframing.hpp"

#include <gtest/gtest.h>

#include <QStringList>

namespace {

struct FramingCase {
    const char* name;
    std::vector<QByteArray> reads;
    std::vector<QByteArray> messages;  // as handed out
    qsizetype leftOver;                // bytes still buffered
};

TEST(AMIFramingTest, MessagesComeOutWholeAndInOrderHoweverTheReadsFall) {
    const QByteArray login = "Response: Success\r\nActionID: talvane-1\r\nMessage: Authentication accepted";
    const QByteArray event = "Event: Newchannel\r\nUniqueid: 1.1";
    const std::vector<FramingCase> cases = {
        {"greeting rides in front of the first message",
         {"Asterisk Call Manager/5.0.1\r\n" + login + "\r\n\r\n"},
         {"Asterisk Call Manager/5.0.1\r\n" + login},
         0},
        {"two in one read", {login + "\r\n\r\n" + event + "\r\n\r\n"}, {login, event}, 0},
        {"split inside a header", {login.left(10), login.mid(10) + "\r\n\r\n"}, {login}, 0},
        {"terminator split over three reads", {event + "\r", "\n\r", "\n"}, {event}, 0},
        {"one byte at a time", {}, {event}, 0},
        {"trailing partial message stays", {event + "\r\n\r\nEvent: Hang"}, {event}, 11},
        {"empty message between two", {event + "\r\n\r\n\r\n\r\n" + event + "\r\n\r\n"}, {event, "", event}, 0},
    };
    for (FramingCase c : cases) {
        if (c.reads.empty())
            for (char b : event + "\r\n\r\n") c.reads.push_back(QByteArray(1, b));
        ami::Framer framer;
        std::vector<QByteArray> out;
        for (const QByteArray& r : c.reads)
            ASSERT_EQ(framer.feed(r, [&](QByteArrayView m) { out.push_back(m.toByteArray()); return true; }),
                      ami::Framer::Status::ok)
                << c.name;
        EXPECT_EQ(out, c.messages) << c.name;
        EXPECT_EQ(framer.buffered(), c.leftOver) << c.name;
    }
}

TEST(AMIFramingTest, AMessagePastTheLimitIsRefusedWithOrWithoutItsTerminator) {
    // Without a terminator: refused as soon as the buffer holds more than one message may.
    ami::Framer framer(64);
    int handed = 0;
    const auto count = [&](QByteArrayView) { ++handed; return true; };
    EXPECT_EQ(framer.feed(QByteArray(60, 'a'), count), ami::Framer::Status::ok);
    EXPECT_EQ(framer.feed(QByteArray(10, 'a'), count), ami::Framer::Status::oversize);
    EXPECT_EQ(framer.buffered(), 0);
    // With one, in a single read: the long message is not handed out either.
    EXPECT_EQ(framer.feed("Event: A\r\n\r\n" + QByteArray(65, 'b') + "\r\n\r\n", count), ami::Framer::Status::oversize);
    EXPECT_EQ(handed, 1);
    // Exactly at the limit is fine.
    EXPECT_EQ(framer.feed(QByteArray(64, 'c') + "\r\n\r\n", count), ami::Framer::Status::ok);
    EXPECT_EQ(handed, 2);
    // The real limit is 1 MiB: a flood of bytes without a terminator never buffers more.
    ami::Framer real;
    const QByteArray chunk(65536, 'x');
    ami::Framer::Status status = ami::Framer::Status::ok;
    int reads = 0;
    while (status == ami::Framer::Status::ok && reads < 100) {
        status = real.feed(chunk, count);
        ++reads;
        EXPECT_LE(real.buffered(), ami::kMaxMessage + 3);
    }
    EXPECT_EQ(status, ami::Framer::Status::oversize);
    EXPECT_EQ(reads, 17);
}

TEST(AMIFramingTest, HeadersAreTrimmedTheLastRepeatWinsAndBadTextIsDropped) {
    const auto h = ami::parseMessage("Asterisk Call Manager/5.0.1\r\nResponse:Success\r\nMessage: a: b:c \r\n"
                                     "\tKey\t :  x \r\nKey: y\r\nno colon here\r\nCase: 1\r\ncase: 2");
    ASSERT_TRUE(h);
    EXPECT_EQ(h->value("Response"), "Success");
    EXPECT_EQ(h->value("Message"), "a: b:c");
    EXPECT_EQ(h->value("Key"), "y");
    EXPECT_EQ(h->value("Case"), "1");
    EXPECT_EQ(h->value("case"), "2");
    EXPECT_EQ(h->size(), 5);
    EXPECT_EQ(ami::parseMessage("Event: A\r\nValue: caf\xc3\xa9")->value("Value"), QString::fromUtf8("café"));
    EXPECT_FALSE(ami::parseMessage("Event: A\r\nValue: \xff\xfe"));
}

// A bare line feed or carriage return does not end an AMI line: the value keeps its words
// apart with a blank and carries no line break, and what follows it is no header of its own.
TEST(AMIFramingTest, ABareLineBreakInAValueIsABlankAndNoHeader) {
    const auto h = ami::parseMessage("Event: VarSet\r\nVariable: DID\r\nValue: 0215550100\nAction: Hangup\r\n"
                                     "CallerIDName: Two\rLines\n\nHere\n\r\nUniqueid: 1.2");
    ASSERT_TRUE(h);
    EXPECT_EQ(h->value("Value"), "0215550100 Action: Hangup");
    EXPECT_EQ(h->value("CallerIDName"), "Two Lines Here");
    EXPECT_FALSE(h->contains("Action"));
    EXPECT_EQ(h->value("Uniqueid"), "1.2");
    EXPECT_EQ(h->size(), 5);
}

}  // namespace
