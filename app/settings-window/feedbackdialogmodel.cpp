/*
 * Turns the typed feedback form into a FeedbackSubmission and follows the service that sends it.
 * Setters emit formChanged and the service's stateChanged is passed on as managerChanged; both
 * lead to canSendChanged, because canSend() depends on the text and on the sending state. reset()
 * prepares an empty form from the service's type, and send() hands over the trimmed texts. The
 * dialog is asked to close only when the service reports the submission accepted, or on cancel().
 */
#include "settings-window/feedbackdialogmodel.hpp"

#include "calls/sipmanager.hpp"
#include "maintenance/feedbackmanager.hpp"
#include "maintenance/machineid.hpp"

#include <QCoreApplication>
#include <QTextBoundaryFinder>

namespace {

// Spaces and tabs only: details made of line breaks count as filled.
QString trimBlanks(const QString& text) {
    // The range shrinks from both ends, so "  a b " becomes "a b" and a text of blanks alone
    // becomes empty.
    qsizetype start = 0, end = text.size();
    while (start < end && (text[start] == u' ' || text[start] == u'\t')) ++start;
    while (end > start && (text[end - 1] == u' ' || text[end - 1] == u'\t')) --end;
    return text.mid(start, end - start);
}

// Same order as severityNames(): the picker's index is used directly as the index here.
constexpr FeedbackSeverity kSeverities[] = {FeedbackSeverity::low, FeedbackSeverity::medium, FeedbackSeverity::high,
                                            FeedbackSeverity::critical};

}  // namespace

FeedbackDialogModel::FeedbackDialogModel(QObject* parent) : QObject(parent) {
    // Connected before setManager(), whose signals must already reach canSendChanged.
    connect(this, &FeedbackDialogModel::formChanged, this, &FeedbackDialogModel::canSendChanged);
    connect(this, &FeedbackDialogModel::managerChanged, this, &FeedbackDialogModel::canSendChanged);
    setManager(&FeedbackManager::shared());
}

void FeedbackDialogModel::setManager(FeedbackManager* manager) {
    // Drops the link to the former service first, so its state changes no longer reach this
    // dialog.
    disconnect(managerConnection_);
    manager_ = manager;
    if (manager_)
        managerConnection_ = connect(manager_, &FeedbackManager::stateChanged, this, &FeedbackDialogModel::managerChanged);
    // reset() takes the type from the service, so it must follow the assignment of manager_.
    reset();
    emit managerChanged();
}

int FeedbackDialogModel::characterCount(const QString& text) {
    if (text.isEmpty()) return 0;
    // Counts the boundaries after the start: "ab" has them at 1 and 2, then -1 ends the loop with
    // 2. QString::size() would count UTF-16 units and charge an emoji more than once.
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    int count = 0;
    while (finder.toNextBoundary() != -1) ++count;
    return count;
}

void FeedbackDialogModel::setTypeIndex(int index) {
    if (index != 0 && index != 1) return;
    if (index == typeIndex_) return;
    typeIndex_ = index;
    emit formChanged();
}

QStringList FeedbackDialogModel::typeNames() const { return {QStringLiteral("Bug Report"), QStringLiteral("Feature Suggestion")}; }
QStringList FeedbackDialogModel::severityNames() const {
    return {QStringLiteral("Low"), QStringLiteral("Medium"), QStringLiteral("High"), QStringLiteral("Critical")};
}

void FeedbackDialogModel::setSeverityIndex(int index) {
    // This range check is what keeps the lookup in kSeverities within its four entries.
    if (index < 0 || index > 3 || index == severityIndex_) return;
    severityIndex_ = index;
    emit formChanged();
}

void FeedbackDialogModel::setSubject(const QString& text) {
    if (text == subject_) return;
    subject_ = text;
    emit formChanged();
}

void FeedbackDialogModel::setDetails(const QString& text) {
    if (text == details_) return;
    details_ = text;
    emit formChanged();
}

void FeedbackDialogModel::setAttachLog(bool on) {
    if (on == attachLog_) return;
    attachLog_ = on;
    emit formChanged();
}

