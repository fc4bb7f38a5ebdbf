// velmora_types.head_landmarks: face landmarks over time, with optional
// blendshape scores and head rotation.
#define VELMORA_NUMPY_IMPORT
#include "core/numpy.hpp"
#include "head_landmarks/head_landmarks.hpp"

// Module init. The order matters: NumPy's C API is imported before any array call, and the names
// are bound before the classes that look them up through `mod` are built.
NB_MODULE(head_landmarks, m) {
    using namespace velmora;
    core::import_numpy();
    core::Module mod(m);
    mod.bind_from("bisect", {"bisect_left", "bisect_right"});
    mod.bind_from("copy", {"deepcopy"});
    mod.bind_from("typing", {"List", "Optional", "Tuple", "Union"});
    mod.bind_module("np", "numpy");
    mod.bind_from_sibling("data_object", {"DataObject"});
    mod.bind_from_sibling("interfaces", {"FaceInterface"});
    // FaceObject is built first because the provider takes it as its HEAD_LANDMARKS_TYPE.
    nanobind::object face = head_landmarks::face_object_class(mod);
    mod.add("FaceObject", face);
    mod.add("_FaceObjectProvider", head_landmarks::face_provider_class(mod, face));
}
