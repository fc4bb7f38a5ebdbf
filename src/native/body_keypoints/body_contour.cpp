// BodyContour: one contour of the body's segmentation mask at one time step.
#include "body_keypoints/body_keypoints.hpp"

namespace velmora::body_keypoints {

using core::Args;

namespace {

nb::object post_init(const Args &a) {
    nb::handle self = a[0];
    nb::object points = core::get_attr(self, "points");
    core::set_attr(self, "points", refs().np_asarray(points, nb::arg("dtype") = refs().np_uint16));
    return nb::none();
}

nb::object to_dict(const Args &a) {
    nb::handle self = a[0];
    nb::dict d;
    d[core::intern("points")] = core::get_attr(self, "points").attr("tolist")();
    d[core::intern("threshold")] = core::get_attr(self, "threshold");
    return d;
}

nb::object iterate(const Args &a) {
    nb::object items = core::get_attr(a[0], "to_dict")().attr("items")();
    PyObject *it = PyObject_GetIter(items.ptr());
    if (!it)
        core::raise_current();
    return nb::steal(it);
}

constexpr const char *kClassDoc =
    "A contour of the detected body's segmentation mask at one time step.\n"
    "\n"
    "`points` holds the pixel coordinates along the contour as an unsigned 16-bit\n"
    "integer array; `threshold` is the value that comes with the contour.\n";

}  // namespace

nb::object body_contour_class(const core::Module &mod) {
    core::ClassBuilder cls(mod, "BodyContour", {mod.get("BodyContourInterface")});
    cls.doc(kClassDoc)
        .method("__post_init__", {{{"self"}}, "None"}, post_init)
        .method("to_dict", {{{"self"}}, "dict"}, to_dict,
                "Method for converting a BodyContour into a JSON-friendly dictionary.")
        .method("__iter__", {{{"self"}}}, iterate, "Iter method implemented to support calling dict() on the object.");
    return cls.build_dataclass();
}

}  // namespace velmora::body_keypoints
