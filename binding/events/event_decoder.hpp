#pragma once
// Turns the engine's event record, valid only inside its callback, into a `KelvorEvent`
// that owns everything it carries. Decoding never fails and never throws: numbers without a
// case become absent fields beside their raw value, texts are repaired to UTF-8, and a kind
// this binding does not know becomes an event with no payload.
#include "binding/events/event.hpp"
#include "binding/c/c_interface.hpp"

struct KelvorEventDecoder {
    // `record` may be null (an empty event of kind 0). Only the first `record->size` bytes
    // of the record are read, cut to whole pointers and never more than this binding's
    // layout holds; the rest reads as zero.
    static KelvorEvent decode(const kelvor_event_t* record);
};
