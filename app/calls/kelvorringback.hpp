#pragma once
// The local ringback of KelvorManager. This part owns the one ringback that may play (the
// call it rings for and its player): a far end that rings without early media is heard
// ringing here until it sends media, answers or the call ends. The calls and the chosen
// output device it reaches only through its Face.
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include "calls/sipmanager.hpp"

class KelvorRingback {
public:
    struct Face {
        // Whether the calls half holds an engine record of the call.
        std::function<bool(const QString& callId)> knowsCall;
        // The output device the user chose; none plays on the system's default.
        std::function<std::optional<AudioDevice>()> chosenOutput;
    };

    explicit KelvorRingback(Face face) : face(std::move(face)) {}

    // Starts the ringback of an outgoing call whose far end rings without early media; one
    // at a time.
    void start(const QString& callId);
    // Stops the ringback, only when it plays for `callId` when one is given.
    void stop(const std::optional<QString>& callId = std::nullopt);

private:
    struct Player;
    Face face;
    std::optional<QString> callId;
    std::shared_ptr<Player> player;  // shared: the type is whole only where it plays
};
