// The INVITE screen: which sources and called users get through, and that it stays shut
// while the servers' addresses are unknown.
#include "calls/invitescreen.hpp"

#include "settings/log.hpp"
#include "settings/models/sipaccount.hpp"

#include <gtest/gtest.h>

#include <QStringList>

namespace {

std::string invite(const std::string& uri) {
    return "INVITE " + uri + " SIP/2.0\r\nVia: SIP/2.0/UDP 10.0.0.1\r\nContent-Length: 0\r\n\r\n";
}

SIPAccount account(const QString& user, const QString& domain, const QString& proxy = {}) {
    SIPAccount a;
    a.username = user;
    a.domain = domain;
    a.outboundProxy = proxy;
    return a;
}

class LogLines {
public:
    LogLines() {
        previous_ = tvplog::setSink([this](const QString& line) { lines << line; });
    }
    ~LogLines() { tvplog::setSink(previous_); }
    QStringList lines;

private:
    tvplog::Sink previous_;
};

TEST(InviteScreen, SourceHostsOfEveryForm) {
    const std::pair<const char*, const char*> cases[] = {
        {"127.0.0.1:25060", "127.0.0.1"}, {"[::1]:5060", "::1"},   {"[2001:db8::7]:5061", "2001:db8::7"},
        {"2001:db8::7", "2001:db8::7"},   {"pbx.example:5060", "pbx.example"},
        {"10.0.0.1", "10.0.0.1"},         {"", ""},                {"[::1", ""},
    };
    for (const auto& [source, host] : cases) EXPECT_EQ(inviteSourceHost(source), host) << source;
}

TEST(InviteScreen, CalledUserOfTheRequestLine) {
    const std::pair<std::string, const char*> cases[] = {
        {invite("sip:201@10.0.0.5"), "201"},
        {invite("sips:201@pbx;transport=tls"), "201"},
        {invite("SIP:201;phone-context=x@pbx"), "201"},
        {invite("tel:+4930123"), ""},
        {"\r\n\r\n" + invite("sip:300@pbx"), "300"},
        {"INVITE\r\n", ""},
        {"", ""},
    };
    for (const auto& [message, user] : cases) EXPECT_EQ(inviteRequestUser(message), user) << message;
}

struct ScreenCase {
    const char* name;
    QList<SIPAccount> accounts;
    std::set<std::string> resolved;  // what the servers' names resolved to
    const char* source;
    const char* uri;
    std::uint32_t verdict;
};

TEST(InviteScreen, Verdicts) {
    const QList<SIPAccount> byName{account("300", "pbx.example:5060")};
    const QList<SIPAccount> byLiteral{account("300", "127.0.0.1:25060")};
    const QList<SIPAccount> byProxy{account("300", "pbx.example", "10.9.9.9:5060")};
    const ScreenCase cases[] = {
        {"no accounts admit everything", {}, {}, "203.0.113.9:5060", "sip:anyone@x", 200},
        {"a resolved server, our user", byName, {"192.0.2.1", "pbx.example"}, "192.0.2.1:5060", "sip:300@me", 200},
        {"a resolved server's name as source", byName, {"192.0.2.1", "pbx.example"}, "pbx.example:5060", "sip:300@me", 200},
        {"a stranger, though the user is ours", byName, {"192.0.2.1", "pbx.example"}, "127.0.0.2:5060", "sip:300@me", 403},
        {"our server, another user", byName, {"192.0.2.1", "pbx.example"}, "192.0.2.1:5060", "sip:301@me", 404},
        {"tel URI without host", byName, {"192.0.2.1", "pbx.example"}, "192.0.2.1:5060", "tel:300", 404},
        // The server's name did not resolve: the screen stays shut, not open.
        {"name unresolved, any source", byName, {}, "203.0.113.9:5060", "sip:300@me", 403},
        {"name unresolved, loopback", byName, {}, "127.0.0.1:5060", "sip:300@me", 403},
        // A literal server passes before and without any look-up; other sources do not.
        {"literal server, unresolved", byLiteral, {}, "127.0.0.1:25060", "sip:300@me", 200},
        {"literal server, other source", byLiteral, {}, "127.0.0.2:5060", "sip:300@me", 403},
        {"literal proxy", byProxy, {}, "10.9.9.9:5060", "sip:300@me", 200},
        {"stream peer without a name", byLiteral, {}, "", "sip:300@me", 403},
        {"IPv6 loopback server", {account("300", "[::1]:5060")}, {}, "[::1]:5060", "sip:300@me", 200},
        {"IPv6 stranger", {account("300", "[::1]:5060")}, {}, "[::2]:5060", "sip:300@me", 403},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        InviteScreenPolicy policy;
        InviteAccessList list = inviteAccessListBeforeLookup(inviteAccessSources(c.accounts));
        list.serverIPs = c.resolved;
        policy.replace(list);
        EXPECT_EQ(policy.screen(c.source, invite(c.uri)), c.verdict);
    }
}

TEST(InviteScreen, WhileTheLookupRunsOnlyLiteralServersPass) {
    InviteScreenPolicy policy;
    policy.replace(inviteAccessListBeforeLookup(
        inviteAccessSources({account("300", "pbx.example"), account("301", "127.0.0.1:25060")})));
    EXPECT_EQ(policy.screen("127.0.0.1:25060", invite("sip:301@me")), 200u);
    EXPECT_EQ(policy.screen("192.0.2.1:5060", invite("sip:300@me")), 403u);
}

TEST(InviteScreen, AccessSourcesOfTheAccounts) {
    const auto sources = inviteAccessSources({account("300", "pbx.example:5070", "proxy.example:5060"),
                                              account(QString(), "10.0.0.1"), account("302", QString(), "ignored")});
    EXPECT_EQ(sources.extensions, (std::set<std::string>{"300", "302"}));
    EXPECT_EQ(sources.hosts, (std::vector<std::string>{"pbx.example", "proxy.example", "10.0.0.1"}));
}

TEST(InviteScreen, RefusalsLogPeerTextEscaped) {
    LogLines log;
    InviteScreenPolicy policy;
    policy.replace(inviteAccessListBeforeLookup(inviteAccessSources({account("300", "127.0.0.1")})));
    EXPECT_EQ(policy.screen("127.0.0.1:5060", "INVITE sip:x\r\nforged@me SIP/2.0\r\n\r\n"), 404u);
    EXPECT_EQ(policy.screen("127.0.0.1:5060", "INVITE sip:a\x1b[2Jb@me SIP/2.0\r\n\r\n"), 404u);
    ASSERT_EQ(log.lines.size(), 2);
    EXPECT_EQ(log.lines[0], QStringLiteral("[ACL] INVITE for '' from 127.0.0.1:5060 refused (404): not one of our extensions"));
    EXPECT_EQ(log.lines[1],
              QStringLiteral("[ACL] INVITE for 'a\\x1B[2Jb' from 127.0.0.1:5060 refused (404): not one of our extensions"));
}

}  // namespace
