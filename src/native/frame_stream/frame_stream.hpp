#pragma once

#include "core/core.hpp"

#include <cstdint>

namespace velmora::frame_stream {

namespace nb = nanobind;

// Objects the module looks up once at import (kept alive for the process).
struct Refs {
    nb::handle deepcopy;          // copy.deepcopy
    nb::handle fraction;          // fractions.Fraction
    nb::handle iterable;          // collections.abc.Iterable
    nb::handle generator;         // collections.abc.Generator
    nb::handle input_container;   // av.container.InputContainer
    nb::handle invalid_data_error;  // av.error.InvalidDataError
    nb::handle rot90;             // numpy.rot90
    nb::handle video_stream;      // av.video.VideoStream
    nb::handle slice_threads;     // av.codec.context.ThreadType.SLICE
    nb::handle auto_threads;      // av.codec.context.ThreadType.AUTO
    nb::handle video_frame;       // VideoFrame of this module
};
extern Refs refs;

nb::object video_frame_class(const core::Module &mod);
nb::object video_object_class(const core::Module &mod);
nb::object video_provider_class(const core::Module &mod, nb::handle video_object_type);

// iter(container.decode(stream)). A PyAV InputContainer itself is decoded packet by
// packet instead, so that decoding stopped half way closes its demuxer, and a
// packet the decoder refuses as invalid data costs its own frames only, not the
// rest of the stream (as the ffmpeg tool decodes it).
nb::object decode_stream(nb::handle container, nb::handle stream);

// Has FFmpeg decode a PyAV video stream with frame threading, one thread per
// core, when its codec is not open yet and its threading is still PyAV's default
// (slice threads, count 0); a caller's own choice is kept. Frames are the same
// whatever the threading.
void use_frame_threads(nb::handle video_stream);

// The generator behind _VideoObjectProvider._decode_frames (arguments already gated).
nb::object decode_frames(const core::Args &a);

// A NumPy memory handler (its capsule) whose arrays take their memory from a
// pool of recycled buffers of one size.
nb::object frame_pool_handler();

// np.rot90(array, k=quarter_turns, axes=(0, 1)).copy() of an (H, W, 3) uint8
// frame with packed pixels (strides (row, 3, 1)), as a C-contiguous array that
// owns its memory, allocated through `pool_handler` (quarter_turns 0: a plain
// copy). Returns a null object when the array does not have that layout.
nb::object packed_frame_turn(nb::handle pool_handler, nb::handle array, int quarter_turns);

using core::checked;
using core::truthy;

// Conversions, rounded down, between the container's time base (microseconds)
// and a stream's (a Fraction of seconds per unit), in exact integer arithmetic.
nb::object pts_of_microseconds(nb::handle microseconds, nb::handle time_base);
nb::object microseconds_of_pts(nb::handle pts, nb::handle time_base);

}  // namespace velmora::frame_stream
