/*
 * Pins down how settings, call, provisioning and integration records are read from JSON, written
 * back and compared, and how dial rules and text from outside are processed. Most record tests
 * build a small object with obj or withId, pass it to the record's fromJson and check the fields,
 * the fallback values or the refusal of the whole record; many then go through toJson to check the
 * key names. checkKeyByKey does this systematically for the lenient settings records by damaging
 * one key at a time. Dial rules and text cleaning are driven by tables of input and expected
 * output, and the last test cuts a JSON document at each byte. The tests share only constant data
 * and helpers, so their order does not matter.
 */
#include "support.hpp"

#include "settings/models/blfentry.hpp"
#include "settings/models/callhistory.hpp"
#include "settings/models/callmodels.hpp"
#include "settings/models/dialrules.hpp"
#include "settings/models/integration.hpp"
#include "settings/models/networktext.hpp"
#include "settings/models/provisioning.hpp"
#include "settings/models/settingsrecords.hpp"
#include "settings/models/sipaccount.hpp"

#include <QJsonDocument>

namespace {

// A parse error is not reported: malformed text gives a null document and from it an empty object.
// A typo in a test's literal therefore looks like a record with all its keys missing, which a
// lenient reader may well accept.
QJsonObject obj(const char* text) { return QJsonDocument::fromJson(text).object(); }
// A bare member without braces, so that withId can put further members after it. The UUID is in
// upper case and without braces around it, the form in which SIPAccount writes its id.
const char* kId = "\"id\":\"6F1C2D3E-4A5B-4C6D-8E9F-0A1B2C3D4E5F\"";
// Takes the other members as a fragment without outer braces, for instance "port":5080. The comma
// is added only when there is such a fragment, because a trailing comma is invalid JSON and would
// turn the whole object, id included, into an empty one.
QJsonObject withId(const QString& rest) {
    return QJsonDocument::fromJson(("{" + QString(kId) + (rest.isEmpty() ? "" : "," + rest) + "}").toUtf8()).object();
}

// The stored text of an enum value is compared character by character, case and punctuation
// included, and the enumerator's own name is not accepted in its place. "On Hold" gives
// CallState::held, while "held" and "on hold" give nothing. Changing one of these texts makes
// values already stored under the old one unreadable.
TEST(RawValues, AreMatchedExactly) {
    EXPECT_EQ(fromRawValue<CallState>("On Hold"), CallState::held);
    EXPECT_EQ(fromRawValue<CallState>("Early Media"), CallState::earlyMedia);
    EXPECT_EQ(fromRawValue<CallState>("held"), std::nullopt);
    EXPECT_EQ(fromRawValue<CallState>("on hold"), std::nullopt);
    EXPECT_EQ(fromRawValue<RegistrationState>("Registering..."), RegistrationState::progress);
    // The stored text ends in three full stops; the single ellipsis character looks nearly the
    // same on screen but is another string and must not match.
    EXPECT_EQ(fromRawValue<RegistrationState>(QString::fromUtf8("Registering\u2026")), std::nullopt);
    EXPECT_EQ(fromRawValue<BLFStatus>("Busy"), std::nullopt);
    EXPECT_EQ(fromRawValue<TransferMethod>("SIP (REFER)"), TransferMethod::sipRefer);
    EXPECT_EQ(fromRawValue<TransferMethod>("sipRefer"), std::nullopt);
    EXPECT_EQ(fromRawValue<TransferMethod>("SIP REFER"), std::nullopt);
    // The order counts as well as the content, since vectors compare element by element.
    EXPECT_EQ(allCases<TransferMethod>(), (std::vector{TransferMethod::featureCodes, TransferMethod::sipRefer}));
    EXPECT_EQ(rawValue(DialRuleCondition::lengthGreaterThan), "Length >");
    EXPECT_EQ(rawValue(IntegrationType::zoho), "Zoho CRM");
    // An enum value hashes like its raw text under the same seed, so the hash does not depend on
    // the enumerator's position in the declaration.
    EXPECT_EQ(qHash(BLFStatus::busy, 7), qHash(QStringLiteral("busy"), 7));
}

// Two snapshots of one call stay equal while its state, hold flag and caller details change. Code
// that needs to notice such a change has to compare the fields, as == will not show it.
TEST(ActiveCallModel, EqualityIsByIdAlone) {
    ActiveCall a;
    a.id = "c1";
    a.state = CallState::ringing;
    ActiveCall b = a;
    b.state = CallState::connected;
    b.isHeld = true;
    b.callInfo = CallInfo();
    b.callInfo->callerNumber = "100";
    EXPECT_EQ(a, b);
    ActiveCall c = a;
    c.id = "c2";
    EXPECT_NE(a, c);
    // Recordings, unlike calls, compare by value: the same URL with a different flag is a
    // different recording.
    EXPECT_EQ(CallRecording({QUrl("file:///a.wav"), true}), CallRecording({QUrl("file:///a.wav"), true}));
    EXPECT_NE(CallRecording({QUrl("file:///a.wav"), true}), CallRecording({QUrl("file:///a.wav"), false}));
}

TEST(SIPAccountRecord, OnlyIdIsRequiredAndEachOtherKeyFallsBackAlone) {
    // With nothing but an id, each field shows its fallback. The port falls back to 5060 and the
    // account counts as enabled, while srtpMode stays unset instead of taking some default mode.
    const auto bare = SIPAccount::fromJson(withId(""));
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->name, "");
    EXPECT_EQ(bare->port, 5060);
    EXPECT_EQ(bare->transport, TransportType::udp);
    EXPECT_EQ(bare->outboundProxyPort, 0);
    EXPECT_TRUE(bare->enabled);
    EXPECT_FALSE(bare->isDefault);
    EXPECT_FALSE(bare->isProvisioned);
    EXPECT_FALSE(bare->srtpMode);

