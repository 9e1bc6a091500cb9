// A provisioning answer as the application applies it, in a private home with a fresh
// settings store each time: the service's answer to a link or code through the whole apply and
// its read-back from disk, the maker's PBX's answer applied and then refreshed (the branding
// block of either taken by the branding manager, a logo it names asked for and refused at the
// door), the administrator's policy block received and enforced, and a branding logo decoded.
//
// Input: byte 0 picks the reader (bits 0-1: 0 the service's answer, 1 the PBX's answer, 2 the
// policy block, 3 the logo); the rest is the answer's JSON text or the logo's bytes.
//
// What must hold: an answer that applies leaves a session that a manager opened again on the
// same store reads back as it was, and the agent relay address stored is a trusted one; the
// branding shown is the stored one, its name plain and within its length, and reads back in a
// manager opened again; the
// policy never turns the check of SIP certificates off or lets other programs place calls, and
// a launch after it (the saved settings read, the locked names forced again) has the settings
// it enforced; a decoded logo keeps within its memory bound.
#include "provisioning/branding.hpp"
#include "provisioning/fuzz/provisioningworld.hpp"

#include <QJsonDocument>

#include <cstddef>
#include <cstdint>

namespace {

using provfuzz::World;

// Above the logo download's time-out (nothing answers it: it is refused at once).
constexpr int kBrandingBoundMs = 10000;

const QString kExtension = QStringLiteral("201");

void serviceAnswer(World& w, const QByteArray& text) {
    const auto outcome = w.provisioning->applyConsumePayload(text, QStringLiteral("retry"), QStringLiteral("pending"), [] {});
    if (outcome.kind == ProvisioningManager::ConsumeOutcome::Kind::success) {
        CHECK(outcome.extension.has_value());
        CHECK(w.provisioning->persistedSessionExists(*outcome.extension,
                                                     w.provisioning->currentConfig()->sessions.back().sessionToken));
    }
    w.checkStored();
    w.checkBranding(kBrandingBoundMs);
}

void pbxAnswer(World& w, const QByteArray& text) {
    const QJsonDocument doc = QJsonDocument::fromJson(text);
    if (!doc.isObject()) return;
    TalvanePbxLink link;
    link.apiBase = QStringLiteral("https://127.0.0.1:9/api/phone/v1");
    link.spkiSha256 = QString(64, QLatin1Char('a'));
    link.pinLookup = QString(64, QLatin1Char('b'));
    w.provisioning->handleConfigureSuccess(doc.object(), kExtension, link, false);
    w.checkStored();
    // The same answer as the PBX's configuration refresh of that session.
    w.provisioning->handleConfigureSuccess(doc.object(), kExtension, link, true);
    w.checkStored();
    w.checkBranding(kBrandingBoundMs);
}

void policyBlock(World& w, const QByteArray& text) {
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(text, &error);
    if (error.error != QJsonParseError::NoError) return;
    const QJsonValue block = doc.isObject() ? QJsonValue(doc.object()) : QJsonValue(doc.array());
    w.policy->receive(block);
    w.policy->enforce(true);
    const SettingsManager& s = *w.settings;
    CHECK(s.networkSettings().tlsVerifyCertificate);
    CHECK(!s.uiSettings().allowCommandApi);
    // A launch after this one reads what the store saved and forces the locked names again:
    // it has the settings this enforcement left (a local SIP port of 5060 is one the file
    // reads as 0 and the policy puts back).
    SettingsManager reread(w.secure.get());
    reread.loadSettings();
    w.policy->reapply(reread);
    CHECK(reread.networkSettings().toJson() == s.networkSettings().toJson());
    CHECK(reread.audioSettings().toJson() == s.audioSettings().toJson());
    CHECK(reread.callPopupSettings().toJson() == s.callPopupSettings().toJson());
    CHECK(reread.uiSettings().toJson() == s.uiSettings().toJson());
}

void logo(const QByteArray& bytes) {
    const std::optional<QImage> image = BrandingManager::decodeLogo(bytes);
    if (image) CHECK(image->sizeInBytes() <= qsizetype(BrandingManager::maxLogoDecodedMiB) * 1024 * 1024);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzhome::quietStandardOutput();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    fuzzhome::Home& home = fuzzhome::Home::shared();
    const QByteArray rest(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1));
    const int reader = data[0] & 3;
    if (reader == 3) {
        logo(rest);
        return 0;
    }
    home.clear();
    {
        World w;
        if (reader == 0) serviceAnswer(w, rest);
        else if (reader == 1) pbxAnswer(w, rest);
        else policyBlock(w, rest);
        fuzzhome::settle();
    }
    fuzzhome::settle();
    return 0;
}
