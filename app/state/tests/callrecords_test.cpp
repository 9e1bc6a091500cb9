// The small call records: the relay's IVR path, the pop-up's CRM rows and the direction's
// JSON form, through their public operations.
#include "settings/tests/support.hpp"
#include "state/callrecords.hpp"
#include "settings/models/callmodels.hpp"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>

namespace {

// Text that does not parse gives an Undefined value, not an error, so the literals in the tables
// must be well formed.
QJsonValue jsonOf(const char* text) {
    // Wrapped in a list so any value, a bare text included, can be written in the table.
    return QJsonDocument::fromJson(QByteArray("[") + text + "]").array().at(0);
}

// An object without a context or a selection is merely skipped, but an element that is no object
// voids the whole list: the good step before "x" is lost too. A member that is present but empty
// still counts, and a mistyped one reads as missing, so a context of 5 becomes an empty text while
// selection "1" keeps the step.
TEST(IvrPathTest, OnlyStepsThatNameAContextOrASelectionAreKeptAndNeverAnEmptyList) {
    using Steps = QList<IvrStep>;
    struct Case {
        const char* what;
        QJsonValue value;
        std::optional<Steps> expected;
    } cases[] = {
        {"name-only object skipped, second kept without a name",
         jsonOf(R"([{"ivr_name":"Main"},{"ivr_context":"ivr-2","ivr_selection":"1"}])"),
         Steps{{"ivr-2", std::nullopt, "1"}}},
        {"two steps in the input's order, names where given",
         jsonOf(R"([{"ivr_context":"ivr-1","ivr_name":"Main","ivr_selection":"2"},{"ivr_context":"ivr-3","ivr_selection":""}])"),
         Steps{{"ivr-1", QString("Main"), "2"}, {"ivr-3", std::nullopt, ""}}},
        {"selection alone is a step", jsonOf(R"([{"ivr_selection":"9"}])"), Steps{{"", std::nullopt, "9"}}},
        {"mistyped members count as missing", jsonOf(R"([{"ivr_context":5,"ivr_selection":"1","ivr_name":7}])"),
         Steps{{"", std::nullopt, "1"}}},
        {"empty list", jsonOf("[]"), std::nullopt},
        {"no object names a context or selection", jsonOf(R"([{"ivr_name":"A"},{}])"), std::nullopt},
        {"a text among objects", jsonOf(R"([{"ivr_context":"c","ivr_selection":"1"},"x"])"), std::nullopt},
        {"not a list", jsonOf(R"({"ivr_context":"c","ivr_selection":"1"})"), std::nullopt},
        {"absent", QJsonValue(QJsonValue::Undefined), std::nullopt},
        {"null", QJsonValue(QJsonValue::Null), std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(IvrStep::parse(c.value), c.expected) << c.what;
}

// The stored form uses the keys context, name and selection, not the relay's names with "ivr_" in
// front. Its reader is stricter than parse(): a member of the wrong type or a missing required one
// rejects the whole record.
TEST(CallRecordsJsonTest, StepsAndRowsLeaveAbsentOptionsOutAndReadBackEqual) {
    const IvrStep step{"ivr-1", std::nullopt, "3"};
    EXPECT_FALSE(step.toJson().contains("name"));
    EXPECT_EQ(IvrStep::fromJson(step.toJson()), step);
    // A null name reads as absent, whereas the 5 below is refused.
    EXPECT_EQ(IvrStep::fromJson(jsonOf(R"({"context":"c","name":null,"selection":"1"})")), (IvrStep{"c", std::nullopt, "1"}));
    QString why;
    EXPECT_FALSE(IvrStep::fromJson(jsonOf(R"({"context":"c","name":5,"selection":"1"})"), &why));
    EXPECT_FALSE(IvrStep::fromJson(jsonOf(R"({"context":"c"})")));

    // The order is label, value, icon, color: here the icon is absent and the color set, so a
    // mix-up of the two options would show.
    const DisplayField row{"Plan", "Gold", std::nullopt, QString("amber")};
    const QJsonObject o = row.toJson();
    EXPECT_FALSE(o.contains("icon"));
    EXPECT_EQ(o.value("color").toString(), "amber");
    EXPECT_EQ(DisplayField::fromJson(o), row);
    EXPECT_FALSE(DisplayField::fromJson(jsonOf(R"({"label":"Plan"})")));
    EXPECT_FALSE(DisplayField::fromJson(jsonOf(R"({"label":"Plan","value":"Gold","icon":3})")));
}

// Absent and empty must stay apart in each option, and equal rows must hash alike or a set would
// keep both. Four rows go in, `absent` twice, and three remain.
TEST(CallRecordsJsonTest, AnAbsentOptionNeverEqualsAnEmptyOneAndHashingAgrees) {
    const DisplayField absent{"Plan", "Gold", std::nullopt, std::nullopt};
    const DisplayField empty{"Plan", "Gold", QString(""), std::nullopt};
    const DisplayField emptyColor{"Plan", "Gold", std::nullopt, QString("")};
    EXPECT_NE(absent, empty);
    EXPECT_NE(empty, emptyColor);
    const QSet<DisplayField> set{absent, empty, emptyColor, absent};
    EXPECT_EQ(set.size(), 3);
    EXPECT_EQ(qHash(DisplayField(absent)), qHash(absent));
}

// No trimming, no change of letter case and no conversion from numbers: "Internal", "incoming "
// and 1 are all refused.
TEST(CallRecordsJsonTest, ADirectionReadsOnlyFromItsExactRawText) {
    struct Case {
        const char* json;
        std::optional<CallDirection> expected;
    } cases[] = {
        {R"("internal")", CallDirection::internal}, {R"("incoming")", CallDirection::incoming},
        {R"("outgoing")", CallDirection::outgoing}, {R"("Internal")", std::nullopt},
        {R"("incoming ")", std::nullopt},           {"1", std::nullopt},
        {"null", std::nullopt},
    };
    for (const Case& c : cases) {
        // Declared inside the loop, so a reason left by an earlier case cannot pass for this
        // one's.
        QString why;
        EXPECT_EQ(callDirectionFromJson(jsonOf(c.json), &why), c.expected) << c.json;
        if (!c.expected) {
            EXPECT_FALSE(why.isEmpty()) << c.json;
        }
    }
    // Runs over allCases instead of a written list, so each direction listed there must survive
    // the way to JSON and back.
    for (CallDirection d : allCases<CallDirection>()) EXPECT_EQ(callDirectionFromJson(callDirectionToJson(d)), d);
}

}  // namespace
