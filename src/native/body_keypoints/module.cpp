// velmora_types.body_keypoints: body pose over time.
#define VELMORA_NUMPY_IMPORT
#include "core/numpy.hpp"

#include "body_keypoints/body_keypoints.hpp"

// The order matters. The module bindings come before init_refs, which reads PoseInterface from the
// module. The PoseArray and BodyContour handles are stored in refs before PoseObject is built,
// because its pose_array property and its contour conversion call those types.
NB_MODULE(body_keypoints, m) {
    using namespace velmora;
    using body_keypoints::refs;
    core::Module mod(m);
    core::import_numpy();
    mod.bind_from("bisect", {"bisect_left", "bisect_right"});
    mod.bind_module("copy", "copy");
    mod.bind_from("collections.abc", {"Iterable"});
    mod.bind_from("typing", {"Dict", "List", "Optional", "Tuple", "Union"});
    mod.bind_module("np", "numpy");
    mod.bind_from_sibling("data_object", {"DataObject"});
    mod.bind_from_sibling("interfaces", {"BodyContourInterface", "PoseInterface"});
    body_keypoints::init_refs(mod);

    nanobind::object pose_array = body_keypoints::pose_array_class(mod);
    // keep holds the class for the life of the process, so the handle in refs stays valid.
    refs().pose_array_type = core::keep(pose_array);
    mod.add("PoseArray", pose_array);
    nanobind::object contour = body_keypoints::body_contour_class(mod);
    refs().body_contour_type = core::keep(contour);
    mod.add("BodyContour", contour);
    nanobind::object pose = body_keypoints::pose_object_class(mod);
    mod.add("PoseObject", pose);
    // The provider class is built around the PoseObject class passed in here.
    mod.add("_PoseObjectProvider", body_keypoints::pose_provider_class(mod, pose));
}