    // Three values are unusable, each in its own way: "tls" has the wrong case, "5080" is a string
    // where a number is needed and is not converted, and "Sometimes" is no known mode. Each takes
    // its fallback, and the good domain beside them is kept.
    const auto mixed = SIPAccount::fromJson(withId(R"("transport":"tls","port":"5080","srtpMode":"Sometimes","domain":"pbx")"));
    ASSERT_TRUE(mixed);
    EXPECT_EQ(mixed->transport, TransportType::udp);
    EXPECT_EQ(mixed->port, 5060);
    EXPECT_EQ(mixed->domain, "pbx");
    EXPECT_FALSE(mixed->srtpMode);
    // An unset mode is left out of the JSON, not written as null or as an empty text, so 13 keys
    // remain.
    EXPECT_FALSE(mixed->toJson().contains("srtpMode"));
    EXPECT_EQ(mixed->toJson().size(), 13);
    EXPECT_EQ(SIPAccount::fromJson(withId(R"("transport":"TLS")"))->transport, TransportType::tls);

    EXPECT_FALSE(SIPAccount::fromJson(obj(R"({"name":"x"})")));
    // The id is the one strict key: without it, or with braces around the UUID, there is no
    // record. Lower case is accepted but comes back in upper case, so an id read from a file must
    // not be compared with its source text case-sensitively.
    EXPECT_FALSE(SIPAccount::fromJson(obj(R"({"id":"{6F1C2D3E-4A5B-4C6D-8E9F-0A1B2C3D4E5F}"})")));
    const auto lower = SIPAccount::fromJson(obj(R"({"id":"6f1c2d3e-4a5b-4c6d-8e9f-0a1b2c3d4e5f"})"));
    ASSERT_TRUE(lower);
    EXPECT_EQ(lower->toJson()["id"].toString(), "6F1C2D3E-4A5B-4C6D-8E9F-0A1B2C3D4E5F");

    SIPAccount full = *bare;
    full.srtpMode = SRTPMode::mandatory;
    full.password = SecretText::fromUtf8("p w");
    EXPECT_EQ(SIPAccount::fromJson(full.toJson()), full);
    // Unset and disabled are two different states, and both equality and hash must keep them
    // apart. Folding one into the other would lose the difference between no choice made and
    // encryption explicitly turned off.
    SIPAccount none = full, disabled = full;
    none.srtpMode.reset();
    disabled.srtpMode = SRTPMode::disabled;
    EXPECT_NE(none, disabled);
    EXPECT_NE(qHash(none), qHash(disabled));
}

TEST(SIPAccountRecord, SanitizedCleansTextsAndSplitsDomainPorts) {
    // A port is split off the domain only when it is a number in the valid range: ":5080" moves to
    // the port field, while ":0", ":70000" and a bare ":" leave the domain whole and the port at
    // 5060. A bracketed IPv6 address is not split even with a valid port behind it. Blanks around
    // the text go first, and a plus sign is accepted, so "  pbx.example.test:+5070\t" gives port
    // 5070.
    struct Case { QString domain; QString wantDomain; int wantPort; } cases[] = {
        {"pbx.example.test:5080", "pbx.example.test", 5080},
        {"pbx.example.test:0", "pbx.example.test:0", 5060},
        {"pbx.example.test:70000", "pbx.example.test:70000", 5060},
        {"pbx.example.test:", "pbx.example.test:", 5060},
        {"[2001:db8::1]:5080", "[2001:db8::1]:5080", 5060},
        {"  pbx.example.test:+5070\t", "pbx.example.test", 5070},
    };
    for (const auto& c : cases) {
        SIPAccount a;
        a.domain = c.domain;
        const auto s = a.sanitized();
        EXPECT_EQ(s.domain, c.wantDomain) << c.domain.toStdString();
        EXPECT_EQ(s.port, c.wantPort) << c.domain.toStdString();
    }
    SIPAccount a;
    a.username = QString::fromUtf8(" al\u200Bice\n");
    // The password is treated differently from the other texts: tab, line breaks and the
    // zero-width mark are removed, but its leading blank stays because it may be part of the
    // secret. " se\tcret\r\n" plus the mark becomes " secret", whereas the username loses its
    // blank ends too.
    a.password = SecretText::fromString(QString::fromUtf8(" se\tcret\r\n\uFEFF"));
    // Trimming covers Unicode blanks as well, here a no-break space in front and an em space
    // behind.
    a.name = QString::fromUtf8("\u00A0Office\u2003");
    a.outboundProxyPort = 99;
    const auto s = a.sanitized();
    EXPECT_EQ(s.username, "alice");
    EXPECT_EQ(s.password.utf8(), " secret");
    EXPECT_EQ(s.name, "Office");
    EXPECT_EQ(s.outboundProxyPort, 99);
    EXPECT_EQ(a.username, QString::fromUtf8(" al\u200Bice\n"));  // the original is unchanged
}

// Provisioning uses its own vocabulary, in which "required" means mandatory. Case is ignored and
// blanks or tabs around the word are dropped, but a trailing line feed makes the value unknown.
// Numbers and booleans are not interpreted, and a missing value gives nothing.
TEST(SIPAccountRecord, SrtpModeFromProvisioningValues) {
    EXPECT_EQ(srtpModeFromConfigValue(QJsonValue("  ReQuired ")), SRTPMode::mandatory);
    EXPECT_EQ(srtpModeFromConfigValue(QJsonValue("\toptional")), SRTPMode::optional);
    EXPECT_EQ(srtpModeFromConfigValue(QJsonValue("required\n")), std::nullopt);
    EXPECT_EQ(srtpModeFromConfigValue(QJsonValue(2)), std::nullopt);
    EXPECT_EQ(srtpModeFromConfigValue(QJsonValue(true)), std::nullopt);
    EXPECT_EQ(srtpModeFromConfigValue(std::nullopt), std::nullopt);
}

