#include "settings-window/dialrulesmodel.hpp"

#include "settings/store/settingsmanager.hpp"

#include <QQmlEngine>

#include <array>

namespace {

struct ConditionWords {
    DialRuleCondition condition;
    const char* word;
    const char* help;
};
constexpr std::array kConditions{
    ConditionWords{DialRuleCondition::startsWith, "Starts with", "Number must start with this text"},
    ConditionWords{DialRuleCondition::endsWith, "Ends with", "Number must end with this text"},
    ConditionWords{DialRuleCondition::contains, "Contains", "Number must contain this text"},
    ConditionWords{DialRuleCondition::equals, "Equals", "Number must equal this exactly"},
    ConditionWords{DialRuleCondition::regex, "Regex", "Regular expression pattern to match"},
    ConditionWords{DialRuleCondition::lengthEquals, "Length equals", "Enter the exact length (e.g., 9)"},
    ConditionWords{DialRuleCondition::lengthGreaterThan, "Length >", "Enter minimum length"},
    ConditionWords{DialRuleCondition::lengthLessThan, "Length <", "Enter maximum length"},
};

struct ActionWords {
    DialRuleAction action;
    const char* word;
    const char* help;
};
constexpr std::array kActions{
    ActionWords{DialRuleAction::remove, "Remove", "Leave empty - matched pattern will be removed"},
    ActionWords{DialRuleAction::replace, "Replace", "Replace matched pattern with this text"},
    ActionWords{DialRuleAction::prefix, "Prefix", "Add this before the number"},
    ActionWords{DialRuleAction::suffix, "Suffix", "Add this after the number"},
};

struct Preset {
    const char* menuItem;
    const char* name;
    DialRuleCondition condition;
    const char* pattern;
    DialRuleAction action;
    const char* replacement;
};
constexpr std::array kPresets{
    Preset{"Strip +40 prefix (Romania)", "Strip +40 prefix", DialRuleCondition::startsWith, "+40", DialRuleAction::replace, "0"},
    Preset{"Strip +4 prefix", "Strip +4 prefix", DialRuleCondition::startsWith, "+4", DialRuleAction::replace, ""},
    Preset{"Add 0 prefix (9-digit numbers)", "Add 0 for 9-digit", DialRuleCondition::lengthEquals, "9", DialRuleAction::prefix, "0"},
};

int conditionIndexOf(DialRuleCondition c) {
    for (size_t i = 0; i < kConditions.size(); ++i)
        if (kConditions[i].condition == c) return int(i);
    return 0;
}
int actionIndexOf(DialRuleAction a) {
    for (size_t i = 0; i < kActions.size(); ++i)
        if (kActions[i].action == a) return int(i);
    return 0;
}

QString ruleIdText(const QUuid& id) { return id.toString(QUuid::WithoutBraces); }

}  // namespace

namespace dialRuleWords {

QStringList conditions() {
    QStringList out;
    for (const auto& c : kConditions) out << QString::fromUtf8(c.word);
    return out;
}
QStringList actions() {
    QStringList out;
    for (const auto& a : kActions) out << QString::fromUtf8(a.word);
    return out;
}
QString condition(DialRuleCondition c) { return QString::fromUtf8(kConditions[conditionIndexOf(c)].word); }
QString action(DialRuleAction a) { return QString::fromUtf8(kActions[actionIndexOf(a)].word); }
QString conditionHelp(DialRuleCondition c) { return QString::fromUtf8(kConditions[conditionIndexOf(c)].help); }
QString actionHelp(DialRuleAction a) { return QString::fromUtf8(kActions[actionIndexOf(a)].help); }
QString summary(const DialRule& rule) {
    return condition(rule.condition) + QStringLiteral(": ") + rule.pattern + QStringLiteral(" \u2192 ") + action(rule.action);
}

}  // namespace dialRuleWords

// ---------------------------------------------------------------- editor

