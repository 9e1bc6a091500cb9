#include "main-window/blfrefresh.hpp"

#include "calls/sipmanager.hpp"

#include <QTimer>

BLFRefreshTimer::BLFRefreshTimer(SIPManager* sip) : QObject(sip), sip_(sip), timer_(new QTimer(this)) {
    setObjectName(QStringLiteral("BLFRefreshTimer"));
    timer_->setInterval(kIntervalMs);
    connect(timer_, &QTimer::timeout, this, &BLFRefreshTimer::tick);
}

BLFRefreshTimer* BLFRefreshTimer::of(SIPManager* sip) {
    if (!sip) return nullptr;
    if (auto* existing = sip->findChild<BLFRefreshTimer*>(QString(), Qt::FindDirectChildrenOnly)) return existing;
    return new BLFRefreshTimer(sip);
}

void BLFRefreshTimer::start() {
    if (!timer_->isActive()) timer_->start();
}

bool BLFRefreshTimer::isActive() const { return timer_->isActive(); }
int BLFRefreshTimer::interval() const { return timer_->interval(); }

void BLFRefreshTimer::tick() {
    if (!sip_->isBLFPaused()) sip_->refreshBLF();
}

#include "moc_blfrefresh.cpp"