TEST(BLFEntryRecord, ReadsStrictly) {
    // A null accountId counts as absent and an empty displayName as present. The record is
    // therefore complete, and writing it leaves the accountId key out.
    const auto e = BLFEntry::fromJson(withId(R"("extension_":"201","displayName":"","accountId":null)"));
    ASSERT_TRUE(e);
    EXPECT_FALSE(e->accountId);
    EXPECT_FALSE(e->toJson().contains("accountId"));
    // A missing displayName, the key "extension" without its underscore, or an accountId that is
    // no UUID each refuse the entry. The last matters most: an optional key may be absent, but
    // once it holds a value, that value must be readable.
    EXPECT_FALSE(BLFEntry::fromJson(withId(R"("extension_":"201")")));
    EXPECT_FALSE(BLFEntry::fromJson(withId(R"("extension":"201","displayName":"x")")));
    EXPECT_FALSE(BLFEntry::fromJson(withId(R"("extension_":"201","displayName":"x","accountId":"nope")")));
    const auto list = json::decodeList<BLFEntry>(QJsonDocument::fromJson(
        R"([{"id":"0E7C9F52-3C1B-4E3A-9B7A-2D6F1E0A9C11","extension_":"1","displayName":"a"},{"id":"1F8DA063-4D2C-4F4B-8C8B-3E7F2F1BAD22","extension_":"2"}])").array());
    EXPECT_FALSE(list);  // one bad key fails the whole list
}

TEST(SettingsRecords, LenientRecordsFallBackKeyByKey) {
    // "sipRefer" is the enumerator's name, not its stored text "SIP (REFER)", so the method falls
    // back to feature codes while the voicemail code beside it is kept.
    const auto f = FeatureCodes::fromJson(obj(R"({"voicemail":"*99","transferMethod":"sipRefer"})"));
    ASSERT_TRUE(f);
    EXPECT_EQ(f->voicemail, "*99");
    EXPECT_EQ(f->blindTransfer, "##");
    EXPECT_EQ(f->transferMethod, TransferMethod::featureCodes);
    // Sixteen codes and the transfer method make 17 keys; an unset provisionedSignature adds none.
    EXPECT_EQ(f->toJson().size(), 17);
    EXPECT_EQ(FeatureCodes::fromJson(obj(R"x({"transferMethod":"SIP (REFER)"})x"))->transferMethod, TransferMethod::sipRefer);

    // An empty event list is a real choice and stays empty, while null counts as no value and
    // brings the default events back. Treating the two alike would either resubscribe a user who
    // chose no events or leave a damaged file without events.
    const auto ami = AMISettings::fromJson(obj(R"({"port":"6000","subscribeToEvents":[]})"));
    EXPECT_EQ(ami->port, 5038);
    EXPECT_TRUE(ami->subscribeToEvents.isEmpty());
    EXPECT_EQ(AMISettings::fromJson(obj(R"({"subscribeToEvents":null})"))->subscribeToEvents, defaultAMIEvents());

    const auto popup = CallPopupSettings::fromJson(obj(R"({"position":"center"})"));
    EXPECT_EQ(popup->position, PopupPosition::topRight);
    EXPECT_EQ(popup->autoCloseDelay, 15);
    EXPECT_EQ(CallPopupSettings::fromJson(obj(R"({"position":"Center"})"))->position, PopupPosition::center);

    // The value 5060 is read as 0 here while 5061 is kept, so a stored 5060 does not survive
    // loading.
    EXPECT_EQ(NetworkSettings::fromJson(obj(R"({"localSipPort":5060})"))->localSipPort, 0);
    EXPECT_EQ(NetworkSettings::fromJson(obj(R"({"localSipPort":5061})"))->localSipPort, 5061);
    // The provisioning word "required" is not understood in stored settings; only
    // srtpModeFromConfigValue translates it. Here it is an unknown text and falls back to
    // optional.
    EXPECT_EQ(NetworkSettings::fromJson(obj(R"({"srtpMode":"required"})"))->srtpMode, SRTPMode::optional);

    const auto audio = AudioSettings::fromJson(obj(R"({"inputDevice":"Mic"})"));
    EXPECT_EQ(audio->inputDevice, "Mic");
    EXPECT_EQ(audio->outputDevice, "default");
    EXPECT_FLOAT_EQ(audio->inputVolume, 1.0f);  // a missing volume reads 1.0, not the new-store 0.5
    EXPECT_EQ(audio->preferredCodecs, defaultPreferredCodecs());
    EXPECT_FLOAT_EQ(AudioSettings{}.inputVolume, 0.5f);

    // A list of two weights is discarded as a whole, leaving no weights instead of a partial set.
    EXPECT_TRUE(ColumnWidthSettings::fromJson(obj(R"({"weights":[1,2]})"))->weights.isEmpty());
    // Leniency applies to the keys inside an object. A JSON value that is not an object gives no
    // record at all.
    EXPECT_FALSE(ColumnWidthSettings::fromJson(QJsonValue("x")));
    EXPECT_EQ(PortKnockingSettings::fromJson(obj(R"({"enabled":true,"host":"192.0.2.1","port":"7000","payload":"p"})"))->port, 0);
}

// Every key written is read back, and a key spoiled alone takes its fallback alone: a table
// entry with a wrong key, a lost member or a shared member shows up here.
template <class R>
void checkKeyByKey(const R& changed, const R& fallback) {
    // The caller must pass a record whose written values differ from those of the fallback. Where
    // both are the same, damaging that key changes nothing visible and its check proves nothing.
    const QJsonObject written = changed.toJson();
    const auto back = R::fromJson(written);
    ASSERT_TRUE(back);
    // The comparison is made on JSON, so it works for a record type without needing its own
    // equality operator.
    EXPECT_EQ(back->toJson(), written);
    const QJsonObject fallbackJson = fallback.toJson();
    for (const QString& key : written.keys()) {
        QJsonObject spoiled = written;
        // An object stands in as the damaged value because none of these keys holds one: it is
        // wrong for a text, a number, a flag and a list alike.
        spoiled.insert(key, QJsonObject{{"not", "a value"}});
        const auto read = R::fromJson(spoiled);
        ASSERT_TRUE(read) << key.toStdString();
        QJsonObject expected = written;
        // A key the fallback record also writes must show the fallback's value. A key it leaves
        // out, such as an unset optional, must vanish from the output; the other keys must stay
        // exactly as written.
        if (fallbackJson.contains(key)) expected.insert(key, fallbackJson.value(key));
        else expected.remove(key);
        EXPECT_EQ(read->toJson(), expected) << key.toStdString();
    }
}