DialRuleEditorModel::DialRuleEditorModel(DialRulesPageModel* page) : page_(page) {
    QQmlEngine::setObjectOwnership(this, QQmlEngine::CppOwnership);
}

DialRule DialRuleEditorModel::rule() const { return page_->editedRule(); }

template <class F>
void DialRuleEditorModel::edit(F change) {
    if (!page_->hasSelection()) return;
    DialRule r = rule();
    const DialRule before = r;
    change(r);
    if (r == before) return;
    page_->writeEditedRule(r);
}

void DialRuleEditorModel::setName(const QString& v) { edit([&](DialRule& r) { r.name = v; }); }
void DialRuleEditorModel::setEnabled(bool v) { edit([&](DialRule& r) { r.enabled = v; }); }
int DialRuleEditorModel::priorityIndex() const {
    const qint64 p = rule().priority;
    return p >= 0 && p < kPriorityChoices ? int(p) : -1;
}
void DialRuleEditorModel::setPriorityIndex(int v) {
    if (v < 0 || v >= kPriorityChoices) return;
    edit([&](DialRule& r) { r.priority = v; });
}
int DialRuleEditorModel::conditionIndex() const { return conditionIndexOf(rule().condition); }
void DialRuleEditorModel::setConditionIndex(int v) {
    if (v < 0 || v >= int(kConditions.size())) return;
    edit([&](DialRule& r) { r.condition = kConditions[size_t(v)].condition; });
}
void DialRuleEditorModel::setPattern(const QString& v) { edit([&](DialRule& r) { r.pattern = v; }); }
int DialRuleEditorModel::actionIndex() const { return actionIndexOf(rule().action); }
void DialRuleEditorModel::setActionIndex(int v) {
    if (v < 0 || v >= int(kActions.size())) return;
    edit([&](DialRule& r) { r.action = kActions[size_t(v)].action; });
}
void DialRuleEditorModel::setReplacement(const QString& v) { edit([&](DialRule& r) { r.replacement = v; }); }

void DialRuleEditorModel::setTestInput(const QString& v) {
    if (v == testInput_) return;
    testInput_ = v;
    emit testChanged();
}

void DialRuleEditorModel::test() {
    const auto result = rule().apply(testInput_);
    testOutput_ = result ? *result : noMatch();
    emit testChanged();
}

void DialRuleEditorModel::clearTest() {
    if (testInput_.isEmpty() && testOutput_.isEmpty()) return;
    testInput_.clear();
    testOutput_.clear();
    emit testChanged();
}

// ---------------------------------------------------------------- add sheet

AddDialRuleModel::AddDialRuleModel(DialRulesPageModel* page) : page_(page) {
    QQmlEngine::setObjectOwnership(this, QQmlEngine::CppOwnership);
}

void AddDialRuleModel::setName(const QString& v) {
    if (v == name_) return;
    name_ = v;
    emit changed();
}
void AddDialRuleModel::setConditionIndex(int v) {
    if (v < 0 || v >= int(kConditions.size())) return;
    condition_ = kConditions[size_t(v)].condition;
    emit changed();
}
void AddDialRuleModel::setPattern(const QString& v) {
    if (v == pattern_) return;
    pattern_ = v;
    emit changed();
}
void AddDialRuleModel::setActionIndex(int v) {
    if (v < 0 || v >= int(kActions.size())) return;
    action_ = kActions[size_t(v)].action;
    emit changed();
}
void AddDialRuleModel::setReplacement(const QString& v) {
    if (v == replacement_) return;
    replacement_ = v;
    emit changed();
}

void AddDialRuleModel::reset() {
    name_.clear();
    condition_ = DialRuleCondition::startsWith;
    pattern_.clear();
    action_ = DialRuleAction::replace;
    replacement_.clear();
    emit changed();
}

