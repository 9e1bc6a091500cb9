#pragma once
// The statistics record as both the media-plane read and an ended call's event fill it.
#include "kelvor.h"
#include "kelvor-rtp/stats/stream_statistics.hpp"

namespace kelvor::ffi {

kelvor_stream_stats_t stream_stats(const rtp::stats::StreamStatistics& statistics);

}  // namespace kelvor::ffi