TEST(SettingsRecords, EachKeyIsWrittenOnceAndFallsBackAlone) {
    FeatureCodes codes;
    codes.transferMethod = TransferMethod::sipRefer;
    // Appending a character moves each code away from its default, for instance "##" to "##9",
    // without repeating the defaults here. The loop runs over pointers because it has to change
    // the members themselves.
    for (QString* c : {&codes.blindTransfer, &codes.attendedTransfer, &codes.cancelAttendedTransfer, &codes.pickup,
                       &codes.pickupExtension, &codes.listen, &codes.whisper, &codes.barge, &codes.park,
                       &codes.parkRetrieval, &codes.voicemail, &codes.voicemailDirect, &codes.callForwardAll,
                       &codes.callForwardBusy, &codes.callForwardNoAnswer, &codes.callForwardDisable})
        c->append("9");
    codes.provisionedSignature = "sig";
    checkKeyByKey(codes, FeatureCodes{});

    // These records are filled by position, so a member inserted or moved in the struct shifts the
    // values after it. Between types that convert into each other this can still compile, so check
    // the list whenever the struct changes.
    AMISettings ami{true, "pbx", 1, 2, "u", SecretText::fromUtf8("p"), true, true, "fp", false, 9, {"Hangup"}};
    checkKeyByKey(ami, AMISettings{});

    CallPopupSettings popup{false, false, false, false, 3, PopupPosition::center, false, false, false, false, false, false};
    checkKeyByKey(popup, CallPopupSettings{});

    // None of the numbers is 5060, because a localSipPort of 5060 reads back as 0 and would break
    // the first round trip.
    NetworkSettings net{"stun.example:3478", true, 5070, 1, 2, 3, false, SRTPMode::mandatory, true, true, false,
                        "-----BEGIN CERTIFICATE-----", "AB:CD"};
    checkKeyByKey(net, NetworkSettings{});

    // The volumes are sums of powers of two, so they pass from float to JSON's double and back
    // without rounding, and the exact comparison of the JSON holds.
    AudioSettings audio{"in", "out", "ring", 0.25f, 0.75f, 0.125f, false, false, false, {"pcmu"}};
    AudioSettings audioFallback;
    // A default-constructed record has an input volume of 0.5, but a missing or damaged volume
    // reads as 1.0. The expected fallback therefore has to be raised by hand before it is
    // compared.
    audioFallback.inputVolume = audioFallback.outputVolume = audioFallback.ringVolume = 1.0f;
    checkKeyByKey(audio, audioFallback);

    checkKeyByKey(PortKnockingSettings{true, "192.0.2.1", 7000, "knock"}, PortKnockingSettings{});

    MesvaniSettings m{true, SecretText::fromUtf8("secret"), "dev", 2, "wa", 60, "WhatsApp", "dev2", 2, "wa2"};
    checkKeyByKey(m, MesvaniSettings{});
}

TEST(SettingsRecords, UISettingsIsStrictExceptForTheEngine) {
    // The flag detailedLogging decides the level only when logLevel is absent; with both present,
    // logLevel wins even if the flag says otherwise.
    EXPECT_EQ(UISettings::fromJson(obj(R"({"detailedLogging":true})"))->logLevel, LogLevel::detailed);
    EXPECT_EQ(UISettings::fromJson(obj(R"({"detailedLogging":true,"logLevel":"minimal"})"))->logLevel, LogLevel::minimal);
    // A wrong type or an unknown level refuses the whole record here. Only voiceEngine is
    // forgiving: the number 3 falls back to kelvor.
    EXPECT_FALSE(UISettings::fromJson(obj(R"({"showInDock":"no"})")));
    EXPECT_FALSE(UISettings::fromJson(obj(R"({"logLevel":"verbose"})")));
    EXPECT_EQ(UISettings::fromJson(obj(R"({"voiceEngine":3})"))->sipEngine, SIPEngine::kelvor);
    EXPECT_EQ(UISettings::fromJson(obj(R"({"voiceEngine":"pjsip"})"))->sipEngine, SIPEngine::pjsip);
    const auto json = UISettings{}.toJson();
    EXPECT_EQ(json.size(), 9);
    // The field is called sipEngine but its key is "voiceEngine"; renaming the key along with the
    // field would lose the stored choice.
    EXPECT_EQ(json["voiceEngine"].toString(), "kelvor");
}

TEST(IntegrationRecord, ReadsStrictlyAndComparesById) {
    const char* base = R"("type":"Zoho CRM","name":"Z","enabled":true,"settings":{"url":"https://crm.example.test"})";
    // managedByProvisioning may be missing and then reads as false, but the string "yes" in its
    // place refuses the record, as does a number among the settings, such as a port of 8069.
    const auto z = IntegrationConfig::fromJson(withId(base));
    ASSERT_TRUE(z);
    EXPECT_EQ(z->type, IntegrationType::zoho);
    EXPECT_FALSE(z->managedByProvisioning);
    EXPECT_TRUE(z->toJson().contains("credentialsOverridden"));
    EXPECT_FALSE(IntegrationConfig::fromJson(withId(R"("type":"zoho","name":"Z","enabled":true,"settings":{})")));
    EXPECT_FALSE(IntegrationConfig::fromJson(withId(R"("type":"Odoo","name":"Z","enabled":true,"settings":{"port":8069})")));
    EXPECT_FALSE(IntegrationConfig::fromJson(withId(QString(base) + R"(,"managedByProvisioning":"yes")")));
    // An empty name passed to the constructor is filled in, here with "Custom API", so the entry
    // has something to show in a list.
    EXPECT_EQ(IntegrationConfig(QUuid::createUuid(), IntegrationType::custom, "", true, {}, false, false).name, "Custom API");
    IntegrationConfig renamed = *z;
    renamed.name = "Other";
    // Equality looks at the id only, so a renamed integration still equals its earlier copy and a
    // change of name cannot be detected with ==.
    EXPECT_EQ(renamed, *z);
    // Zoho can still be read from stored data, as shown above, but is not among the types offered
    // for selection.
    EXPECT_EQ(selectableIntegrationCases(), (std::vector{IntegrationType::odoo, IntegrationType::hubspot, IntegrationType::custom}));
}

