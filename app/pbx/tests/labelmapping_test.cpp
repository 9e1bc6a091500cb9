// The user's labels: kept in the user defaults as JSON, and the IVR line the pop-ups show.
#include "pbx/labelmapping.hpp"

#include "settings/tests/support.hpp"

#include <QSettings>
#include <QTemporaryDir>

namespace {

// Gives each test its own temporary directory, so stored labels never pass from one test to
// another. The directory is declared before the store because the store's initializer reads its
// path.
class LabelMappingTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    // A factory rather than one open object: each call opens a new QSettings on the same INI file,
    // so a second manager, or the test itself, can read what an earlier manager wrote.
    LabelMappingManager::Store store = [path = dir.path() + "/defaults.ini"] {
        return std::make_unique<QSettings>(path, QSettings::IniFormat);
    };
};

// Only a null pointer becomes nullopt; blank text such as "  " stays a present value, which the
// last case below relies on.
std::optional<QString> opt(const char* s) { return s ? std::optional<QString>(QString::fromUtf8(s)) : std::nullopt; }

// Each row gives a step's name, selection and context, the labels set, and the line expected. A
// label found by context or by name replaces the name. "1" and "*#0" read as keys, while "1234"
// and "sales" do not: such a selection shows alone or through its label, and is dropped when a
// name is there.
TEST_F(LabelMappingTest, OneIvrStepReadsAsItsLabelOrNameAndTheKeyPressed) {
    const struct {
        const char *name, *selection, *context;
        std::vector<std::pair<const char*, const char*>> labels;
        const char* line;
    } cases[] = {
        {"Main Menu", "1", nullptr, {}, "Main Menu · key 1"},
        {"Main Menu", "1", "ivr-5", {{"ivr-5", "Sales"}}, "Sales · key 1"},
        {"Main Menu", "1", "ivr-5", {{"Main Menu", "Reception"}}, "Reception · key 1"},
        {nullptr, "2", nullptr, {}, "key 2"},
        {nullptr, "sales", nullptr, {{"sales", "Sales desk"}}, "Sales desk"},
        {"Main Menu", "sales", nullptr, {}, "Main Menu"},
        {nullptr, "1234", nullptr, {}, "1234"},
        {nullptr, "*#0", nullptr, {}, "key *#0"},
        {"  ", " \t", nullptr, {}, nullptr},
    };
    for (const auto& c : cases) {
        LabelMappingManager labels(store);
        // Leaves just this row's labels in the map before they are inserted.
        labels.ivrLabels().clear();
        for (const auto& [k, v] : c.labels) labels.ivrLabels().insert(k, v);
        EXPECT_EQ(labels.ivrDisplay(opt(c.name), opt(c.selection), opt(c.context)), opt(c.line))
            << (c.name ? c.name : "-") << " / " << c.selection;
    }
}

TEST_F(LabelMappingTest, ACallsStepsAreJoinedByArrows) {
    LabelMappingManager labels(store);
    CallInfo info;
    // The first step has no name, so "ivr-1" itself is shown until a label is set for it.
    info.ivrSteps = QList<IvrStep>{{"ivr-1", std::nullopt, "1"}, {"ivr-2", QString("Support"), "3"}};
    EXPECT_EQ(labels.ivrDisplay(info), QString("ivr-1 · key 1 → Support · key 3"));
    labels.setIVRLabel("ivr-1", "Welcome");
    EXPECT_EQ(labels.ivrDisplay(info), QString("Welcome · key 1 → Support · key 3"));
    // Without steps: the single fields as one step.
    CallInfo single;
    single.ivrName = "Main menu";
    // Not a plain key press, so only the name is expected in the line.
    single.ivrSelection = "main-menu → 2";
    EXPECT_EQ(labels.ivrDisplay(single), QString("Main menu"));
    EXPECT_EQ(labels.ivrDisplay(std::nullopt), std::nullopt);
}

TEST_F(LabelMappingTest, LabelsAreStoredAsGivenAndReadBackAtTheNextStart) {
    {
        // The inner scope destroys this manager before the next is built, so the labels can only
        // come back through the file.
        LabelMappingManager labels(store);
        labels.setQueueLabel("sales-q", " Sales ");
        labels.setDIDLabel("0215550100", "Zurich office");
        labels.setIVRLabel("Main menu", "Reception");
        labels.setQueueLabel("support-q", "x");
        labels.setQueueLabel("support-q", "   ");  // blank: removed
    }
    LabelMappingManager again(store);
    EXPECT_EQ(again.getQueueLabel("sales-q"), QString(" Sales "));
    EXPECT_EQ(again.getQueueLabel("support-q"), std::nullopt);
    EXPECT_EQ(again.getDIDLabel("0215550100"), QString("Zurich office"));
    EXPECT_EQ(again.getDIDLabel("+41215550100"), std::nullopt);  // exact text only
    EXPECT_EQ(again.getIVRLabel("Main menu"), QString("Reception"));
    // Stored as data holding a JSON object.
    EXPECT_EQ(store()->value(LabelMappingManager::didLabelsKey).toByteArray(), R"({"0215550100":"Zurich office"})");
}

TEST_F(LabelMappingTest, AStoredValueThatIsNotAJsonObjectOfStringsLeavesItsMapEmpty) {
    // In turn: a valid object stored as a string instead of bytes, an array, a non-string value,
    // and text that does not parse.
    for (const QVariant& bad : {QVariant(QString(R"({"a":"b"})")), QVariant(QByteArray("[1,2]")),
                                QVariant(QByteArray(R"({"a":1})")), QVariant(QByteArray("{not json"))}) {
        store()->setValue(LabelMappingManager::didLabelsKey, bad);
        // A good value beside the bad one shows that one map's failure leaves the other loaded.
        store()->setValue(LabelMappingManager::queueLabelsKey, QByteArray(R"({"q":"Queue"})"));
        LabelMappingManager labels(store);
        EXPECT_TRUE(labels.didLabels().isEmpty()) << bad.toString().toStdString();
        EXPECT_EQ(labels.queueLabels().size(), 1);
        labels.setDIDLabel("1", "One");  // the next save overwrites it
        EXPECT_EQ(LabelMappingManager(store).getDIDLabel("1"), QString("One"));
    }
}

}  // namespace
