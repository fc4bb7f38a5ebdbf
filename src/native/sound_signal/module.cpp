// velmora_types.sound_signal: decoding, grouping, resampling and formatting of an audio stream.
#define VELMORA_NUMPY_IMPORT
#include "core/numpy.hpp"
#include "sound_signal/sound_signal.hpp"

namespace velmora::sound_signal {
// Shared by the reader, the provider and the other sound_signal code; filled once while the module
// initialises.
Refs refs;
}

NB_MODULE(sound_signal, m) {
    using namespace velmora;
    using sound_signal::refs;
    // The NumPy C API must be imported before any PyArray call in this extension.
    core::import_numpy();
    core::Module mod(m);
    // These bindings make the names available as module attributes; the references below are then
    // read from them.
    mod.bind_module("itertools", "itertools");
    mod.bind_from("copy", {"deepcopy"});
    mod.bind_from("dataclasses", {"dataclass"});
    mod.bind_from("fractions", {"Fraction"});
    mod.bind_from("io", {"BytesIO"});
    mod.bind_from("typing", {"Generator", "List", "Optional", "Tuple", "Union"});
    mod.bind_module("np", "numpy");
    mod.bind_from("av.audio.fifo", {"AudioFifo"});
    mod.bind_from("av.audio.frame", {"AudioFrame"});
    mod.bind_from("av.audio.resampler", {"AudioResampler"});
    mod.bind_from("av.container", {"InputContainer"});
    mod.bind_from("av.error", {"InvalidDataError"});
    mod.bind_from_sibling("data_object", {"DataObject"});
    mod.bind_from_sibling("interfaces", {"AudioInterface"});

    nanobind::object np = mod.get("np");
    // Kept once here so hot paths, such as BytesIOSink construction and the reader's exact-type
    // check on AudioFrame, avoid looking names up on every call.
    refs.module = core::keep(nanobind::borrow(m));
    refs.fraction = core::keep(mod.get("Fraction"));
    refs.deepcopy = core::keep(mod.get("deepcopy"));
    refs.bytes_io = core::keep(mod.get("BytesIO"));
    refs.np_array = core::keep(np.attr("array"));
    refs.np_issubdtype = core::keep(np.attr("issubdtype"));
    refs.np_integer = core::keep(np.attr("integer"));
    refs.np_float32 = core::keep(np.attr("float32"));
    refs.np_frombuffer = core::keep(np.attr("frombuffer"));
    refs.audio_fifo = core::keep(mod.get("AudioFifo"));
    refs.audio_frame = core::keep(mod.get("AudioFrame"));
    refs.audio_resampler = core::keep(mod.get("AudioResampler"));
    // AudioLayout is imported directly instead of through a module binding; stream_layout_name
    // calls it.
    refs.audio_layout = core::keep(nanobind::module_::import_("av.audio.layout").attr("AudioLayout"));
    refs.invalid_data_error = core::keep(mod.get("InvalidDataError"));

    // SampleFormatInfo is added first, since get_format_info fetches it from refs.module by name.
    // AudioObject is built before the provider, which stores it as SOUND_SIGNAL_TYPE.
    mod.add("SampleFormatInfo", sound_signal::sample_format_info_class(mod));
    nanobind::object audio_object = sound_signal::audio_object_class(mod);
    mod.add("AudioObject", audio_object);
    mod.add("_AudioObjectProvider", sound_signal::audio_provider_class(mod, audio_object));
}