// Builds a rule for the table below. Fields not named here keep their defaults, and the rows rely
// on a new rule being enabled; an omitted replacement is empty, which makes replace act like
// remove.
DialRule rule(DialRuleCondition c, QString pattern, DialRuleAction a, QString replacement = {}) {
    DialRule r;
    r.name = "r";
    r.condition = c;
    r.pattern = std::move(pattern);
    r.action = a;
    r.replacement = std::move(replacement);
    return r;
}

// apply returns no value when the rule does not match and the resulting number when it does, even
// if that number is unchanged. A caller must test for a value and not compare input with output,
// or a match without effect would pass for a miss.
TEST(DialRuleApply, RewritesAsTheConditionAndActionSay) {
    using C = DialRuleCondition;
    using A = DialRuleAction;
    // Each row is rule, dialled number, expected result. Contained text is replaced from left to
    // right without overlap: "aaaaa" with "aa" to "b" gives "bba". In a regex replacement $1 and
    // $2 are groups, so "1234" swapped in pairs gives "2143", while a backslash makes the dollar
    // sign literal. A length pattern must be a number: "+4" counts as 4, but "4 " matches nothing.
    // An empty startsWith pattern matches nothing too, though each string begins with the empty
    // one.
    struct Case { DialRule r; QString in; std::optional<QString> out; } cases[] = {
        {rule(C::startsWith, "+40", A::replace, "0"), "+40211234567", "0211234567"},
        {rule(C::startsWith, "+40", A::remove), "+40211234567", "211234567"},
        {rule(C::startsWith, "+40", A::prefix, "9"), "+40211234567", "+40211234567"},
        {rule(C::startsWith, "+40", A::replace, "0"), "0040211", std::nullopt},
        {rule(C::endsWith, "#", A::remove), "123#", "123"},
        {rule(C::endsWith, "#", A::replace, "*"), "123#", "123*"},
        {rule(C::contains, "-", A::remove), "021-123-45", "02112345"},
        {rule(C::contains, "aa", A::replace, "b"), "aaaaa", "bba"},
        {rule(C::equals, "112", A::remove), "112", ""},
        {rule(C::equals, "112", A::replace, "999"), "112", "999"},
        {rule(C::regex, "^00", A::replace, "+"), "0040", "+40"},
        {rule(C::regex, "(\\d)(\\d)", A::replace, "$2$1"), "1234", "2143"},
        {rule(C::regex, "[ ()]", A::remove), "(021) 123", "021123"},
        {rule(C::regex, "x", A::replace, "\\$1"), "axb", "a$1b"},
        {rule(C::lengthEquals, "9", A::prefix, "0"), "212345678", "0212345678"},
        {rule(C::lengthEquals, "9", A::prefix, "0"), "2123456789", std::nullopt},
        {rule(C::lengthEquals, "9", A::replace, "0"), "212345678", "212345678"},
        {rule(C::lengthGreaterThan, "3", A::suffix, "#"), "1234", "1234#"},
        {rule(C::lengthLessThan, "+4", A::prefix, "*"), "123", "*123"},
        {rule(C::lengthLessThan, "4 ", A::prefix, "*"), "123", std::nullopt},
        {rule(C::startsWith, "", A::remove), "123", std::nullopt},
        // Every condition with every action: the length conditions only prefix or suffix, the
        // text conditions only remove or replace; the other actions keep the number, which
        // still counts as a match.
        {rule(C::startsWith, "+4", A::replace), "+40211", "0211"},
        {rule(C::startsWith, "+40", A::suffix, "#"), "+40211", "+40211"},
        {rule(C::startsWith, "+40", A::prefix, "9"), "0211", std::nullopt},
        {rule(C::startsWith, "1", A::remove), "", std::nullopt},
        {rule(C::endsWith, "#", A::prefix, "*"), "123#", "123#"},
        {rule(C::endsWith, "#", A::suffix, "*"), "123#", "123#"},
        {rule(C::endsWith, "#", A::remove), "#123", std::nullopt},
        {rule(C::contains, "-", A::prefix, "0"), "1-2", "1-2"},
        {rule(C::contains, "-", A::suffix, "0"), "1-2", "1-2"},
        {rule(C::contains, "A", A::remove), "a-a", std::nullopt},  // case-sensitive
        {rule(C::equals, "112", A::prefix, "0"), "112", "112"},
        {rule(C::equals, "112", A::suffix, "0"), "112", "112"},
        {rule(C::equals, "112", A::replace, "999"), "1120", std::nullopt},
        {rule(C::regex, "^00", A::replace, "+"), "0049301234", "+49301234"},
        {rule(C::regex, "0", A::remove), "10203", "123"},
        {rule(C::regex, "^00", A::prefix, "9"), "0049", "0049"},
        {rule(C::regex, "^00", A::suffix, "9"), "0049", "0049"},
        {rule(C::regex, "^00", A::replace, "+"), "49", std::nullopt},
        {rule(C::lengthEquals, "9", A::remove), "212345678", "212345678"},
        {rule(C::lengthEquals, "9", A::suffix, "#"), "212345678", "212345678#"},
        {rule(C::lengthEquals, "9", A::prefix, "0"), "21234567", std::nullopt},
        {rule(C::lengthEquals, "9 ", A::prefix, "0"), "212345678", std::nullopt},  // a blank is not a number
        {rule(C::lengthGreaterThan, "10", A::prefix, "0"), "12345678901", "012345678901"},
        {rule(C::lengthGreaterThan, "10", A::prefix, "0"), "1234567890", std::nullopt},
        {rule(C::lengthGreaterThan, "10", A::remove), "12345678901", "12345678901"},
        {rule(C::lengthGreaterThan, "10", A::replace, "0"), "12345678901", "12345678901"},
        {rule(C::lengthLessThan, "10", A::suffix, "#"), "123456789", "123456789#"},
        {rule(C::lengthLessThan, "10", A::suffix, "#"), "1234567890", std::nullopt},
        {rule(C::lengthLessThan, "10", A::remove), "123", "123"},
        {rule(C::lengthLessThan, "10", A::replace, "0"), "123", "123"},
        {rule(C::lengthLessThan, "5", A::prefix, "0"), "", "0"},  // an empty number still has a length
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.r.apply(c.in), c.out) << rawValue(c.r.condition).toStdString() << " " << c.r.pattern.toStdString()
                                          << " on " << c.in.toStdString();
    }
    DialRule disabled = rule(C::startsWith, "1", A::remove);
    // The number "123" does start with "1", so only the switch keeps this rule from matching.
    disabled.enabled = false;
    EXPECT_EQ(disabled.apply("123"), std::nullopt);

    // The capture has to exist before apply runs, or the warning would already be gone. A pattern
    // that does not compile counts as no match and logs one line with the rule's name, by which a
    // user can find the rule.
    testsupport::LogCapture log;
    DialRule bad = rule(C::regex, "(", A::remove);
    bad.name = "broken";
    EXPECT_EQ(bad.apply("123"), std::nullopt);
    // This has to stop the test on failure, because the next line takes the first element and the
    // list could be empty.
    ASSERT_EQ(log.lines().size(), 1);
    EXPECT_TRUE(log.lines().first().startsWith(" Invalid regex in dial rule 'broken': "));
}

