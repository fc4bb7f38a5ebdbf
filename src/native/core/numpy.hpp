// The NumPy C API for native modules.
//
// The API table is per extension module: exactly one translation unit of each
// module that uses NumPy defines VELMORA_NUMPY_IMPORT before including this
// header and calls import_numpy() at module init; every other unit (the core
// library's included) sees NO_IMPORT_ARRAY. Hidden visibility keeps the table
// symbol private to each module.
#pragma once

#define PY_ARRAY_UNIQUE_SYMBOL velmora_numpy_api
#ifndef VELMORA_NUMPY_IMPORT
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>

#include "core/core.hpp"

namespace velmora::core {

#ifdef VELMORA_NUMPY_IMPORT
inline void import_numpy() {
    if (PyArray_ImportNumPyAPI() < 0)
        raise_current();
}
#endif

}  // namespace velmora::core
