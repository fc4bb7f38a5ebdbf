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

// ---------------------------------------------------------------------------
// Sample formats and channel layouts

struct SampleFormat {
    const char *packed;
    const char *planar;
    int type_num;        // NumPy type number of one sample
    size_t sample_size;  // bytes of one sample
    double norm_factor;  // full scale of the format
};
// The table row of a format name; ValueError "Unsupported sample format (...)." otherwise.
const SampleFormat &find_sample_format(nb::handle name);
// 1 for "mono", 2 for "stereo"; ValueError "Unsupported layout: ...." otherwise.
long layout_channels(nb::handle name);

nb::object sample_format_info_class(const core::Module &mod);

// ---------------------------------------------------------------------------
// Growing byte buffer for the fused reader: malloc'd so that large buffers grow
// and shrink in place (mremap) and can become the data of the final array.
class ByteBuffer {
public:
    ByteBuffer() = default;
    ByteBuffer(const ByteBuffer &) = delete;
    ByteBuffer &operator=(const ByteBuffer &) = delete;
    ~ByteBuffer();
    // Room for size() + n more bytes; returns where they start.
    unsigned char *extend(size_t n);
    void resize(size_t n);  // exact size (keeps the first min(old, n) bytes)
    unsigned char *data() { return data_; }
    size_t size() const { return size_; }
    // Hands the allocation over (free() it); the buffer is empty afterwards.
    unsigned char *release();

private:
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
class NativeSink final : public FrameSink {
public:
    void append(nb::handle frame) override;
    ByteBuffer bytes;
};

// The region rule: keeps frames with start <= start time (ms) <= end + 1, stops at
// the first one past it; appends their samples to sink and returns the list of
// (sample offset, PTS in units of 1/sample rate) pairs.
nb::object read_frames(nb::handle frames, nb::handle start, nb::handle end, FrameSink &sink);

// The float32 (channels, samples) array of interleaved bytes, converted in place.
nb::object format_native(ByteBuffer &bytes, nb::handle layout, nb::handle sample_format);

// ---------------------------------------------------------------------------
// Classes

nb::object audio_object_class(const core::Module &mod);
nb::object audio_provider_class(const core::Module &mod, nb::handle audio_object);

// The lazy decoding of one stream of a container, packet by packet.
nb::object decode_stream(nb::handle container, nb::handle stream);

// The provider's stage operations (arguments bound and gated).
nb::object ignore_invalid_frames(const core::Args &a);   // (frames)
nb::object group_frames(const core::Args &a);            // (cls, frames, group_size)
nb::object calculate_weighted_pts(const core::Args &a);  // (pts_queue)
nb::object resample_frames(const core::Args &a);         // (frames, layout, sample_format, sampling_rate)

}  // namespace velmora::sound_signal
