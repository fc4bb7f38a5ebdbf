/*
 * Declares the scalar_measure module's two class factories: MetricObject, and its provider, which
 * is given the built MetricObject class as the type it constructs.
 */
#pragma once

#include "core/core.hpp"

namespace velmora::scalar_measure {

namespace nb = nanobind;

nb::object metric_object_class(const core::Module &mod);
nb::object metric_provider_class(const core::Module &mod, nb::handle metric_type);

}  // namespace velmora::scalar_measure
