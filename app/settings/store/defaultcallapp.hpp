#pragma once
// Makes the application the desktop's default handler of telephone links.
#include <QStringList>

#include <functional>

namespace platform::defaultapp {
class SchemeHandlers;
}
class SettingsManager;

class DefaultCallAppManager {
public:
    static const QStringList& callSchemes();  // "tel", "callto", "sip"
    static QString bundleIdentifier();         // "com.talvane.phone"

    // Claims every scheme another application holds. Returns at once; the outcome of each
    // claim is logged when it arrives, and finished (when given) runs after the last one.
    static void reclaimNow(std::function<void()> finished = {});
    // reclaimNow when the user's setting allows it; otherwise only logs.
    static void reclaimIfEnabled(const SettingsManager& settings, std::function<void()> finished = {});

    // The desktop's handler registry (xdg-mime); tests point it at a stand-in.
    static platform::defaultapp::SchemeHandlers& handlers();
};
