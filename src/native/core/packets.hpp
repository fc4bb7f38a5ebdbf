// Decoding one stream of a PyAV input container packet by packet.
#pragma once

#include "core/core.hpp"

namespace velmora::core {

// A generator of the frames of `stream`, as container.decode(stream) yields them:
// container.demux(stream), then each packet's decode(). A packet whose decode()
// raises `skipped_error` (when not null) is passed over and decoding goes on.
//
// The demuxer is closed as soon as the generator finishes or is dropped, while
// the container may still be open: PyAV's own decode() leaves a demuxer that is
// abandoned half way to be dropped unclosed, which leaks its read packet.
nb::object decode_packets(nb::handle container, nb::handle stream, nb::handle skipped_error = nb::handle());

}  // namespace velmora::core
