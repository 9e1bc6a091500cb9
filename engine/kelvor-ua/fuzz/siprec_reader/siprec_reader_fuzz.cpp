// Reads arbitrary bytes as recording metadata. What the reader takes keeps its bounds,
// and whatever of it the writer accepts reads back to the same document.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kelvor-ua/siprec_meta.hpp"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kelvor::ua::siprec;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto m = RecordingMetadata::parse(bytes);
    if (!m) return 0;
    for (const auto& a : m->participant_stream_assocs) check(a.send.size() + a.recv.size() <= Walk::kStreamReferences);
    auto written = m->to_xml();
    if (!written) return 0;
    auto back = RecordingMetadata::parse(*written);
    check(back.has_value());
    auto again = back->to_xml();
    check(again.has_value() && *again == *written);
    return 0;
}
