#pragma once
// The "Dial Rules" page: the stored rules in their stored order, the three ready-made rules,
// removal, the editor of the selected rule (every change saved at once) with its live test,
// and the add-rule sheet. The words by which conditions and actions are shown live here too.
#include "settings-window/pagemodel.hpp"
#include "settings/models/dialrules.hpp"

#include <QStringList>
#include <QVariantList>

#include <optional>

namespace dialRuleWords {
QStringList conditions();  // display words, in picker order
QStringList actions();
QString condition(DialRuleCondition c);
QString action(DialRuleAction a);
QString conditionHelp(DialRuleCondition c);
QString actionHelp(DialRuleAction a);
// "Starts with: +40 → Replace"
QString summary(const DialRule& rule);
}  // namespace dialRuleWords

class DialRulesPageModel;

// The editor of the page's selected rule. It reads the stored rule with the selected id (or
// the selected value when the store has none) and writes every change through the store.
class DialRuleEditorModel : public QObject {
    Q_OBJECT
    QML_ANONYMOUS
    Q_PROPERTY(QString name READ name WRITE setName NOTIFY ruleChanged)
    Q_PROPERTY(bool enabled READ enabled WRITE setEnabled NOTIFY ruleChanged)
    // The picker offers 0 to 19; a stored priority outside shows no choice (-1).
    Q_PROPERTY(int priorityIndex READ priorityIndex WRITE setPriorityIndex NOTIFY ruleChanged)
    Q_PROPERTY(int conditionIndex READ conditionIndex WRITE setConditionIndex NOTIFY ruleChanged)
    Q_PROPERTY(QString pattern READ pattern WRITE setPattern NOTIFY ruleChanged)
    Q_PROPERTY(int actionIndex READ actionIndex WRITE setActionIndex NOTIFY ruleChanged)
    Q_PROPERTY(QString replacement READ replacement WRITE setReplacement NOTIFY ruleChanged)
    Q_PROPERTY(QString conditionHelp READ conditionHelp NOTIFY ruleChanged)
    Q_PROPERTY(QString actionHelp READ actionHelp NOTIFY ruleChanged)
    Q_PROPERTY(QString testInput READ testInput WRITE setTestInput NOTIFY testChanged)
    Q_PROPERTY(QString testOutput READ testOutput NOTIFY testChanged)
    // The result is "(no match)": shown in the secondary colour, else green.
    Q_PROPERTY(bool testMissed READ testMissed NOTIFY testChanged)

public:
    static constexpr int kPriorityChoices = 20;
    explicit DialRuleEditorModel(DialRulesPageModel* page);

    DialRule rule() const;
    QString name() const { return rule().name; }
    void setName(const QString& v);
    bool enabled() const { return rule().enabled; }
    void setEnabled(bool v);
    int priorityIndex() const;
    void setPriorityIndex(int v);
    int conditionIndex() const;
    void setConditionIndex(int v);
    QString pattern() const { return rule().pattern; }
    void setPattern(const QString& v);
    int actionIndex() const;
    void setActionIndex(int v);
    QString replacement() const { return rule().replacement; }
    void setReplacement(const QString& v);
    QString conditionHelp() const { return dialRuleWords::conditionHelp(rule().condition); }
    QString actionHelp() const { return dialRuleWords::actionHelp(rule().action); }

    QString testInput() const { return testInput_; }
    void setTestInput(const QString& v);
    QString testOutput() const { return testOutput_; }
    bool testMissed() const { return testOutput_ == noMatch(); }
    // Applies the rule as stored now to the test number exactly as typed.
    Q_INVOKABLE void test();
    void clearTest();
    static QString noMatch() { return QStringLiteral("(no match)"); }

signals:
    void ruleChanged();
    void testChanged();

private:
    template <class F>
    void edit(F change);

    DialRulesPageModel* page_;
    QString testInput_, testOutput_;
};