void AddDialRuleModel::add() {
    if (!canAdd()) return;
    DialRule rule;
    rule.name = name_.isEmpty() ? QStringLiteral("New Rule") : name_;
    rule.enabled = true;
    rule.priority = 0;
    rule.condition = condition_;
    rule.pattern = pattern_;
    rule.action = action_;
    rule.replacement = replacement_;
    page_->addRule(rule);
    emit finished();
}

void AddDialRuleModel::cancel() { emit finished(); }

// ---------------------------------------------------------------- page

DialRulesPageModel::DialRulesPageModel(QObject* parent) : PageModel(parent), editor_(this), sheet_(this) {}

void DialRulesPageModel::servicesReady() {
    if (!settings()) return;
    connect(settings(), &SettingsManager::dialRulesChanged, this, &DialRulesPageModel::storedRulesChanged,
            Qt::UniqueConnection);
    emit rulesChanged();
}

void DialRulesPageModel::storedRulesChanged() {
    emit rulesChanged();
    emit editor_.ruleChanged();
}

QVariantList DialRulesPageModel::rules() const {
    QVariantList out;
    if (!settings()) return out;
    for (const DialRule& r : settings()->dialRules())
        out.push_back(QVariantMap{{QStringLiteral("id"), ruleIdText(r.id)},
                                  {QStringLiteral("name"), r.name},
                                  {QStringLiteral("enabled"), r.enabled},
                                  {QStringLiteral("summary"), dialRuleWords::summary(r)}});
    return out;
}

QString DialRulesPageModel::selectedRuleId() const { return selected_ ? ruleIdText(selected_->id) : QString(); }

int DialRulesPageModel::selectedRow() const {
    if (!selected_ || !settings()) return -1;
    const auto list = settings()->dialRules();
    for (qsizetype i = 0; i < list.size(); ++i)
        if (list[i].id == selected_->id) return int(i);
    return -1;
}

QStringList DialRulesPageModel::presetNames() {
    QStringList out;
    for (const auto& p : kPresets) out << QString::fromUtf8(p.menuItem);
    return out;
}

void DialRulesPageModel::setSelected(std::optional<DialRule> rule) {
    // The test belongs to the editor: it survives a change of rule, not the editor's closing.
    if (!rule) editor_.clearTest();
    selected_ = std::move(rule);
    emit selectionChanged();
    emit editor_.ruleChanged();
}

void DialRulesPageModel::select(const QString& id) {
    if (!settings()) return;
    const QUuid wanted(id);
    for (const DialRule& r : settings()->dialRules()) {
        if (!wanted.isNull() && r.id == wanted) {
            setSelected(r);
            return;
        }
    }
    setSelected(std::nullopt);
}

void DialRulesPageModel::addPreset(int index) {
    if (!settings() || index < 0 || index >= int(kPresets.size())) return;
    const Preset& p = kPresets[size_t(index)];
    DialRule rule;
    rule.name = QString::fromUtf8(p.name);
    rule.enabled = true;
    rule.priority = settings()->dialRules().size();
    rule.condition = p.condition;
    rule.pattern = QString::fromUtf8(p.pattern);
    rule.action = p.action;
    rule.replacement = QString::fromUtf8(p.replacement);
    addRule(rule);
}

void DialRulesPageModel::addRule(const DialRule& rule) {
    if (!settings()) return;
    auto list = settings()->dialRules();
    list.push_back(rule);
    settings()->setDialRules(list);
    settings()->saveSettings();
    setSelected(rule);
}

void DialRulesPageModel::removeSelected() {
    if (!selected_ || !settings()) return;
    settings()->removeDialRule(selected_->id);
    setSelected(std::nullopt);
}

DialRule DialRulesPageModel::editedRule() const {
    if (!selected_) return {};
    if (settings())
        for (const DialRule& r : settings()->dialRules())
            if (r.id == selected_->id) return r;
    return *selected_;
}

void DialRulesPageModel::writeEditedRule(const DialRule& rule) {
    if (settings()) settings()->updateDialRule(rule);
}

#include "moc_dialrulesmodel.cpp"
