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
    nb::handle input_container;   // av.container.InputContainer
    nb::handle rot90;             // numpy.rot90
    nb::handle video_frame;       // VideoFrame of this module
};
extern Refs refs;

nb::object video_frame_class(const core::Module &mod);
nb::object video_object_class(const core::Module &mod);
nb::object video_provider_class(const core::Module &mod, nb::handle video_object_type);

// The generator behind _VideoObjectProvider._decode_frames (arguments already gated).
nb::object decode_frames(const core::Args &a);

// np.rot90(array, k=k, axes=(0, 1)).copy() for an (H, W, 3) uint8 frame whose
// pixels are packed (strides (row, 3, 1)); the result is a new C-contiguous
// array. Returns a null object when the array does not have that layout.
nb::object rotate_packed_rgb(nb::handle array, int quarter_turns);

// Python-level helpers over the C API, raising on failure.
bool truthy(nb::handle obj);
nb::object checked(PyObject *result);

}  // namespace velmora::frame_stream
