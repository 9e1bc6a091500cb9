#pragma once
// How one metered resource of the gateway plan reads: the texts of its four cells (name,
// limit, used, free), the cells' tones and its bar. The Messages tab's plan popover and the
// Messaging settings page show the same lines.
#include "messaging/records.hpp"

#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include <optional>

struct PlanUsageRow {
    QString name;
    QString limit;
    QString used;
    QString free;
    QString usedTone;  // "secondary", "primary", "orange", "red", "green"
    QString freeTone;
    bool freeBold = false;
    bool hasBar = false;
    double fraction = 0;  // of the bar's width, 0...1
    QString barTone;      // "accent", "orange" or "red"
    bool operator==(const PlanUsageRow&) const = default;
    QVariantMap toVariant() const;
};
PlanUsageRow planUsageRow(const MesvaniUsageItem& item);
// The rows of a plan's resources, as the views read them; none without a plan.
QVariantList planUsageRows(const std::optional<MesvaniSubscription>& subscription);

// The gateway's web site (the client's base address without its "/api"), and a page of it.
QString mesvaniSitePage(const QString& base, const QString& path);
