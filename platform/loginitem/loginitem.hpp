#pragma once
// Starting the application at login: an XDG autostart entry
// ($XDG_CONFIG_HOME/autostart/<id>.desktop) that runs the application's executable.
#include <filesystem>
#include <string>

namespace platform::loginitem {

struct Outcome {
    bool ok = false;
    std::string error;  // the reason when ok is false
};

class LoginItem {
public:
    // appId names the entry file (appId + ".desktop"); executable is what it starts.
    LoginItem(std::string appId, std::string displayName, std::string executable,
              std::filesystem::path autostartFolder = defaultAutostartFolder());

    static std::filesystem::path defaultAutostartFolder();

    Outcome registerItem() const;
    // Removing an entry that is not there succeeds.
    Outcome unregisterItem() const;
    bool isRegistered() const;

    std::filesystem::path entryPath() const;
    // The entry's text, or the reason it cannot be written.
    Outcome entryText(std::string* text) const;

private:
    std::string appId_;
    std::string displayName_;
    std::string executable_;
    std::filesystem::path folder_;
};

}  // namespace platform::loginitem
