/*
 * Holds the page's working copy of the feature-code record between load() and saveRequested().
 * load() fills the copy from the settings, and the setters change only that copy, the code setters
 * all by way of setCode(). Nothing reaches the store until saveRequested() runs, and that does
 * nothing unless a load came first.
 */
#include "settings-window/featurecodespagemodel.hpp"

#include "settings/store/settingsmanager.hpp"

FeatureCodesPageModel::FeatureCodesPageModel(QObject* parent) : PageModel(parent) {}

void FeatureCodesPageModel::load() {
    if (!settings()) return;
    codes_ = settings()->featureCodes();
    loaded_ = true;
    emit changed();
}

void FeatureCodesPageModel::saveRequested() {
    // A page that was never loaded still holds default codes; saving them would overwrite the
    // stored ones.
    if (!loaded_ || !settings()) return;
    settings()->setFeatureCodes(codes_);
    settings()->saveSettings();
}

void FeatureCodesPageModel::resetToDefaults() {
    codes_ = FeatureCodes{};
    emit changed();
}

QStringList FeatureCodesPageModel::methodNames() const {
    QStringList out;
    for (const TransferMethod m : allCases<TransferMethod>()) out << rawValue(m);
    return out;
}

int FeatureCodesPageModel::methodIndex() const { return codes_.transferMethod == TransferMethod::sipRefer ? 1 : 0; }

void FeatureCodesPageModel::setMethodIndex(int index) {
    // Only 0 and 1 name a method. Picking the current one again emits nothing.
    if (index < 0 || index > 1 || index == methodIndex()) return;
    codes_.transferMethod = index == 1 ? TransferMethod::sipRefer : TransferMethod::featureCodes;
    emit changed();
}

QString FeatureCodesPageModel::methodExplanation() const {
    return codes_.transferMethod == TransferMethod::sipRefer
               ? QStringLiteral("The app transfers in the SIP protocol itself. Does not depend on the PBX's codes.")
               : QStringLiteral("The app dials your PBX's transfer codes. Works on FreePBX and compatible systems.");
}

// The pointer to member says which code to change, so one comparison and one signal serve every
// code row.
void FeatureCodesPageModel::setCode(QString FeatureCodes::*field, const QString& code) {
    if (codes_.*field == code) return;
    codes_.*field = code;
    emit changed();
}

void FeatureCodesPageModel::setBlindTransfer(const QString& code) { setCode(&FeatureCodes::blindTransfer, code); }
void FeatureCodesPageModel::setAttendedTransfer(const QString& code) { setCode(&FeatureCodes::attendedTransfer, code); }
void FeatureCodesPageModel::setCancelAttendedTransfer(const QString& code) {
    setCode(&FeatureCodes::cancelAttendedTransfer, code);
}

#include "moc_featurecodespagemodel.cpp"
