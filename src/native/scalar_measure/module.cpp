// velmora_types.scalar_measure: one scalar measured over a whole recording.
#include "scalar_measure/scalar_measure.hpp"

// Names are bound before the classes are built because the builders fetch MetricInterface and
// DataObject from `mod`.
NB_MODULE(scalar_measure, m) {
    using namespace velmora;
    core::Module mod(m);
    mod.bind_from("typing", {"Dict", "Optional", "Tuple", "Union"});
    mod.bind_from_sibling("data_object", {"DataObject"});
    mod.bind_from_sibling("interfaces", {"MetricInterface"});
    // MetricObject must exist before the provider, which takes it as its SCALAR_MEASURE_TYPE.
    nanobind::object metric = scalar_measure::metric_object_class(mod);
    mod.add("MetricObject", metric);
    mod.add("_MetricObjectProvider", scalar_measure::metric_provider_class(mod, metric));
}