TEST(DialRuleRecords, ReadStrictlyAndRoundTrip) {
    DialRule r = rule(DialRuleCondition::lengthGreaterThan, "5", DialRuleAction::suffix, "#");
    // Negative priorities are valid and must survive the round trip.
    r.priority = -3;
    EXPECT_EQ(DialRule::fromJson(r.toJson()), r);
    QJsonObject broken = r.toJson();
    // The stored text is "Length >" with a blank; without it the condition is unknown and the rule
    // is refused, not loaded with some other condition.
    broken["condition"] = "Length>";
    EXPECT_FALSE(DialRule::fromJson(broken));
    BlockedNumber b;
    b.pattern = "0900";
    b.matchType = BlockedNumberMatchType::prefix;
    EXPECT_EQ(BlockedNumber::fromJson(b.toJson()), b);
    QJsonObject noNote = b.toJson();
    // The note was never set, yet its key must be there: an empty note is written, and a missing
    // one refuses the entry.
    noNote.remove("note");
    EXPECT_FALSE(BlockedNumber::fromJson(noNote));
    EXPECT_TRUE(b.matches("0900123"));
    // An invalid regex blocks nothing, not even a number identical to the pattern's text, so a
    // broken pattern is not compared literally instead.
    b.matchType = BlockedNumberMatchType::regex;
    b.pattern = "([";
    EXPECT_FALSE(b.matches("(["));
}

TEST(CallHistoryRecord, OnlyIdIsRequired) {
    // A missing timestamp reads as the current time. Taking the lower bound a second early keeps
    // the comparison from failing on clock resolution.
    const QDateTime before = QDateTime::currentDateTimeUtc().addSecs(-1);
    // Receives the keys that were present but could not be used. "sideways" and the string "5" are
    // reported and replaced by fallbacks, while a null linkedId and the missing keys are not.
    QStringList unreadable;
    const auto e = CallHistoryEntry::fromJson(withId(R"("direction":"sideways","waitTime":"5","linkedId":null)"), nullptr,
                                              &unreadable);
    ASSERT_TRUE(e);
    EXPECT_EQ(unreadable, (QStringList{"direction", "waitTime"}));  // a null is no value, as a missing one
    EXPECT_EQ(e->direction, CallDirection::outgoing);
    EXPECT_TRUE(e->wasAnswered);
    EXPECT_TRUE(e->recordingPaths.isEmpty());
    EXPECT_GE(e->timestamp, before);
    EXPECT_FALSE(e->waitTime);
    EXPECT_FALSE(CallHistoryEntry::fromJson(obj(R"({"remoteAddress":"1"})")));
    CallHistoryEntry full = *e;
    // A quarter of a second is exact both in binary and in whole milliseconds, so the value
    // survives the conversion to a date and back.
    full.timestamp = json::fromReferenceSeconds(760000000.25);
    full.ivrSteps = QList<IvrStep>{{"ctx", std::nullopt, "1"}};
    full.answeredBy = "Bob";
    full.waitTime = 4;
    // The same list is passed again while it still holds the two names from the first read. It
    // must end up empty, so fromJson has to clear it and not just append.
    EXPECT_EQ(CallHistoryEntry::fromJson(full.toJson(), nullptr, &unreadable), full);
    EXPECT_TRUE(unreadable.isEmpty()) << "what is written reads back as damaged: " << unreadable.join(',').toStdString();
    EXPECT_DOUBLE_EQ(full.toJson()["timestamp"].toDouble(), 760000000.25);
}