// The add-rule sheet: starts empty each time it is shown; "Add" hands the rule to the page.
class AddDialRuleModel : public QObject {
    Q_OBJECT
    QML_ANONYMOUS
    Q_PROPERTY(QString name READ name WRITE setName NOTIFY changed)
    Q_PROPERTY(int conditionIndex READ conditionIndex WRITE setConditionIndex NOTIFY changed)
    Q_PROPERTY(QString pattern READ pattern WRITE setPattern NOTIFY changed)
    Q_PROPERTY(int actionIndex READ actionIndex WRITE setActionIndex NOTIFY changed)
    Q_PROPERTY(QString replacement READ replacement WRITE setReplacement NOTIFY changed)
    Q_PROPERTY(bool canAdd READ canAdd NOTIFY changed)

public:
    explicit AddDialRuleModel(DialRulesPageModel* page);

    QString name() const { return name_; }
    void setName(const QString& v);
    int conditionIndex() const { return int(condition_); }
    void setConditionIndex(int v);
    QString pattern() const { return pattern_; }
    void setPattern(const QString& v);
    int actionIndex() const { return int(action_); }
    void setActionIndex(int v);
    QString replacement() const { return replacement_; }
    void setReplacement(const QString& v);
    bool canAdd() const { return !pattern_.isEmpty(); }

    Q_INVOKABLE void reset();
    Q_INVOKABLE void add();
    Q_INVOKABLE void cancel();

signals:
    void changed();
    void finished();

private:
    DialRulesPageModel* page_;
    QString name_;
    DialRuleCondition condition_ = DialRuleCondition::startsWith;
    QString pattern_;
    DialRuleAction action_ = DialRuleAction::replace;
    QString replacement_;
};

class DialRulesPageModel : public PageModel {
    Q_OBJECT
    QML_ELEMENT
    // {id, name, enabled, summary} per stored rule, in stored order.
    Q_PROPERTY(QVariantList rules READ rules NOTIFY rulesChanged)
    Q_PROPERTY(QString selectedRuleId READ selectedRuleId NOTIFY selectionChanged)
    Q_PROPERTY(bool hasSelection READ hasSelection NOTIFY selectionChanged)
    Q_PROPERTY(int selectedRow READ selectedRow NOTIFY selectionChanged)
    Q_PROPERTY(QStringList presetNames READ presetNames CONSTANT)
    Q_PROPERTY(QStringList conditionWords READ conditionWords CONSTANT)
    Q_PROPERTY(QStringList actionWords READ actionWords CONSTANT)
    Q_PROPERTY(DialRuleEditorModel* editor READ editor CONSTANT)
    Q_PROPERTY(AddDialRuleModel* sheet READ sheet CONSTANT)

public:
    explicit DialRulesPageModel(QObject* parent = nullptr);

    QVariantList rules() const;
    QString selectedRuleId() const;
    bool hasSelection() const { return selected_.has_value(); }
    int selectedRow() const;
    static QStringList presetNames();
    QStringList conditionWords() const { return dialRuleWords::conditions(); }
    QStringList actionWords() const { return dialRuleWords::actions(); }
    DialRuleEditorModel* editor() { return &editor_; }
    AddDialRuleModel* sheet() { return &sheet_; }

    // Clicking a row; an id that is not stored (or empty) clears the selection.
    Q_INVOKABLE void select(const QString& id);
    Q_INVOKABLE void addPreset(int index);
    Q_INVOKABLE void removeSelected();
    // Appends the rule unchanged, saves and selects it.
    void addRule(const DialRule& rule);

    // The rule the editor edits: the first stored one with the selected id, else the selected value.
    DialRule editedRule() const;
    void writeEditedRule(const DialRule& rule);

signals:
    void rulesChanged();
    void selectionChanged();

protected:
    void servicesReady() override;

private:
    void setSelected(std::optional<DialRule> rule);
    void storedRulesChanged();

    std::optional<DialRule> selected_;
    DialRuleEditorModel editor_;
    AddDialRuleModel sheet_;
};
