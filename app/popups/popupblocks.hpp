#pragma once
// The content of the pop-ups' data blocks, decided here and drawn by QML: the exchange's
// details ("PBX Info"), the CRM answers (sections, lead cards, the contact record, "Add to
// CRM") and the incoming-call view's detail rows and integration cards. Each builder turns
// its inputs into plain rows (maps of texts, colours and flags) the views only lay out.
//
// Colours travel as QColor; an invalid colour means the view's secondary text colour. Links
// are only ever http or https (popupdata::safeLink); any other address is kept as plain text
// under "linkText" and is never opened.
#include "popups/popupdata.hpp"
#include "settings/models/integration.hpp"
#include "settings/models/settingsrecords.hpp"

#include <QColor>
#include <QVariantList>
#include <QVariantMap>

namespace popupdata {
// The system tints by name ("red", "orange", "yellow", "green", "blue", "purple", "pink",
// "gray", "teal", "indigo"); an invalid colour for any other name.
QColor tint(const QString& name);
}  // namespace popupdata

struct PBXInfoView {
    // The detail lines under the "PBX Info" title, in order; each a map of "kind" ("did",
    // "ivr", "queue", "wait", "queueWait"), "symbol", "symbolColor", "text", "textColor"
    // (invalid: the default text colour). The wait lines count up from their receipt.
    static QVariantList lines(const std::optional<CallInfo>& info, const CallPopupSettings& settings,
                              const PopupDataSource& labels, const QDateTime& now);
    // The line written while the day's log is captured, each time the box is built.
    static QString diagnostic(const CallInfo& info);
};

struct CRMSourceView {
    static QString sfSymbol(const std::optional<QString>& name);
    static QColor displayColor(const std::optional<QString>& name);
    // One source's section: "source", "link", "linkText", "linkTip", "countLine", "leads"
    // (each "opportunity", "link", "linkText", "rows"), "contactRows", "contactOnly",
    // "agentRow" (a row map or nothing), "displayFields" ("symbol", "color", "label", "value").
    static QVariantMap section(const QString& source, const IntegrationData& data);
};

struct CRMDataView {
    // The sections of every source, by source name in code-point order.
    static QVariantList sections(const CRMData& data);
};

struct AddToCRMView {
    // The first enabled Odoo integration's "url" + the pipeline form for the number.
    static std::optional<QString> odooURL(const QList<IntegrationConfig>& integrations, const QString& phoneNumber);
};

struct DetailRow {
    static QVariantMap make(const QString& icon, const QString& title, const QString& value);
};

struct IntegrationCard {
    // "source", "symbol", "color", "link", "linkText", and the optional lines "name",
    // "company", "email" (present keys only), "customLines" (texts) and "notes".
    static QVariantMap make(const QString& source, const IntegrationData& data);
};
