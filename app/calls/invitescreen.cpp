/*
 * Judges an arriving INVITE by its source first and then by the user it asks for, answering 200,
 * 403 or 404. The accounts are reduced to extensions and hosts, and these to a list in which
 * address literals count at once; resolved server addresses are added by the caller before it
 * hands the list to the policy. The policy swaps the list whole under a mutex, and each screening
 * works on its own copy. Literal hosts and the source are brought to one spelling before they are
 * compared.
 */
#include "calls/invitescreen.hpp"

#include "calls/sipmanager.hpp"
#include "settings/log.hpp"
#include "settings/models/sipaccount.hpp"

#include <QHostAddress>
#include <QString>

#include <algorithm>
#include <cctype>

namespace {

// The first piece of a host text split at ':' ("pbx:5060" gives "pbx"); a bracketed IPv6
// literal loses its brackets and port.
std::string hostPart(const std::string& text) {
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        return close == std::string::npos ? text.substr(1) : text.substr(1, close - 1);
    }
    // Must come before the split at ':', which would cut "fe80::1" down to "fe80".
    if (std::count(text.begin(), text.end(), ':') > 1) return text;  // a bare IPv6 literal
    std::size_t start = 0;
    while (start < text.size()) {
        const auto colon = text.find(':', start);
        const std::string piece = text.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        if (!piece.empty()) return piece;
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    return {};
}

// setAddress only parses and asks no resolver, so a host name gives false here without blocking.
bool isAddressLiteral(const std::string& host) {
    QHostAddress address;
    return address.setAddress(QString::fromStdString(host));
}

// An address in the form the engine writes sources in, so "::FFFF:..." style spellings of
// one address compare equal.
std::string canonical(const std::string& host) {
    QHostAddress address;
    if (!address.setAddress(QString::fromStdString(host))) return host;
    bool mapped = false;
    const quint32 v4 = address.toIPv4Address(&mapped);
    if (mapped) return QHostAddress(v4).toString().toStdString();
    return address.toString().toStdString();
}

std::string firstLine(std::string_view message) {
    // Only the first 512 bytes are searched, which bounds the work per INVITE; a longer first line
    // is cut there. Line breaks before the first text are skipped.
    const std::string_view head = message.substr(0, std::min<std::size_t>(message.size(), 512));
    std::size_t start = 0;
    while (start < head.size()) {
        std::size_t end = head.find_first_of("\r\n", start);
        if (end == std::string_view::npos) end = head.size();
        if (end > start) return std::string(head.substr(start, end - start));
        start = end + 1;
    }
    return {};
}

QString forLog(std::string_view text) {
    return escapedForLog(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
}

}  // namespace

InviteAccessSources inviteAccessSources(const QList<SIPAccount>& accounts) {
    InviteAccessSources sources;
    for (const auto& account : accounts) {
        // The user name counts even when the account has no domain and so adds no host below.
        if (!account.username.isEmpty()) sources.extensions.insert(account.username.toStdString());
        if (account.domain.isEmpty()) continue;
        if (std::string host = hostPart(account.domain.toStdString()); !host.empty()) sources.hosts.push_back(std::move(host));
        if (!account.outboundProxy.isEmpty())
            if (std::string host = hostPart(account.outboundProxy.toStdString()); !host.empty())
                sources.hosts.push_back(std::move(host));
    }
    return sources;
}

InviteAccessList inviteAccessListBeforeLookup(const InviteAccessSources& sources) {
    InviteAccessList list;
    list.extensions = sources.extensions;
    for (const auto& host : sources.hosts) {
        if (host.empty()) continue;
        // Set for names as well as literals: with only "pbx.example" configured and no address
        // known yet, every source is refused rather than admitted.
        list.screensSources = true;
        if (isAddressLiteral(host)) list.literalHosts.insert(canonical(host));
    }
    return list;
}

std::string inviteSourceHost(std::string_view source) {
    const std::string text(source);
    if (text.empty()) return {};
    if (text.front() == '[') {
        const auto close = text.find(']');
        // An unclosed bracket gives no host at all, which the screen refuses whenever it checks
        // sources.
        return close == std::string::npos ? std::string() : text.substr(1, close - 1);
    }
    const auto colons = std::count(text.begin(), text.end(), ':');
    if (colons > 1) return text;  // an IPv6 address without port
    return text.substr(0, text.find(':'));
}

std::string inviteRequestUser(std::string_view message) {
    const std::string line = firstLine(message);
    // The second blank-separated piece is the Request-URI.
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (start < line.size() && pieces.size() < 2) {
        while (start < line.size() && (line[start] == ' ' || line[start] == '\t')) ++start;
        std::size_t end = start;
        while (end < line.size() && line[end] != ' ' && line[end] != '\t') ++end;
        if (end > start) pieces.push_back(line.substr(start, end - start));
        start = end;
    }
    if (pieces.size() < 2) return {};
    std::string uri = pieces[1];
    if (const auto colon = uri.find(':'); colon != std::string::npos) {
        std::string scheme = uri.substr(0, colon);
        std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
        // Only "sip" and "sips" prefixes are removed, in whatever case they are written; another
        // scheme stays in front of the user and so becomes part of what is compared.
        if (scheme.starts_with("sip")) uri = uri.substr(colon + 1);
    }
    const auto at = uri.find('@');
    if (at == std::string::npos) return {};
    std::string user = uri.substr(0, at);
    if (const auto semicolon = user.find(';'); semicolon != std::string::npos) user.resize(semicolon);
    return user;
}

void InviteScreenPolicy::replace(InviteAccessList list) {
    // Spelled anew before the lock is taken, so that screening threads wait only for the move of
    // the finished list.
    std::set<std::string> literals;
    for (const auto& host : list.literalHosts) literals.insert(canonical(host));
    list.literalHosts = std::move(literals);
    std::lock_guard guard(lock_);
    list_ = std::move(list);
}

InviteAccessList InviteScreenPolicy::current() const {
    std::lock_guard guard(lock_);
    return list_;
}

std::uint32_t InviteScreenPolicy::screen(std::string_view source, std::string_view message) const {
    // A copy, so both checks see the same list even if replace runs meanwhile, and the lock is not
    // held while logging.
    const InviteAccessList list = current();
    const std::string host = inviteSourceHost(source);
    if (list.screensSources || !list.serverIPs.empty()) {
        const std::string address = canonical(host);
        // Server addresses are kept as the resolver wrote them, so both spellings of the source
        // are tried; replace has already respelled the literals, so one is enough there. An empty
        // host is never known.
        const bool known = !host.empty() && (list.serverIPs.contains(host) || list.serverIPs.contains(address) ||
                                             list.literalHosts.contains(address));
        if (!known) {
            tvplog::line(QStringLiteral("[ACL] INVITE from ") + (source.empty() ? QStringLiteral("an unnamed stream peer") : forLog(source)) +
                         QStringLiteral(" refused (403): not a PBX address"));
            return 403;
        }
    }
    if (list.extensions.empty()) return 200;
    // A request line without a readable user gives "", which is refused with 404 unless the list
    // itself holds an empty extension.
    const std::string user = inviteRequestUser(message);
    if (list.extensions.contains(user)) return 200;
    tvplog::line(QStringLiteral("[ACL] INVITE for '") + forLog(user) + QStringLiteral("' from ") + forLog(source) +
                 QStringLiteral(" refused (404): not one of our extensions"));
    return 404;
}
