#pragma once
// The INVITE screen: which sources may send us INVITEs and which of our users they may be
// addressed to. The adapter writes the lists on the main thread; the engine's screening
// callback reads them on a stack's poll thread, for every INVITE, before anything rings.
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <QList>

struct SIPAccount;

// One complete state of the screen, replaced whole.
struct InviteAccessList {
    // The user parts an INVITE may be addressed to; empty admits any called user.
    std::set<std::string> extensions;
    // The resolved addresses of the accounts' servers, with the names that resolved.
    std::set<std::string> serverIPs;
    // The servers the accounts name as address literals: admitted before (or without) any
    // name resolution, so a failed look-up never opens the screen.
    std::set<std::string> literalHosts;
    // Some account names a server: the source check then always applies, and a source that
    // is none of the addresses above is refused even when none resolved.
    bool screensSources = false;
};

// The user names and server hosts of the configured accounts, as the rebuild of the access
// list reads them (the host part of each domain, then of its outbound proxy; an account
// without a domain adds no host).
struct InviteAccessSources {
    std::set<std::string> extensions;
    std::vector<std::string> hosts;
};

InviteAccessSources inviteAccessSources(const QList<SIPAccount>& accounts);

// The part of the list known without any look-up: the extensions, the literal hosts, and
// whether sources are screened. `serverIPs` is empty until the look-ups answer.
InviteAccessList inviteAccessListBeforeLookup(const InviteAccessSources& sources);

// The host of a "host:port" source: "[::1]:5060" gives "::1", "10.0.0.1:5060" gives
// "10.0.0.1", an IPv6 address without brackets or port is taken whole; "" for none.
std::string inviteSourceHost(std::string_view source);

// The user part of the Request-URI in an INVITE's first line: after "sip:" or "sips:",
// before the first '@', cut at the first ';'; "" without an '@' or a second piece.
std::string inviteRequestUser(std::string_view message);

class InviteScreenPolicy {
public:
    // Replaces both lists at once.
    void replace(InviteAccessList list);
    InviteAccessList current() const;

    // 200 admits the INVITE; 403 refuses a source that is none of our servers; 404 refuses
    // an INVITE for a user that is none of ours. Refusals are logged. Any thread.
    std::uint32_t screen(std::string_view source, std::string_view message) const;

private:
    mutable std::mutex lock_;
    InviteAccessList list_;
};
