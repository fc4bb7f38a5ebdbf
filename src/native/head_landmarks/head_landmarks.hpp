/*
 * Declares the head_landmarks module's two class factories: the FaceObject class, and its
 * provider, which is given the built FaceObject class as the type it constructs.
 */
#pragma once

#include "core/core.hpp"

namespace velmora::head_landmarks {

namespace nb = nanobind;

nb::object face_object_class(const core::Module &mod);
nb::object face_provider_class(const core::Module &mod, nb::handle face_type);

}  // namespace velmora::head_landmarks