// Says what goes with the report: how much of the log, and that secrets are taken out; or,
// with no log kept, that the report carries only the engine's name.
QString FeedbackDialogModel::attachLogLabel() const {
    if (!logAvailable_)
        return QStringLiteral("No log to attach: the Minimal logging level keeps none (General page), so the report "
                              "names only the voice engine");
    return QStringLiteral("Attach the last 3,500 lines of the log (passwords and keys removed)");
}

QString FeedbackDialogModel::title() const {
    return typeIndex_ == 0 ? QStringLiteral("Report a Bug") : QStringLiteral("Suggest a Feature");
}
QString FeedbackDialogModel::subtitle() const {
    return typeIndex_ == 0 ? QStringLiteral("Help us fix issues in Talvane Phone") : QStringLiteral("Tell us what you'd like to see");
}

QString FeedbackDialogModel::subjectCounter() const { return QStringLiteral("%1/255").arg(characterCount(subject_)); }
bool FeedbackDialogModel::subjectTooLong() const { return characterCount(subject_) > kSubjectLimit; }
QString FeedbackDialogModel::detailsCounter() const { return QStringLiteral("%1/5000").arg(characterCount(details_)); }
bool FeedbackDialogModel::detailsTooLong() const { return characterCount(details_) > kDetailsLimit; }

bool FeedbackDialogModel::isValid() const {
    // Blanks are ignored when asking whether a field is filled, but the limits count the text as
    // typed, the same number the counters show.
    return !trimBlanks(subject_).isEmpty() && !trimBlanks(details_).isEmpty() && !subjectTooLong() && !detailsTooLong();
}

bool FeedbackDialogModel::isSending() const { return manager_ && manager_->isSending(); }
QString FeedbackDialogModel::statusText() const { return manager_ ? manager_->lastErrorText() : QString(); }
bool FeedbackDialogModel::statusIsQueued() const { return statusText().contains(QStringLiteral("saved")); }

void FeedbackDialogModel::reset() {
    typeIndex_ = manager_ && manager_->feedbackType() == FeedbackType::suggestion ? 1 : 0;
    severityIndex_ = 1;
    subject_.clear();
    details_.clear();
    attachLog_ = true;
    // Looked up once per reset, so the checkbox and its label stay the same while the form is
    // being filled in.
    logAvailable_ = FeedbackManager::logSnippetSource().has_value();
    emit formChanged();
}

void FeedbackDialogModel::send() {
    if (!canSend() || !manager_) return;
    FeedbackSubmission s;
    s.machineId = machineIdentifier();
    const QString version = QCoreApplication::applicationVersion();
    s.appVersion = version.isEmpty() ? QStringLiteral("?") : version;
    s.type = typeIndex_ == 0 ? FeedbackType::bug : FeedbackType::suggestion;
    s.subject = trimBlanks(subject_);
    s.body = trimBlanks(details_);
    // A suggestion carries no severity, even if one was picked before the type was changed.
    if (s.type == FeedbackType::bug) s.severity = kSeverities[severityIndex_];
    // Without an excerpt the tagging below still runs, so the engine is named either way.
    const std::optional<QString> excerpt = attachLog_ ? FeedbackManager::getLogSnippet(kLogLines) : std::nullopt;
    s.logSnippet = FeedbackManager::engineTaggedSnippet(excerpt, engine_.isEmpty() ? rawValue(sipEngineRunning()) : engine_);
    // The answer may come after the dialog is gone; the QPointer is then null and the callback
    // does nothing. Any outcome but accepted leaves the form open with its text.
    QPointer<FeedbackDialogModel> self(this);
    manager_->submitDetailed(s, false, [self](FeedbackSendOutcome outcome) {
        if (self && outcome == FeedbackSendOutcome::accepted) emit self->closeRequested();
    });
}

void FeedbackDialogModel::cancel() {
    if (manager_) manager_->closeDialog();
    emit closeRequested();
}

#include "moc_feedbackdialogmodel.cpp"
