#pragma once
// The "Feature Codes" page, as far as transfers go: how the pop-up transfers a call (the
// exchange's keypad codes or SIP REFER) and the three transfer codes. The page edits a copy of
// the stored record and writes it back whole, codes it does not show included, when the
// window asks its pages to save.
#include "settings-window/pagemodel.hpp"
#include "settings/models/settingsrecords.hpp"

class FeatureCodesPageModel : public PageModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool loaded READ loaded NOTIFY changed)
    // "Feature codes", "SIP (REFER)", in this order.
    Q_PROPERTY(QStringList methodNames READ methodNames CONSTANT)
    Q_PROPERTY(int methodIndex READ methodIndex WRITE setMethodIndex NOTIFY changed)
    // The line under the method, following the choice.
    Q_PROPERTY(QString methodExplanation READ methodExplanation NOTIFY changed)
    // The code rows show only while the keypad codes are the method.
    Q_PROPERTY(bool showsCodes READ showsCodes NOTIFY changed)
    Q_PROPERTY(QString blindTransfer READ blindTransfer WRITE setBlindTransfer NOTIFY changed)
    Q_PROPERTY(QString attendedTransfer READ attendedTransfer WRITE setAttendedTransfer NOTIFY changed)
    Q_PROPERTY(QString cancelAttendedTransfer READ cancelAttendedTransfer WRITE setCancelAttendedTransfer NOTIFY changed)

public:
    explicit FeatureCodesPageModel(QObject* parent = nullptr);

    // Showing the page: the stored record becomes the working copy.
    Q_INVOKABLE void load();
    // Every code and the method back to their defaults, in the copy only.
    Q_INVOKABLE void resetToDefaults();

    bool loaded() const { return loaded_; }
    QStringList methodNames() const;
    int methodIndex() const;
    void setMethodIndex(int index);
    QString methodExplanation() const;
    bool showsCodes() const { return codes_.transferMethod == TransferMethod::featureCodes; }
    QString blindTransfer() const { return codes_.blindTransfer; }
    void setBlindTransfer(const QString& code);
    QString attendedTransfer() const { return codes_.attendedTransfer; }
    void setAttendedTransfer(const QString& code);
    QString cancelAttendedTransfer() const { return codes_.cancelAttendedTransfer; }
    void setCancelAttendedTransfer(const QString& code);

    const FeatureCodes& codes() const { return codes_; }

signals:
    void changed();

protected:
    void saveRequested() override;

private:
    void setCode(QString FeatureCodes::*field, const QString& code);

    FeatureCodes codes_;
    bool loaded_ = false;
};
