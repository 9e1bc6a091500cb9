// The dial rules, feature codes and BLF pages driven as their views drive them, against a
// real settings store (its files read back) and a recording call-control object.
#include "support.hpp"

#include "settings-window/blfpagemodel.hpp"
#include "settings-window/dialrulesmodel.hpp"
#include "settings-window/featurecodespagemodel.hpp"
#include "settings-window/settingswindowmodel.hpp"
#include "settings/log.hpp"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>

namespace {

using swtest::StoreTest;
using swtest::within;

// Gives an empty document when the file cannot be opened or parsed. The callers then read empty
// objects and arrays from it, so a missing file shows up as a failed comparison.
QJsonDocument readJson(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return QJsonDocument::fromJson(f.readAll());
}

// ---------------------------------------------------------------- dial rules

class DialRulesTest : public StoreTest {
protected:
    // The page gets the store alone. It needs neither window nor apply(), because the dial rules
    // are saved with each change.
    void SetUp() override {
        StoreTest::SetUp();
        page.setSettings(store_.get());
    }
    // The rules as the settings file holds them now.
    QJsonArray storedRules() const { return readJson(store_->settingsURL()).object().value("dialRules").toArray(); }
    DialRulesPageModel page;
};

TEST_F(DialRulesTest, PresetsTakeTheCountAsPriorityAndAreAddedSelectedAndSaved) {
    EXPECT_FALSE(page.hasSelection());
    // These are the names in the menu. The rule that is added can have a shorter one: "Strip +40
    // prefix (Romania)" gives a rule called "Strip +40 prefix".
    EXPECT_EQ(page.presetNames(),
              (QStringList{"Strip +40 prefix (Romania)", "Strip +4 prefix", "Add 0 prefix (9-digit numbers)"}));
    page.addPreset(0);
    ASSERT_EQ(store_->dialRules().size(), 1);
    const DialRule first = store_->dialRules()[0];
    EXPECT_EQ(first.priority, 0);
    EXPECT_EQ(first.name, "Strip +40 prefix");
    // The leading "+40" is replaced by "0" and the rest stays, so +40211234567 becomes 0211234567.
    EXPECT_EQ(first.apply("+40211234567"), "0211234567");
    EXPECT_EQ(page.selectedRuleId(), first.id.toString(QUuid::WithoutBraces));
    EXPECT_EQ(page.rules()[0].toMap()["summary"].toString(), "Starts with: +40 \u2192 Replace");

    // There is one rule when the first of these is added and there are two at the second, so they
    // get the priorities 1 and 2.
    page.addPreset(2);
    page.addPreset(2);
    const auto rules = store_->dialRules();
    ASSERT_EQ(rules.size(), 3);
    EXPECT_EQ(rules[1].priority, 1);
    EXPECT_EQ(rules[2].priority, 2);
    EXPECT_NE(rules[1].id, rules[2].id) << "the same preset twice gives two rules";
    EXPECT_EQ(rules[2].apply("212345678"), "0212345678");
    EXPECT_EQ(page.selectedRow(), 2) << "the last added is selected";
    EXPECT_EQ(storedRules().size(), 3) << "saved at once";

    // Removing leaves the other priorities; the next preset takes the count, a priority
    // another rule already has.
    page.select(rules[0].id.toString());
    page.removeSelected();
    EXPECT_FALSE(page.hasSelection());
    // Two rules with the priorities 1 and 2 are left, so the count is 2 and the new rule shares
    // that priority with the one before it.
    page.addPreset(1);
    ASSERT_EQ(store_->dialRules().size(), 3);
    EXPECT_EQ(store_->dialRules()[0].priority, 1);
    EXPECT_EQ(store_->dialRules()[2].priority, 2);
    // Only "+4" is taken off, so the zero of the country code stays as the leading zero: +4021
    // becomes 021.
    EXPECT_EQ(store_->dialRules()[2].apply("+4021"), "021");
    EXPECT_EQ(relaunch()->dialRules(), store_->dialRules());
}

TEST_F(DialRulesTest, EachEditorKeystrokeLandsInTheSettingsFile) {
    page.addPreset(0);
    // The editor belongs to the page and follows its selection. addPreset() has just selected the
    // new rule, so the edits below go to that one.
    DialRuleEditorModel& editor = *page.editor();
    const QString typed = "Romania mobile";
    for (qsizetype i = 1; i <= typed.size(); ++i) {
        editor.setName(typed.left(i));
        // Reads the file after each prefix of the name, so a save that is delayed or happens only
        // at the end of typing would fail at the first character.
        ASSERT_EQ(storedRules()[0].toObject()["name"].toString(), typed.left(i)) << "after keystroke " << i;
    }
    editor.setPattern("+407");
    editor.setEnabled(false);
    // Index and priority are the same number here: 19 is stored as 19. The value 23 further down
    // has no index, so the picker reports -1.
    editor.setPriorityIndex(19);
    editor.setConditionIndex(4);  // Regex
    editor.setActionIndex(0);     // Remove
    // Kept in the file although the action Remove makes no use of it, so the text is still there
    // if the action is changed back.
    editor.setReplacement("x");
    const QJsonObject stored = storedRules()[0].toObject();
    EXPECT_EQ(stored["pattern"].toString(), "+407");
    EXPECT_FALSE(stored["enabled"].toBool());
    EXPECT_EQ(stored["priority"].toInt(), 19);
    EXPECT_EQ(stored["condition"].toString(), "Regex");
    EXPECT_EQ(stored["action"].toString(), "Remove");
    EXPECT_EQ(stored["replacement"].toString(), "x");
    EXPECT_EQ(editor.conditionHelp(), "Regular expression pattern to match");
    EXPECT_EQ(editor.actionHelp(), "Leave empty - matched pattern will be removed");
    EXPECT_EQ(page.selectedRow(), 0) << "edits keep the selection";

    // A priority the picker does not offer shows no choice and stays until one is picked.
    DialRule many = store_->dialRules()[0];
    many.priority = 23;
    // Changes the rule through the store and past the editor, which has to show the new state
    // without being opened again.
    store_->updateDialRule(many);
    EXPECT_EQ(editor.priorityIndex(), -1);
    // An edit of the name writes the rule back with the priority it has, not with the -1 of the
    // picker.
    editor.setName("still 23");
    EXPECT_EQ(storedRules()[0].toObject()["priority"].toInt(), 23);
}

TEST_F(DialRulesTest, TheTestAppliesOnlyThisRuleAsStoredNow) {
    page.addPreset(0);  // startsWith "+40", replace, "0"
    DialRuleEditorModel& editor = *page.editor();
    editor.setTestInput("+40712345678");
    // Runs the stored rule on the typed number: "+40" is replaced by "0", so +40712345678 gives
    // 0712345678.
    editor.test();
    EXPECT_EQ(editor.testOutput(), "0712345678");
    EXPECT_FALSE(editor.testMissed());
    editor.setActionIndex(2);  // Prefix: the number stays, and that is a match
    editor.test();
    EXPECT_EQ(editor.testOutput(), "+40712345678");
    EXPECT_FALSE(editor.testMissed());
    editor.setTestInput("0712345678");
    EXPECT_EQ(editor.testOutput(), "+40712345678") << "the result changes only with Test";
    // Now the new input is used. 0712345678 does not begin with +40, so the rule does not match,
    // whatever its action is.
    editor.test();
    EXPECT_EQ(editor.testOutput(), "(no match)");
    EXPECT_TRUE(editor.testMissed());
    editor.setEnabled(false);
    editor.setTestInput("+40712345678");
    editor.test();
    EXPECT_TRUE(editor.testMissed()) << "a disabled rule matches nothing";

    // An invalid regular expression never matches and says so once per test.
    editor.setEnabled(true);
    editor.setConditionIndex(4);
    // A group that is opened and not closed, so the expression cannot be compiled.
    editor.setPattern("(");
    QStringList lines;
    const auto previous = tvplog::setSink([&](const QString& l) { lines << l; });
    editor.test();
    // Put back before the first ASSERT. The sink refers to the local list, and an ASSERT that
    // returns early would otherwise leave it installed after that list is gone.
    tvplog::setSink(previous);
    EXPECT_TRUE(editor.testMissed());
    ASSERT_EQ(lines.size(), 1);
    // Compares the start of the line with the name of the rule. What follows is the text of the
    // regex engine, which is not fixed here.
    EXPECT_TRUE(lines[0].startsWith(" Invalid regex in dial rule 'Strip +40 prefix': ")) << lines[0].toStdString();

    // Another rule keeps the test; the editor's closing drops it.
    page.addPreset(2);
    EXPECT_EQ(editor.testInput(), "+40712345678");
    // Removes the rule that was added last and is selected, so no rule is left in the editor.
    // Removing it is what clears the test, not the change of rule before.
    page.removeSelected();
    EXPECT_TRUE(editor.testInput().isEmpty());
    EXPECT_TRUE(editor.testOutput().isEmpty());
}

TEST_F(DialRulesTest, TheSheetAddsANamedRuleAtPriorityZeroAndARemovedRuleTakesNoEdits) {
    page.addPreset(0);
    page.addPreset(1);
    AddDialRuleModel& sheet = *page.sheet();
    // Brings the sheet to its starting values, which the two checks below spell out. The action
    // starts at replace, not at the first entry.
    sheet.reset();
    EXPECT_EQ(sheet.conditionIndex(), 0);
    EXPECT_EQ(sheet.actionIndex(), 1) << "replace";
    EXPECT_FALSE(sheet.canAdd());
    sheet.add();
    EXPECT_EQ(store_->dialRules().size(), 2) << "no pattern, nothing added";
    // A single blank is enough: the pattern is not trimmed before the check for emptiness.
    sheet.setPattern(" ");
    EXPECT_TRUE(sheet.canAdd());
    sheet.setPattern("-");
    // Condition 2 with action 0 takes the pattern out wherever it occurs: both hyphens go, so
    // 021-123-45 becomes 02112345.
    sheet.setConditionIndex(2);
    sheet.setActionIndex(0);
    sheet.add();
    ASSERT_EQ(store_->dialRules().size(), 3);
    const DialRule added = store_->dialRules()[2];
    EXPECT_EQ(added.name, "New Rule");
    // Zero although two rules exist already, whereas a preset would have taken 2. The sheet does
    // not count the rules.
    EXPECT_EQ(added.priority, 0);
    EXPECT_TRUE(added.enabled);
    EXPECT_EQ(added.apply("021-123-45"), "02112345");
    EXPECT_EQ(page.selectedRow(), 2);

    // Removed elsewhere while shown: the editor shows the value it had, its edits are dropped.
    auto list = store_->dialRules();
    list.removeLast();
    store_->setDialRules(list);
    store_->saveSettings();
    // Taken after the removal was saved, so it shows whether the edit below writes anything.
    const auto files = swtest::snapshot_of(store_->appSupportURL());
    page.editor()->setName("gone");
    EXPECT_EQ(page.editor()->name(), "New Rule");
    EXPECT_EQ(swtest::snapshot_of(store_->appSupportURL()), files);
    EXPECT_EQ(store_->dialRules().size(), 2);
}

// ---------------------------------------------------------------- feature codes

TEST_F(StoreTest, FeatureCodesSaveOnlyAfterLoadAndAResetStoresEveryDefaultWithoutTheSignature) {
    FeatureCodes provisioned;
    provisioned.pickup = "*9";
    provisioned.callForwardAll = "*21";
    provisioned.callForwardDisable = "#21";
    // Follows the record through the whole case: it has to survive ordinary edits, which leave it
    // unseen on the page, and to be gone after a reset.
    provisioned.provisionedSignature = "sig-7";
    store_->setFeatureCodes(provisioned);
    store_->saveSettings();
    SettingsWindowModel window;
    FeatureCodesPageModel page;
    page.setSettings(store_.get());
    page.setWindow(&window);
    const auto files = swtest::snapshot_of(store_->appSupportURL());
    window.apply();
    // The condition is never true, so this simply runs the event loop for 100 ms and gives a wrong
    // save the time to happen.
    within(100, [] { return false; });
    EXPECT_EQ(swtest::snapshot_of(store_->appSupportURL()), files) << "a save request before load writes nothing";

    // Every row edits its own code; the record goes back whole, signature and call forwarding included.
    page.load();
    EXPECT_EQ(page.pickup(), "*9");
    page.setPickup("*8#");
    page.setPickupExtension("*88");
    page.setListen("*2600");
    page.setWhisper("*2601");
    page.setBarge("*2602");
    page.setPark("#71");
    page.setParkRetrieval("*86");
    page.setVoicemail("");
    page.setVoicemailDirect("**");
    window.apply();
    // The save does not have to be finished when apply() returns, so the store is polled before
    // the file is read.
    ASSERT_TRUE(within(1000, [&] { return store_->featureCodes().pickup == "*8#"; }));
    // The page has rows for nine codes, and call forwarding is not among them. Those values
    // survive because the page changes the loaded record instead of building a new one from its
    // rows.
    FeatureCodes edited = relaunch()->featureCodes();
    EXPECT_EQ(edited.pickupExtension, "*88");
    EXPECT_EQ(edited.listen, "*2600");
    EXPECT_EQ(edited.whisper, "*2601");
    EXPECT_EQ(edited.barge, "*2602");
    EXPECT_EQ(edited.park, "#71");
    EXPECT_EQ(edited.parkRetrieval, "*86");
    EXPECT_EQ(edited.voicemail, "") << "a cleared code is stored empty";
    EXPECT_EQ(edited.voicemailDirect, "**");
    EXPECT_EQ(edited.callForwardAll, "*21");
    EXPECT_EQ(edited.provisionedSignature, std::optional<QString>("sig-7"));

    page.resetToDefaults();
    EXPECT_EQ(page.pickup(), "*8");
    window.apply();
    ASSERT_TRUE(within(1000, [&] { return store_->featureCodes().pickup == "*8"; }));
    const QJsonObject stored = readJson(store_->settingsURL()).object().value("featureCodes").toObject();
    // Compares the whole object, so a key left over from the earlier record, such as the
    // signature, would fail just like a wrong code.
    EXPECT_EQ(stored, FeatureCodes{}.toJson());
    // These were *21 and #21 before and have no row on the page, so the reset has to reach further
    // than the fields that are shown.
    EXPECT_EQ(stored["callForwardAll"].toString(), "*72");
    EXPECT_EQ(stored["callForwardBusy"].toString(), "*90");
    EXPECT_EQ(stored["callForwardNoAnswer"].toString(), "*52");
    EXPECT_EQ(stored["callForwardDisable"].toString(), "*73");
    EXPECT_FALSE(relaunch()->featureCodes().provisionedSignature);
}

// ---------------------------------------------------------------- BLF keys

class BLFTest : public StoreTest {
protected:
    // The page and the sheet share one store and one call-control object, as they do behind the
    // view. What the sheet confirms is therefore visible in the page without passing anything
    // between them.
    void SetUp() override {
        StoreTest::SetUp();
        page.setSettings(store_.get());
        page.setSip(&sip_);
        page.setWindow(&window);
        sheet.setSettings(store_.get());
        sheet.setSip(&sip_);
    }
    // Reads the key file and not the store, in stored order, so each use also checks that the
    // change was saved.
    QStringList storedExtensions() const {
        QStringList out;
        for (const auto& v : readJson(store_->blfURL()).array()) out << v.toObject()["extension_"].toString();
        return out;
    }
    // Each subscription carries the complete list, so the last one is what is being watched. The
    // result is empty both for no subscription and for an empty list, so cases that care check the
    // number as well.
    QStringList lastSubscribed() const {
        QStringList out;
        if (!sip_.blfSubscriptions.isEmpty())
            for (const auto& e : sip_.blfSubscriptions.last()) out << e.extension_;
        return out;
    }
    void add(const QString& extension, const QString& name = {}) {
        sheet.beginAdd();
        sheet.setExtension(extension);
        sheet.setDisplayName(name);
        sheet.confirm();
    }
    // The row has to exist. Rows shift with each deletion or move, so ask again afterwards instead
    // of keeping a row number.
    QString idOf(int row) const { return store_->blfEntries()[row].id.toString(QUuid::WithoutBraces); }

