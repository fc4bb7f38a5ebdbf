// Arrays from nested lists, as np.array(obj) makes them.
#pragma once

#include "core/core.hpp"

namespace velmora::core {

// np.array(obj). A rectangular nesting of exact lists whose leaves are exact
// float, int or bool objects is read natively, with NumPy's own result type
// (bool when every leaf is a bool, int64 for ints and bools, float64 as soon as
// one float is present); everything else (other types, ragged nesting, ints
// beyond int64) is handed to np.array itself.
nb::object array_from_nested(nb::handle obj);

}  // namespace velmora::core
