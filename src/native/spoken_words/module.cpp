// velmora_types.spoken_words: a timed transcript with its language and named entities.
#include "spoken_words/spoken_words.hpp"

namespace velmora::spoken_words {

// The function-local static is a single Imports for the process, created on first use. Module
// initialisation fills it before any class method reads it.
Imports &imports() {
    static Imports shared;
    return shared;
}

}  // namespace velmora::spoken_words

NB_MODULE(spoken_words, m) {
    using namespace velmora;
    namespace nb = nanobind;
    // The names are bound into the module's namespace first, because the kept references below are
    // read back from it through mod.get.
    core::Module mod(m);
    mod.bind_module("textwrap", "textwrap");
    mod.bind_from("bisect", {"bisect_left", "bisect_right"});
    mod.bind_from("copy", {"deepcopy"});
    mod.bind_from("dataclasses", {"asdict", "dataclass"});
    mod.bind_from("typing", {"Any", "Dict", "List", "Optional", "Tuple"});
    mod.bind_module("np", "numpy");
    mod.bind_from_sibling("data_object", {"DataObject"});
    mod.bind_from_sibling("interfaces", {"NamedEntityInterface", "TranscriptInterface"});

    spoken_words::Imports &imports = spoken_words::imports();
    nb::object np = mod.get("np");
    imports.deepcopy = core::keep(mod.get("deepcopy"));
    // copy.copy is imported directly, without binding a name in the module.
    imports.shallow_copy = core::keep(nb::module_::import_("copy").attr("copy"));
    imports.asdict = core::keep(mod.get("asdict"));
    imports.shorten = core::keep(mod.get("textwrap").attr("shorten"));
    imports.bisect_left = core::keep(mod.get("bisect_left"));
    imports.bisect_right = core::keep(mod.get("bisect_right"));
    imports.np_array = core::keep(np.attr("array"));
    imports.transcript_interface = core::keep(mod.get("TranscriptInterface"));

    // NamedEntity must exist before its fields can be listed. dataclasses.fields gives them in
    // declaration order, and record_as_dict builds its dicts in that order.
    nb::object entity = spoken_words::named_entity_class(mod);
    mod.add("NamedEntity", entity);
    imports.named_entity = core::keep(entity);
    nb::list field_names;
    for (nb::handle field : nb::module_::import_("dataclasses").attr("fields")(entity))
        field_names.append(field.attr("name"));
    imports.entity_fields = core::keep(nb::tuple(field_names));

    // The provider class is built around the transcript class just created.
    nb::object transcript = spoken_words::transcript_object_class(mod);
    mod.add("TranscriptObject", transcript);
    mod.add("_TranscriptObjectProvider", spoken_words::transcript_provider_class(mod, transcript));
}