    SettingsWindowModel window;
    BLFPageModel page;
    BLFEntrySheetModel sheet;
};

TEST_F(BLFTest, AddingWritesTheKeyFileAndSubscribesTheWholeListBlanksAndDuplicatesKept) {
    EXPECT_EQ(page.countText(), "0 extensions");
    sheet.beginAdd();
    EXPECT_EQ(sheet.title(), "Add BLF Extension");
    EXPECT_EQ(sheet.confirmText(), "Add");
    EXPECT_FALSE(sheet.canConfirm());
    sheet.confirm();
    EXPECT_TRUE(sip_.blfSubscriptions.isEmpty()) << "an empty extension adds nothing";

    add("201", "Reception");
    EXPECT_EQ(page.countText(), "1 extensions");
    // The leading blank is part of the extension from here on: it is stored, subscribed and looked
    // up with it.
    add(" 202");
    add("201");
    EXPECT_EQ(storedExtensions(), (QStringList{"201", " 202", "201"}));
    // One subscription for each key added. The attempt with an empty extension at the start does
    // not count.
    EXPECT_EQ(sip_.blfSubscriptions.size(), 3);
    EXPECT_EQ(lastSubscribed(), (QStringList{"201", " 202", "201"}));
    EXPECT_EQ(store_->blfEntries()[1].displayName, "") << "no name is made up";
    EXPECT_FALSE(store_->blfEntries()[0].accountId) << "Default stores no account";

    // An account without a name is offered by its user name, and choosing it stores its id.
    SIPAccount carol;
    carol.username = "carol";
    carol.domain = "pbx.example";
    store_->addAccount(carol);
    sheet.beginAdd();
    EXPECT_EQ(sheet.accountNames(), (QStringList{"Default", "carol"}));
    sheet.setExtension("203");
    // Index 0 is Default, so the accounts are shifted by one: index 1 is accounts()[0].
    sheet.setAccountIndex(1);
    sheet.confirm();
    EXPECT_EQ(store_->blfEntries()[3].accountId, std::optional<QUuid>(store_->accounts()[0].id));

    // Both keys of one extension show its lamp, looked up by the exact text.
    sip_.setBlfStatus("201", BLFStatus::busy);
    // Known for "202", but the key in row 1 is " 202". The lookup takes the text as it is, so that
    // row stays unknown.
    sip_.setBlfStatus("202", BLFStatus::available);
    const auto rows = page.entries();
    EXPECT_EQ(rows[0].toMap()["statusLabel"].toString(), "Busy");
    EXPECT_EQ(rows[2].toMap()["status"].toString(), "busy");
    EXPECT_EQ(rows[1].toMap()["statusLabel"].toString(), "Unknown") << "' 202' is not '202'";
    EXPECT_EQ(rows[3].toMap()["statusLabel"].toString(), "Unknown");
}

TEST_F(BLFTest, EditingKeepsPlaceAndIdAndAKeyDeletedMeanwhileSavesNothing) {
    add("201");
    add("202", "Bob");
    add("203");
    // Kept before the edit, so that the later comparison shows the same key was changed and not
    // replaced by a new one.
    const QString bob = idOf(1);
    ASSERT_TRUE(sheet.beginEdit(bob));
    EXPECT_EQ(sheet.title(), "Edit BLF Extension");
    EXPECT_EQ(sheet.confirmText(), "Save");
    EXPECT_EQ(sheet.extension(), "202");
    EXPECT_EQ(sheet.displayName(), "Bob");
    EXPECT_EQ(sheet.accountIndex(), 0);
    sheet.setExtension("212");
    sheet.setDisplayName("");
    // Two fields are edited, but the list is handed over once, at confirm() and not at each
    // change.
    const int before = sip_.blfSubscriptions.size();
    sheet.confirm();
    EXPECT_EQ(storedExtensions(), (QStringList{"201", "212", "203"}));
    EXPECT_EQ(idOf(1), bob);
    EXPECT_EQ(store_->blfEntries()[1].displayName, "");
    EXPECT_EQ(sip_.blfSubscriptions.size(), before + 1);
    EXPECT_EQ(lastSubscribed(), (QStringList{"201", "212", "203"}));

    ASSERT_TRUE(sheet.beginEdit(idOf(2)));
    // Deletes the key while the sheet is still editing it. The sheet keeps the id from
    // beginEdit(), and confirm() finds no key for it.
    page.deleteEntry(idOf(2));
    // Both are noted after the deletion, which saves and subscribes by itself, so what follows
    // measures confirm() alone.
    const auto files = swtest::snapshot_of(store_->appSupportURL());
    const int subscriptions = sip_.blfSubscriptions.size();
    QSignalSpy closed(&sheet, &BLFEntrySheetModel::finished);
    sheet.setExtension("299");
    sheet.confirm();
    EXPECT_EQ(closed.size(), 1) << "the sheet closes";
    EXPECT_EQ(swtest::snapshot_of(store_->appSupportURL()), files);
    EXPECT_EQ(sip_.blfSubscriptions.size(), subscriptions);
    EXPECT_EQ(storedExtensions(), (QStringList{"201", "212"}));
}

TEST_F(BLFTest, DeletingResubscribesTheRestReorderingSavesWithoutSubscribing) {
    // 201 is there twice, first and last. Deleting the first one by its id must leave the other,
    // which a deletion by extension would not.
    for (const char* e : {"201", "202", "203", "204", "201"}) add(e);
    page.select(idOf(1));
    EXPECT_TRUE(page.canDelete());
    // Deleting another key through its menu keeps the selection.
    page.deleteEntry(idOf(0));
    EXPECT_EQ(storedExtensions(), (QStringList{"202", "203", "204", "201"}));
    // The selected key 202 has moved from row 1 to row 0. The selection holds the id and not the
    // row, so it still points to the same key.
    EXPECT_EQ(page.selectedEntryId(), idOf(0));
    EXPECT_EQ(lastSubscribed(), (QStringList{"202", "203", "204", "201"})) << "the other 201 is watched again";
    // The selected key: selection cleared.
    page.deleteSelected();
    EXPECT_FALSE(page.canDelete());
    EXPECT_EQ(storedExtensions(), (QStringList{"203", "204", "201"}));

    // Moves keep the others in order and save; no subscription.
    const int subscriptions = sip_.blfSubscriptions.size();
    // The target counts positions in the list before the move. With 201, 203, 204, moving rows 0
    // and 1 to 3 puts them behind 204, and with 204, 201, 203, moving row 0 to 2 puts 204 between
    // 201 and 203.
    page.moveEntries({2}, 0);
    EXPECT_EQ(storedExtensions(), (QStringList{"201", "203", "204"}));
    page.moveEntries({0, 1}, 3);
    EXPECT_EQ(storedExtensions(), (QStringList{"204", "201", "203"}));
    page.moveEntries({0}, 2);
    EXPECT_EQ(storedExtensions(), (QStringList{"201", "204", "203"}));
    EXPECT_EQ(sip_.blfSubscriptions.size(), subscriptions);

    // Rows deleted by position always clear the selection.
    page.select(idOf(0));
    // The selected key is in row 0 and is not deleted here, yet the selection goes. This differs
    // from deleteEntry(), which keeps it when another key is removed.
    page.deleteEntries({1, 2});
    EXPECT_EQ(storedExtensions(), (QStringList{"201"}));
    EXPECT_FALSE(page.canDelete());
    page.deleteEntries({0});
    EXPECT_EQ(page.countText(), "0 extensions");
    page.resubscribeBLF();
    ASSERT_FALSE(sip_.blfSubscriptions.isEmpty());
    EXPECT_TRUE(sip_.blfSubscriptions.last().isEmpty()) << "refresh hands over the empty list too";
}

TEST_F(BLFTest, TheOnlineOnlyFlagIsSavedAtOnceUnlessTheAdministratorLockedIt) {
    EXPECT_FALSE(page.hideOfflineBLF());
    page.setHideOfflineBLF(true);
    // Read from the file with no apply() before it, so the setter has to save by itself.
    EXPECT_TRUE(readJson(store_->settingsURL()).object()["uiSettings"].toObject()["hideOfflineBLF"].toBool());
    EXPECT_TRUE(sip_.blfSubscriptions.isEmpty()) << "the flag does not touch subscriptions";
    EXPECT_FALSE(page.hideOfflineLocked());
    // Set up before the lock changes. The page reports a new lock through the same signal as a new
    // value, so a view bound to it updates in both cases.
    QSignalSpy lockSeen(&page, &BLFPageModel::hideOfflineChanged);
    window.setLockedNames({"app.hide_offline_blf"});
    EXPECT_TRUE(page.hideOfflineLocked());
    EXPECT_FALSE(lockSeen.isEmpty());
    // The setter itself refuses, so the value on the page does not change even for a moment. The
    // popup page differs here: it takes the edit and the save puts it back.
    page.setHideOfflineBLF(false);
    EXPECT_TRUE(page.hideOfflineBLF()) << "locked: unchanged";
    EXPECT_TRUE(relaunch()->uiSettings().hideOfflineBLF);
}

}  // namespace