// Every text of a call in history.json that is shown again comes in as plain text, and the
// names at their bound; a key file's names likewise.
TEST(CallHistoryRecord, TextsFromTheFileArePlainTextAsTheyComeIn) {
    // Combines a direction override, isolate marks, markup and a line feed. The direction marks
    // vanish, the line feed becomes a blank, and the tags stay as ordinary characters, because
    // cleaning does not interpret or strip markup.
    const QString rlo = QString::fromUtf8("Sales \u202EDESK\u2066\u2069 <b>x</b>\n2");
    const QString shown = "Sales DESK <b>x</b> 2";
    QJsonObject o = withId("");
    for (const char* key : {"displayName", "remoteAddress", "didNumber", "didDescription", "inboundRouteLabel", "ivrSelection",
                            "ivrName", "ivrContext", "queueName", "queueDescription", "failureReason", "answeredBy"})
        o[key] = rlo;
    const auto e = CallHistoryEntry::fromJson(o);
    ASSERT_TRUE(e);
    for (const auto& [what, got] : {std::pair{"displayName", std::optional(e->displayName)},
                                    std::pair{"remoteAddress", std::optional(e->remoteAddress)},
                                    std::pair{"didNumber", e->didNumber}, std::pair{"didDescription", e->didDescription},
                                    std::pair{"inboundRouteLabel", e->inboundRouteLabel},
                                    std::pair{"ivrSelection", e->ivrSelection}, std::pair{"ivrName", e->ivrName},
                                    std::pair{"ivrContext", e->ivrContext}, std::pair{"queueName", e->queueName},
                                    std::pair{"queueDescription", e->queueDescription},
                                    std::pair{"failureReason", e->failureReason}, std::pair{"answeredBy", e->answeredBy}})
        EXPECT_EQ(got.value_or("(none)"), shown) << what;

    const auto key = BLFEntry::fromJson(QJsonObject{{"id", QUuid::createUuid().toString(QUuid::WithoutBraces)},
                                                    {"extension_", QString::fromUtf8("2\u202E01")},
                                                    {"displayName", rlo + QString(100, u'W')}});
    ASSERT_TRUE(key);
    EXPECT_EQ(key->extension_, "201");
    // The text is cleaned first and cut afterwards, so removed characters do not use up room
    // within the bound.
    EXPECT_EQ(key->displayName, (shown + QString(100, u'W')).left(networktext::kMaxNameChars));
}

