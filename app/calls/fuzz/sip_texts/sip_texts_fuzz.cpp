// What the application reads of a SIP message the engine hands over: a NOTIFY's presence
// document (basic status, person activity, note) as a lamp, and a final answer's reason
// phrase as the account's status text. The phrase, when there is one, is one line of text.
//
// Input: byte 0, bit 0: the reason phrase (else the presence lamp); the rest is the message.
#include "calls/kelvormanager.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const KelvorBytes message(data + 1, data + size);
    if (data[0] & 1) {
        const std::optional<QString> phrase = KelvorManager::reasonPhrase(message);
        if (phrase && (phrase->isEmpty() || phrase->contains(QLatin1Char('\n')) || phrase->contains(QLatin1Char('\r'))))
            std::abort();
    } else {
        (void)KelvorManager::notifiedPresenceLamp(message);
    }
    return 0;
}
