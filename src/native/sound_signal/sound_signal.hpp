// velmora_types.sound_signal: the decoded audio signal of a media container.
#pragma once

#include "core/core.hpp"

#include <cstddef>
#include <cstdint>

namespace velmora::sound_signal {

namespace nb = nanobind;

// Python objects the module uses, looked up once at import and kept for good.
struct Refs {
    nb::handle module;              // this module (its SampleFormatInfo name is looked up per call)
    nb::handle fraction;            // fractions.Fraction
    nb::handle deepcopy;            // copy.deepcopy
    nb::handle bytes_io;            // io.BytesIO
    nb::handle np_array;            // numpy.array
    nb::handle np_issubdtype;       // numpy.issubdtype
    nb::handle np_integer;          // numpy.integer
    nb::handle np_float32;          // numpy.float32
    nb::handle np_frombuffer;       // numpy.frombuffer
    nb::handle audio_fifo;          // av.audio.fifo.AudioFifo
    nb::handle audio_frame;         // av.audio.frame.AudioFrame
    nb::handle audio_resampler;     // av.audio.resampler.AudioResampler
    nb::handle audio_layout;        // av.audio.layout.AudioLayout
    nb::handle invalid_data_error;  // av.error.InvalidDataError
};
extern Refs refs;

using core::checked;
using core::truthy;

inline long long as_long_long(nb::handle value) {
    long long v = PyLong_AsLongLong(value.ptr());
    if (v == -1 && PyErr_Occurred())
        core::raise_current();
    return v;
}

// ---------------------------------------------------------------------------
// Sample formats and channel layouts

struct SampleFormat {
    const char *packed;
    const char *planar;
    int type_num;        // NumPy type number of one sample
    size_t sample_size;  // bytes of one sample
    double norm_factor;  // full scale of the format
};
// The table row of a format name, or null.
const SampleFormat *lookup_sample_format(nb::handle name);
// The table row of a format name; ValueError "Unsupported sample format (...)." otherwise.
const SampleFormat &find_sample_format(nb::handle name);
// 1 for "mono", 2 for "stereo"; ValueError "Unsupported layout: ...." otherwise.
long layout_channels(nb::handle name);

nb::object sample_format_info_class(const core::Module &mod);

// ---------------------------------------------------------------------------
// A growing byte buffer on pages of its own: growing moves page tables
// (mremap), never bytes, and the pages can become the data of the final array.
class ByteBuffer {
public:
    ByteBuffer() = default;
    ByteBuffer(const ByteBuffer &) = delete;
    ByteBuffer &operator=(const ByteBuffer &) = delete;
    ~ByteBuffer();
    // Room for size() + n more bytes; returns where they start.
    unsigned char *extend(size_t n);
    void clear() { size_ = 0; }
    void resize(size_t n);  // exactly n bytes (keeps the first min(old, n))
    unsigned char *data() { return data_; }
    size_t size() const { return size_; }

    // The pages, handed over: the buffer is empty afterwards; unmap() frees them.
    struct Pages {
        unsigned char *data;
        size_t length;
    };
    Pages release();
    static void unmap(Pages pages);

private:
    void reserve(size_t capacity);

    unsigned char *data_ = nullptr;
    size_t size_ = 0, capacity_ = 0;
};

// ---------------------------------------------------------------------------
// Reading frames

// Where the reader puts each selected frame's interleaved samples.
class FrameSink {
public:
    virtual ~FrameSink() = default;
    virtual void append(nb::handle frame) = 0;
};

// A sink writing to an io.BytesIO, as the staged reader's result.
class BytesIOSink final : public FrameSink {
public:
    BytesIOSink();
    void append(nb::handle frame) override;
    nb::object buffer;

private:
    nb::object write_;
    ByteBuffer scratch_;
};

// A sink collecting the bytes natively, for the fused reader and formatter.
// When the bytes are to be read as float32 samples, each frame's samples are
// divided by the format's norm as they arrive (the formatter's division,
// applied while they are in cache; it gives the same value done twice).
class NativeSink final : public FrameSink {
public:
    explicit NativeSink(nb::handle sample_format);
    void append(nb::handle frame) override;
    // True when every sample has had the float32 division already.
    bool normalized() const { return float32_norm_ != 0 && normalized_; }
    ByteBuffer bytes;

private:
    float float32_norm_ = 0;  // 0: the samples are not float32
    bool normalized_ = true;
};

// The region rule: keeps frames with start <= start time (ms) <= end + 1, stops at
// the first one past it; appends their samples to sink and returns the list of
// (sample offset, PTS in units of 1/sample rate) pairs.
nb::object read_frames(nb::handle frames, nb::handle start, nb::handle end, FrameSink &sink);

// The float32 (channels, samples) array of the sink's interleaved bytes,
// converted in place; a null object when the bytes are not whole sample
// instants (the staged formatter then reports them as NumPy does).
nb::object format_native(NativeSink &sink, nb::handle layout, nb::handle sample_format);

// ---------------------------------------------------------------------------
// Classes

nb::object audio_object_class(const core::Module &mod);
// AudioObject(audio_array=samples, ...) for a new array that only the caller
// holds: the object takes the array itself as the copy np.array() would make,
// and the caller's reference is dropped. A null object when type is not the
// plain AudioObject or an argument would fail its gate: the caller then calls type.
nb::object adopt_into_audio_object(nb::handle type, nb::object &samples, nb::handle timestamps, nb::handle time_base,
                                   nb::handle sampling_rate, nb::handle sample_format, nb::handle codec_name,
                                   nb::handle layout);
nb::object audio_provider_class(const core::Module &mod, nb::handle audio_object);

// The lazy decoding of one stream of a container, packet by packet.
nb::object decode_stream(nb::handle container, nb::handle stream);

// The provider's stage operations (arguments bound and gated).
nb::object ignore_invalid_frames(const core::Args &a);   // (frames)
nb::object group_frames(const core::Args &a);            // (cls, frames, group_size)
nb::object calculate_weighted_pts(const core::Args &a);  // (pts_queue)
nb::object resample_frames(const core::Args &a);         // (frames, layout, sample_format, sampling_rate)

}  // namespace velmora::sound_signal