TEST(ProvisioningRecords, LenientSessionsAndTheOlderForm) {
    // Token and extension are enough for a session. Without an account id it owns no account, and
    // it counts as active unless the data says otherwise.
    const auto s = ProvisionedSession::fromJson(obj(R"({"sessionToken":"t","sipExtension":"101"})"));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->displayName, "");
    EXPECT_FALSE(s->provisionedAccountId);
    EXPECT_FALSE(s->ownsProvisionedAccount);
    EXPECT_TRUE(s->isActive);
    EXPECT_FALSE(s->serverId);
    EXPECT_FALSE(s->talvanePbx);
    const auto owned = ProvisionedSession::fromJson(obj(
        R"({"sessionToken":"t","sipExtension":"101","provisionedAccountId":"5B9D1C2E-7F3A-4B6C-8D9E-0F1A2B3C4D5E","serverId":9,"talvanePbx":{"apiBase":"https://pbx.example.test","deviceId":"d"}})"));
    // The data has no ownership key, so the ownership follows from the account id being present.
    EXPECT_TRUE(owned->ownsProvisionedAccount);
    EXPECT_FALSE(owned->talvanePbx);  // "pinLookup" missing: no link, the rest kept
    EXPECT_EQ(ProvisionedSession::fromJson(owned->toJson())->serverId, 9);

    const auto cfg = ProvisioningConfig::fromJson(obj(
        R"({"wsUrl":"wss://relay.example.test","serverId":3,"sessions":[{"sessionToken":"t"}],"lockedSettings":["a"]})"));
    ASSERT_TRUE(cfg);
    // The session lacks its extension and is dropped, while the configuration around it is kept
    // with its locked settings.
    EXPECT_TRUE(cfg->sessions.isEmpty());
    EXPECT_EQ(cfg->lockedSettings, QStringList{"a"});
    // In the older form the session's fields lie directly in the configuration and become a single
    // session. That session counts as owning its account even without an account id, unlike one
    // read from the sessions list format. Writing uses the list only, so the old keys disappear at
    // the first save.
    const auto old = ProvisioningConfig::fromJson(obj(
        R"({"wsUrl":"w","serverId":3,"sessionToken":"tok","sipExtension":"102","isActive":false})"));
    ASSERT_EQ(old->sessions.size(), 1);
    EXPECT_EQ(old->sessions[0].sipExtension, "102");
    EXPECT_FALSE(old->sessions[0].isActive);
    EXPECT_TRUE(old->sessions[0].ownsProvisionedAccount);
    const QJsonObject written = old->toJson();
    EXPECT_TRUE(written.contains("sessions"));
    EXPECT_FALSE(written.contains("sessionToken"));
    EXPECT_FALSE(ProvisioningConfig::fromJson(obj(R"({"wsUrl":"w"})")));
    // A missing suspended flag means not suspended, but one with the wrong type refuses the
    // configuration, as does a missing serverId.
    EXPECT_FALSE(ProvisioningConfig::fromJson(obj(R"({"wsUrl":"w","serverId":1,"suspended":"no"})")));
    EXPECT_FALSE(ProvisioningConfig::fromJson(obj(R"({"wsUrl":"w","serverId":1})"))->suspended);
}

// The one step every outside text passes before it is shown: one line for fields and names,
// with the words on either side of a line break kept apart and nothing that turns text around
// or hides it left; whole messages keep their lines and show direction controls as marks.
TEST(NetworkText, OutsideTextIsNeutralisedBeforeItIsShown) {
    // Each input has three expected results. plain and name differ at the ends: for "\n Ana \r\n"
    // plain drops the breaks but keeps the real blanks, and name trims those too. message turns
    // CRLF and the Unicode separators into line feeds, keeps tabs, and writes an override as
    // [U+202E], yet drops zero-width marks without a trace. Only message keeps the joiner inside
    // an emoji; the one-line forms split it into its two parts.
    const struct {
        const char* what;
        QString in;
        QString plain, name, message;
    } cases[] = {
        {"ordinary text", "Ana Pop", "Ana Pop", "Ana Pop", "Ana Pop"},
        {"a line feed between words", "Two\nLines\nHere", "Two Lines Here", "Two Lines Here", "Two\nLines\nHere"},
        {"an AMI value with a forged line", "0215550100\r\nAction: Hangup", "0215550100 Action: Hangup",
         "0215550100 Action: Hangup", "0215550100\nAction: Hangup"},
        {"a run of breaks and tabs is one blank", "a\r\n\r\n\tb", "a b", "a b", "a\n\n\tb"},
        {"line and paragraph separators", QString::fromUtf8("a\u2028b\u2029c\u0085d"), "a b c d", "a b c d",
         QString::fromUtf8("a\nb\nc")+ "d"},
        {"a right-to-left override", QString::fromUtf8("Eve\u202Egpj.exe"), "Evegpj.exe", "Evegpj.exe",
         "Eve[U+202E]gpj.exe"},
        {"isolates and zero-width marks", QString::fromUtf8("\u2066x\u2069\u200By\uFEFF"), "xy", "xy",
         "[U+2066]x[U+2069]y"},
        {"other control characters", QString::fromUtf8("a\u0007b\u001bc\u007f"), "abc", "abc", "abc"},
        {"markup stays characters", "<b>302</b> <a href=\"file:///etc/passwd\">x</a>",
         "<b>302</b> <a href=\"file:///etc/passwd\">x</a>", "<b>302</b> <a href=\"file:///etc/passwd\">x</a>",
         "<b>302</b> <a href=\"file:///etc/passwd\">x</a>"},
        {"a display name starting with <", "<b>Eve</b>", "<b>Eve</b>", "<b>Eve</b>", "<b>Eve</b>"},
        {"a name's blank ends, breaks included", "\n Ana \r\n", " Ana ", "Ana", "\n Ana \n"},
        {"joiners of scripts and emoji", QString::fromUtf8("\U0001F469\u200D\U0001F4BB"),
         QString::fromUtf8("\U0001F469\U0001F4BB"), QString::fromUtf8("\U0001F469\U0001F4BB"),
         QString::fromUtf8("\U0001F469\u200D\U0001F4BB")},
        {"a lone surrogate half", QString(QChar(0xD800)) + "x", "x", "x", "x"},
    };
    for (const auto& c : cases) {
        // Adds the row's description to each failure, as the three checks below look the same for
        // all rows.
        SCOPED_TRACE(c.what);
        EXPECT_EQ(networktext::plain(c.in), c.plain);
        EXPECT_EQ(networktext::name(c.in), c.name);
        EXPECT_EQ(networktext::message(c.in), c.message);
    }
    // Bounds: cut without splitting a pair, a name at its own bound.
    EXPECT_EQ(networktext::plain(QString::fromUtf8("ab\U0001F600"), 3), "ab");
    // Two characters would leave room for the blank but not for the "b"; a blank that stands for a
    // break is not left dangling at the end.
    EXPECT_EQ(networktext::plain("a\n\nb", 2), "a");
    // The break between two real blanks adds none of its own, so two blanks remain and not three,
    // and the breaks at both ends disappear.
    EXPECT_EQ(networktext::plain("\nTwo \n Lines\n"), "Two  Lines");
    EXPECT_EQ(networktext::name(QString(200, u'x')).size(), networktext::kMaxNameChars);
}

}  // namespace

// A file cut at any byte reads as what was whole before the cut: every member read is the
// original's, but for the one the cut went through (read in part), and no entry of a list is
// ever half an entry.
TEST(WholePart, AFileCutAtAnyByteKeepsOnlyWhatWasWholeBeforeTheCut) {
    // The text under "y" contains an escaped quote, a comma and a closing brace, so a reader that
    // looks for delimiters without tracking strings would take a cut inside it for a finished
    // member.
    const QByteArray whole = QByteArray(R"({"a":{"x":1,"y":"t\"w,o}"},"b":[{"id":1,"n":"p"},{"id":2,"n":"q"}],)") +
                             R"("c":[1,2,3],"d":"end"})";
    const QJsonObject original = QJsonDocument::fromJson(whole).object();
    ASSERT_FALSE(original.isEmpty());
    // Stops one byte short of the full length, so the document is incomplete in each round; the
    // complete one is checked after the loop.
    for (qsizetype cut = 0; cut < whole.size(); ++cut) {
        SCOPED_TRACE(whole.left(cut).toStdString());
        // Created anew for each cut, so that a name from an earlier round cannot excuse a
        // difference in this one.
        QStringList through;
        const QJsonDocument read = json::wholePartOf(whole.left(cut), cut, &through);
        // Early cuts leave nothing whole, and a null document is the accepted answer to that. It
        // must be skipped before the check for an object.
        if (read.isNull()) continue;
        ASSERT_TRUE(read.isObject());
        const QJsonObject o = read.object();
        for (auto it = o.begin(); it != o.end(); ++it) {
            ASSERT_TRUE(original.contains(it.key()));
            // Only the member the cut went through may be incomplete. With a cut inside the second
            // entry of "b", "b" may hold the first entry alone, but "a" must be complete.
            if (!through.isEmpty() && through.first() == it.key()) {
                // In part: whole members of a record, whole entries of a list, no half entry.
                if (it.value().isArray())
                    for (const QJsonValue& e : it.value().toArray())
                        EXPECT_TRUE(original.value(it.key()).toArray().contains(e));
                else {
                    const QJsonObject part = it.value().toObject();
                    const QJsonObject full = original.value(it.key()).toObject();
                    // A member the original lacks has an undefined value there, so an invented key
                    // fails this comparison as well as a changed value.
                    for (auto m = part.begin(); m != part.end(); ++m) EXPECT_EQ(m.value(), full.value(m.key()));
                }
            } else {
                EXPECT_EQ(it.value(), original.value(it.key())) << it.key().toStdString();
            }
        }
    }
    // Whole, with what follows the document left out.
    EXPECT_EQ(json::wholePartOf(whole + "garbage", whole.size() + 7).object(), original);
    // Nothing whole: nothing read.
    EXPECT_TRUE(json::wholePartOf(R"({"a":{"x")", 9).isNull());
    // Text that is no JSON at all also gives a null document, not an empty object, so a caller can
    // tell an unreadable file from an empty record.
    EXPECT_TRUE(json::wholePartOf("not json", 8).isNull());
}
