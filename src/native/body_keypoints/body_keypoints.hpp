// velmora_types.body_keypoints: pose time series with sparse storage of the
// time steps without a pose.
#pragma once

#include "core/core.hpp"

#include <vector>

namespace velmora::body_keypoints {

namespace nb = nanobind;

// The Python objects the module calls, looked up once at module init and kept
// for the life of the process.
struct Refs {
    nb::handle np_array, np_asarray, np_full, np_all, np_nan_to_num, np_nan, np_integer, np_uint16, ndarray;
    nb::handle deepcopy, bisect_left, bisect_right, builtin_sum, iterable;
    nb::handle pose_interface;
    nb::handle pose_array_type, body_contour_type;  // set once the classes are built
};
Refs &refs();
void init_refs(const core::Module &mod);

nb::object pose_array_class(const core::Module &mod);
nb::object body_contour_class(const core::Module &mod);
nb::object pose_object_class(const core::Module &mod);
nb::object pose_provider_class(const core::Module &mod, nb::handle pose_type);

// Methods of PoseObject that work on its sparse storage (pose_ops.cpp).
nb::object pose_slice(const core::Args &a);
nb::object pose_equals(const core::Args &a);
nb::object pose_to_dict(const core::Args &a);
// The class method PoseObject.check_body_keypoints (pose_provider.cpp).
nb::object check_body_keypoints(const core::Args &a);

// ---------------------------------------------------------------------------
// Array helpers (arrays.cpp)

// np.array(obj): a copy, with NumPy's own element type.
nb::object array_copy(nb::handle obj);
// arr.copy() (C order).
nb::object copy_of_array(nb::handle arr);
// An array of the given shape full of NaN (float64) whose rows at the true
// entries of valid_times are, in order, the rows of sparse: what
// `dense = np.full(shape, np.nan); dense[valid_times] = sparse` gives.
nb::object dense_from_sparse(nb::handle sparse, nb::handle valid_times, const std::vector<Py_ssize_t> &shape);
// The number of true flags among the entries [start, stop) when valid_times
// is a one-dimensional boolean array, else -1.
Py_ssize_t count_true_flags(nb::handle valid_times, Py_ssize_t start, Py_ssize_t stop);

// ---------------------------------------------------------------------------
// Small Python helpers (arrays.cpp)

using core::truthy;
Py_ssize_t length(nb::handle obj);
nb::object item(nb::handle obj, Py_ssize_t index);
// copy.deepcopy(obj); a list of exact str or a dict of exact str to exact int
// is copied directly, which is what deepcopy makes of it.
nb::object deep_copy(nb::handle obj);
// type(obj).__name__ as a str object.
nb::object short_type_name(nb::handle obj);

}  // namespace velmora::body_keypoints
