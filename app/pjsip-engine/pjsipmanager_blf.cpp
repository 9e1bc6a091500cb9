// PJSIPManager: busy lamps. Each watched extension is a subscription the engine holds under
// the first registered account; its reports light the lamp.
#include "pjsipmanager.hpp"

#include "calls/dialing.hpp"
#include "settings/log.hpp"
#include "settings/store/settingsmanager.hpp"

namespace {

BLFStatus lampOf(int state) {
    switch (state) {
    case PJ_BRIDGE_BLF_AVAILABLE: return BLFStatus::available;
    case PJ_BRIDGE_BLF_BUSY: return BLFStatus::busy;
    case PJ_BRIDGE_BLF_RINGING: return BLFStatus::ringing;
    case PJ_BRIDGE_BLF_OFFLINE: return BLFStatus::offline;
    default: return BLFStatus::unknown;
    }
}

}  // namespace

void PJSIPManager::subscribeBLF(const QList<BLFEntry>& entries) {
    if (!isInitialized()) {
        tvplog::line(QStringLiteral(" [BLF] Cannot subscribe - not initialized"));
        return;
    }
    if (pjsip_bridge_is_running() != 1) {
        tvplog::line(QStringLiteral(" [BLF] Cannot subscribe - PJSIP not running"));
        return;
    }
    tvplog::line(QStringLiteral("[BLF] Subscribing to %1 entries").arg(entries.size()));
    if (entries.isEmpty()) {
        tvplog::line(QStringLiteral(" [BLF] No entries to subscribe to"));
        return;
    }
    for (const auto& entry : entries) {
        const QString extension = entry.extension_;
        if (const auto held = blfSubscriptions.find(extension); held != blfSubscriptions.end()) {
            const QByteArray text = extension.toUtf8();
            pjsip_bridge_unsubscribe_blf(text.constData());
            blfSubscriptions.erase(held);
        }
        tvplog::line(QStringLiteral("[BLF] Processing entry: ") + escapedForLog(extension));
        // The engine writes the extension into the buddy's URI: nothing that would end or
        // bend the URI goes there.
        if (extension.contains(u'@') || !sipUserUri(extension, QStringLiteral("host"))) {
            tvplog::line(QStringLiteral(" [BLF] Not a usable extension: ") + escapedForLog(extension));
            continue;
        }
        std::optional<SIPAccount> chosen;
        if (settings)
            for (const auto& a : settings->accounts())
                if (engineAccount(a.id)) {
                    chosen = a;
                    break;
                }
        if (!chosen) {
            tvplog::line(QStringLiteral(" [BLF] No registered account found for subscription"));
            continue;
        }
        const int index = *engineAccount(chosen->id);
        tvplog::line(QStringLiteral("[BLF] Using account ") + chosen->username + QStringLiteral(" (pjAccountId=%1)").arg(index));
        const QByteArray text = extension.toUtf8();
        const int result = pjsip_bridge_subscribe_blf(index, text.constData());
        if (result < 0) {
            tvplog::line(QStringLiteral("BLF subscription failed for ") + escapedForLog(extension) +
                         QStringLiteral(" (result=%1)").arg(result));
            continue;
        }
        blfSubscriptions[extension] = chosen->id.toString(QUuid::WithoutBraces).toUpper();
        setBlfStatus(extension, BLFStatus::unknown);
        tvplog::line(QStringLiteral("BLF subscription for ") + escapedForLog(extension) +
                     QStringLiteral(" (buddy_id=%1)").arg(result));
    }
}

void PJSIPManager::refreshBLF() {
    if (blfPaused) {
        tvplog::line(QStringLiteral(" [BLF] Refresh skipped - paused for sleep/network"));
        return;
    }
    if (!isInitialized()) {
        tvplog::line(QStringLiteral(" [BLF] Refresh skipped - not initialized"));
        return;
    }
    tvplog::line(QStringLiteral("Refreshing BLF subscriptions..."));
    pjsip_bridge_refresh_blf();
}

void PJSIPManager::handleBLFState(const QString& buddyUri, int state) {
    tvplog::line(QStringLiteral("[BLF] Callback received: uri=") + escapedForLog(buddyUri) + QStringLiteral(" state=%1").arg(state));
    QString extension = buddyUri;
    if (const auto at = extension.indexOf(QStringLiteral("sip:")); at >= 0) {
        extension = extension.mid(at + 4);
        if (const auto host = extension.indexOf(u'@'); host >= 0) extension.truncate(host);
    }
    // Only lamps the user watches light: a late report of a buddy already dropped (after a
    // network loss emptied the lamps) does not bring it back.
    if (!blfSubscriptions.contains(extension)) return;
    const BLFStatus lamp = lampOf(state);
    setBlfStatus(extension, lamp);
    if (onBLFStateChanged) onBLFStateChanged(extension, lamp);
}
