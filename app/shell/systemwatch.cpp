/*
 * Turns two system event sources into Qt signals. A logind signal on D-Bus becomes sleeping or
 * woke. On the netlink side a kernel message wakes the socket notifier, drain empties the socket
 * and arms a single-shot timer, and the timeout reads the interfaces afresh and emits pathChanged.
 * Both need start and a turning event loop.
 */
#include "shell/systemwatch.hpp"

#include <QDBusConnection>
#include <QSocketNotifier>
#include <QTimer>

#include <array>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

LogindSleepWatch::LogindSleepWatch(QObject* parent) : QObject(parent) {}

bool LogindSleepWatch::start() { return start(QDBusConnection::systemBus()); }

bool LogindSleepWatch::start(QDBusConnection bus) {
    if (!bus.isConnected()) return false;
    // The slot is looked up by its text signature, so renaming prepareForSleep or changing its
    // argument still compiles but breaks the connection at run time.
    return bus.connect(QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
                       QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("PrepareForSleep"), this,
                       SLOT(prepareForSleep(bool)));
}

// logind sends true just before the machine sleeps and false once it has resumed.
void LogindSleepWatch::prepareForSleep(bool goingToSleep) {
    if (goingToSleep) emit sleeping();
    else emit woke();
}

NetlinkPathWatch::NetlinkPathWatch(QObject* parent) : QObject(parent), settle_(new QTimer(this)) {
    settle_->setSingleShot(true);
    connect(settle_, &QTimer::timeout, this, [this] { emit pathChanged(currentPath()); });
}

NetlinkPathWatch::~NetlinkPathWatch() {
    if (fd_ >= 0) ::close(fd_);
}

bool NetlinkPathWatch::start() {
    fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd_ < 0) return false;
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd_);
        // Back to -1 so the destructor does not close a number that may by then belong to another
        // open file.
        fd_ = -1;
        return false;
    }
    notifier_ = new QSocketNotifier(fd_, QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &NetlinkPathWatch::drain);
    settle_->start(0);  // the first report, once the loop turns
    return true;
}

void NetlinkPathWatch::drain() {
    // What changed is read again from the system as a whole: the messages only wake us up,
    // and however many arrive, one look follows once they have settled.
    std::array<char, 8192> buffer;
    // Reads until nothing is left, as the notifier would fire again at once for unread data.
    while (::recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT) > 0) {
    }
    // A running timer is not restarted, so a steady stream cannot postpone the report: messages at
    // 0, 60 and 140 ms give one look at about 150 ms.
    if (!settle_->isActive()) settle_->start(kSettleMs);
}

NetworkPath NetlinkPathWatch::currentPath() {
    NetworkPath path;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return path;
    for (const ifaddrs* a = list; a; a = a->ifa_next) {
        if (!a->ifa_addr || !a->ifa_name) continue;
        const unsigned flags = a->ifa_flags;
        if ((flags & IFF_LOOPBACK) || !(flags & IFF_UP) || !(flags & IFF_RUNNING)) continue;
        const int family = a->ifa_addr->sa_family;
        if (family == AF_INET6) {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
            if (IN6_IS_ADDR_LINKLOCAL(&in6->sin6_addr) || IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr)) continue;
        } else if (family != AF_INET) {
            continue;
        }
        const QString name = QString::fromLocal8Bit(a->ifa_name);
        // getifaddrs gives one entry per address, so an interface with both IPv4 and IPv6 comes up
        // twice.
        if (!path.interfaces.contains(name)) path.interfaces << name;
    }
    ::freeifaddrs(list);
    path.status = path.interfaces.isEmpty() ? NetworkPath::Status::unsatisfied : NetworkPath::Status::satisfied;
    return path;
}

#include "moc_systemwatch.cpp"
