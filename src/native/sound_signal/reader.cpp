// The reader (region rule, interleaved sample bytes, timestamps) and the native formatter.
#include "core/numpy.hpp"
#include "sound_signal/sound_signal.hpp"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include <sys/mman.h>

namespace velmora::sound_signal {

using core::get_attr;
using int128 = __int128;

// ---------------------------------------------------------------------------
// ByteBuffer

namespace {

constexpr size_t kPage = 4096;
// 4 MiB.
constexpr size_t kHugePages = 4u << 20;  // from this size on, ask for huge pages

// Rounds up to a whole page, at least one: 0 and 1 give 4096, and 4097 gives 8192.
size_t whole_pages(size_t n) { return std::max(kPage, (n + kPage - 1) & ~(kPage - 1)); }

}  // namespace

// Unmaps the whole capacity; nothing is done when no pages were ever mapped or after release.
ByteBuffer::~ByteBuffer() { unmap({data_, capacity_}); }

// Sets the capacity to exactly whole_pages(capacity), which can shrink as well as grow; an
// unchanged page count does nothing.
void ByteBuffer::reserve(size_t capacity) {
    capacity = whole_pages(capacity);
    if (capacity == capacity_)
        return;
    // mremap may move the mapping, so any pointer taken from an earlier extend is invalid after
    // the capacity changes.
    void *pages = data_ ? mremap(data_, capacity_, capacity, MREMAP_MAYMOVE)
                        : mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // A failed mmap or mremap throws std::bad_alloc and leaves data_ and capacity_ unchanged.
    if (pages == MAP_FAILED)
        throw std::bad_alloc();
    data_ = static_cast<unsigned char *>(pages);
    capacity_ = capacity;
#ifdef MADV_HUGEPAGE
    // Samples are written once, page by page: huge pages spare most page faults.
    if (capacity_ >= kHugePages)
        madvise(data_, capacity_, MADV_HUGEPAGE);
#endif
}

// Returns a pointer to n new bytes at the end. Growth at least doubles: size 4096 in capacity
// 4096, extended by 10, reserves 8192.
unsigned char *ByteBuffer::extend(size_t n) {
    if (size_ + n > capacity_)
        reserve(std::max(size_ + n, 2 * capacity_));
    unsigned char *end = data_ + size_;
    size_ += n;
    return end;
}

// Sets the size and fits the capacity to it, which may shrink the mapping.
void ByteBuffer::resize(size_t n) {
    reserve(n);
    size_ = n;
}

// Hands the mapping to the caller, who must unmap it; the buffer is left empty and may be reused.
ByteBuffer::Pages ByteBuffer::release() {
    Pages pages{data_, capacity_};
    data_ = nullptr;
    size_ = capacity_ = 0;
    return pages;
}

void ByteBuffer::unmap(Pages pages) {
    if (pages.data)
        munmap(pages.data, pages.length);
}

namespace {

// ---------------------------------------------------------------------------
// A frame's samples, interleaved by channel

// The layout of a sample format that PyAV's AudioFrame.to_ndarray() supports.
struct FrameFormat {
    // Bytes per sample of one channel; planar means one plane per channel rather than one
    // interleaved plane.
    size_t sample_size = 0;
    bool planar = false;
};

// Exact name match against the formats the direct copy handles; any other name returns false, and
// the frame is then converted by PyAV.
bool frame_format(nb::handle name, FrameFormat &out) {
    static constexpr struct {
        const char *name;
        FrameFormat format;
    } kFormats[] = {
        {"fltp", {4, true}}, {"flt", {4, false}}, {"s16", {2, false}}, {"s16p", {2, true}}, {"s32", {4, false}},
        {"s32p", {4, true}}, {"dbl", {8, false}}, {"dblp", {8, true}}, {"u8", {1, false}}, {"u8p", {1, true}},
    };
    for (const auto &entry : kFormats) {
        if (PyUnicode_CompareWithASCIIString(name.ptr(), entry.name) == 0) {
            out = entry.format;
            return true;
        }
    }
    return false;
}

// Turns channel planes into sample-major order; for example, stereo s16 planes L0 L1 and R0 R1
// become L0 R0 L1 R1.
template <size_t Size>
void interleave(unsigned char *dst, const unsigned char *const *planes, size_t channels, size_t samples) {
    if (channels == 2) {  // the common case, in a loop the compiler vectorises
        const unsigned char *left = planes[0], *right = planes[1];
        for (size_t i = 0; i < samples; ++i) {
            std::memcpy(dst + 2 * i * Size, left + i * Size, Size);
            std::memcpy(dst + (2 * i + 1) * Size, right + i * Size, Size);
        }
        return;
    }
    for (size_t i = 0; i < samples; ++i)
        for (size_t c = 0; c < channels; ++c, dst += Size)
            std::memcpy(dst, planes[c] + i * Size, Size);
}

// The sizes in kFormats are 1, 2, 4 and 8, so the default case serves the 8-byte formats.
void interleave(size_t size, unsigned char *dst, const unsigned char *const *planes, size_t channels,
                size_t samples) {
    switch (size) {
        case 1: return interleave<1>(dst, planes, channels, samples);
        case 2: return interleave<2>(dst, planes, channels, samples);
        case 4: return interleave<4>(dst, planes, channels, samples);
        default: return interleave<8>(dst, planes, channels, samples);
    }
}

// x / norm for n float32 samples at data, in place.
void divide_float32(unsigned char *data, size_t n, float norm) {
    // memcpy in and out keeps the access free of any alignment assumption on the byte buffer.
    for (size_t i = 0; i < n; ++i) {
        float v;
        std::memcpy(&v, data + i * sizeof v, sizeof v);
        v /= norm;
        std::memcpy(data + i * sizeof v, &v, sizeof v);
    }
}

// Releases the buffer on every exit from copy_audio_frame, early returns and exceptions included.
struct BufferView {
    Py_buffer view{};
    bool held = false;
    ~BufferView() {
        if (held)
            PyBuffer_Release(&view);
    }
};

// A time-base term or sample rate: 32-bit in FFmpeg, which keeps the products
// of the region rule within 128 bits.
int128 as_factor(nb::handle value) {
    // Bounds: ticks at 63 bits times a 31-bit term times 1000 is under 2^105, and ticks times num
    // times rate is under 2^126, both inside int128.
    long long v = as_long_long(value);
    if (v > INT32_MAX || v < INT32_MIN)
        core::raise(PyExc_OverflowError, "time base or sample rate out of range (%lld)", v);
    return v;
}

// Writes the samples of a PyAV AudioFrame, interleaved, to reserve(n)'s bytes,
// reading its planes through the buffer protocol: the bytes that
// to_ndarray().tobytes(order='F') gives. False (nothing written) when the frame
// is not one that this copy covers; the caller then asks the frame itself.
template <typename Reserve>
bool copy_audio_frame(nb::handle frame, Reserve reserve) {
    // Only exact AudioFrame instances are copied directly; other frame objects use frame_bytes.
    if (Py_TYPE(frame.ptr()) != reinterpret_cast<PyTypeObject *>(refs.audio_frame.ptr()))
        return false;
    FrameFormat format;
    if (!frame_format(get_attr(get_attr(frame, "format"), "name"), format))
        return false;
    auto samples = static_cast<size_t>(as_long_long(get_attr(frame, "samples")));
    auto channels = static_cast<size_t>(as_long_long(get_attr(get_attr(frame, "layout"), "nb_channels")));
    nb::object planes = get_attr(frame, "planes");
    size_t plane_count = format.planar ? channels : 1;
    // The 64 limit matches the fixed arrays below.
    if (!PyTuple_Check(planes.ptr()) || static_cast<size_t>(PyTuple_GET_SIZE(planes.ptr())) != plane_count ||
        plane_count > 64)
        return false;
    // Example: s16p stereo with 1024 samples needs 2048 bytes per plane, 4096 in all; packed s16
    // stereo needs one 4096-byte plane.
    size_t plane_bytes = samples * format.sample_size * (format.planar ? 1 : channels);
    BufferView views[64];
    const unsigned char *data[64];
    for (size_t c = 0; c < plane_count; ++c) {
        if (PyObject_GetBuffer(PyTuple_GET_ITEM(planes.ptr(), c), &views[c].view, PyBUF_SIMPLE) != 0)
            core::raise_current();
        views[c].held = true;
        // A plane shorter than expected declines the copy; the views already taken are released by
        // their destructors.
        if (static_cast<size_t>(views[c].view.len) < plane_bytes)
            return false;
        data[c] = static_cast<const unsigned char *>(views[c].view.buf);
    }
    // reserve is called only after every check has passed, so a false return has written nothing.
    unsigned char *dst = reserve(plane_bytes * plane_count);
    if (format.planar)
        interleave(format.sample_size, dst, data, channels, samples);
    else
        std::memcpy(dst, data[0], plane_bytes);
    return true;
}

// frame.to_ndarray().tobytes(order='F'): any frame object that has them.
nb::object frame_bytes(nb::handle frame) {
    // The general path for frames that copy_audio_frame declines; the result is a bytes object.
    nb::object array = get_attr(frame, "to_ndarray")();
    return get_attr(array, "tobytes")(nb::arg("order") = "F");
}

// ---------------------------------------------------------------------------
// Region rule and timestamps

// A Python int as a 128-bit integer, saturated far beyond any frame time.
int128 saturated(nb::handle value) {
    int overflow = 0;
    // Values beyond 64 bits become ±2^120, far outside any frame time that the region test can
    // compute.
    long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    // -1 with an error set means the value was not an int.
    if (v == -1 && PyErr_Occurred())
        core::raise_current();
    constexpr int128 kFar = static_cast<int128>(1) << 120;
    return overflow > 0 ? kFar : overflow < 0 ? -kFar : static_cast<int128>(v);
}

struct Quotient {
    int128 floor;
    int128 remainder;  // 0 <= remainder < divisor
};

// C++ division truncates toward zero; the adjustment yields the floor. For example, -7/2 gives
// q=-3, r=-1, which becomes q=-4, r=1. d must be positive.
Quotient floor_divide(int128 n, int128 d) {
    int128 q = n / d, r = n % d;
    if (r < 0) {
        q -= 1;
        r += d;
    }
    return {q, r};
}

// n / d rounded to the nearest integer, ties to even (as round() of a Fraction).
long long round_half_even(int128 n, int128 d) {
    Quotient q = floor_divide(n, d);
    int128 twice = 2 * q.remainder;
    // Examples: 5/2 has floor 2 and twice the remainder equal to d, and 2 is even, so the result
    // is 2; 7/2 has floor 3, which is odd, so it rounds to 4.
    if (twice > d || (twice == d && (q.floor & 1)))
        q.floor += 1;
    if (q.floor > LLONG_MAX || q.floor < LLONG_MIN)
        core::raise(PyExc_OverflowError, "timestamp out of range");
    return static_cast<long long>(q.floor);
}

}  // namespace

// ---------------------------------------------------------------------------
// Sinks

BytesIOSink::BytesIOSink() {
    // Each sink writes to its own new BytesIO, which the staged formatter later reads.
    buffer = nb::steal(PyObject_CallNoArgs(refs.bytes_io.ptr()));
    if (!buffer.is_valid())
        core::raise_current();
    // write is bound once and reused for every frame.
    write_ = get_attr(buffer, "write");
}

void BytesIOSink::append(nb::handle frame) {
    // scratch_ is emptied but keeps its pages, so frames after the first reuse the same mapping.
    scratch_.clear();
    nb::object chunk;
    if (copy_audio_frame(frame, [this](size_t n) { return scratch_.extend(n); })) {
        // The view wraps scratch_ without copying; BytesIO.write copies it before the next append
        // clears scratch_.
        chunk = nb::steal(PyMemoryView_FromMemory(reinterpret_cast<char *>(scratch_.data()),
                                                  static_cast<Py_ssize_t>(scratch_.size()), PyBUF_READ));
        if (!chunk.is_valid())
            core::raise_current();
    } else {
        chunk = frame_bytes(frame);
    }
    write_(chunk);
}

NativeSink::NativeSink(nb::handle sample_format) {
    // Only a float32 format sets float32_norm_; for other formats append does no division.
    const SampleFormat *format = lookup_sample_format(sample_format);
    if (format && format->type_num == NPY_FLOAT32)
        float32_norm_ = static_cast<float>(format->norm_factor);
}

void NativeSink::append(nb::handle frame) {
    // The size before this frame marks where its bytes begin.
    const size_t start = bytes.size();
    if (!copy_audio_frame(frame, [this](size_t n) { return bytes.extend(n); })) {
        nb::object chunk = frame_bytes(frame);
        char *data = nullptr;
        Py_ssize_t size = 0;
        // Fails for a tobytes result that is not a bytes object.
        if (PyBytes_AsStringAndSize(chunk.ptr(), &data, &size) != 0)
            core::raise_current();
        std::memcpy(bytes.extend(static_cast<size_t>(size)), data, static_cast<size_t>(size));
    }
    if (float32_norm_ == 0)
        return;
    const size_t added = bytes.size() - start;
    if (start % sizeof(float) != 0 || added % sizeof(float) != 0) {
        normalized_ = false;  // samples straddle frames: the formatter divides them
        return;
    }
    // Divides only the floats this frame added, in place.
    divide_float32(bytes.data() + start, added / sizeof(float), float32_norm_);
}

// ---------------------------------------------------------------------------
// Reader

nb::object read_frames(nb::handle frames, nb::handle start, nb::handle end, FrameSink &sink) {
    // The region in milliseconds runs from start to end + 1; for example, roi (0, 999) reads
    // frames starting at 0 through 1000 ms.
    const int128 first_ms = saturated(start), last_ms = saturated(end) + 1;
    nb::object timestamps = nb::steal(PyList_New(0));
    if (!timestamps.is_valid())
        core::raise_current();
    PyObject *it = PyObject_GetIter(frames.ptr());
    if (!it)
        core::raise_current();
    nb::object iterator = nb::steal(it);
    // The sample index at which the next appended frame begins.
    long long offset = 0;
    while (PyObject *item = PyIter_Next(iterator.ptr())) {
        nb::object frame = nb::steal(item);
        nb::object pts = get_attr(frame, "pts");
        // Frames without a PTS are skipped and add nothing to the offset.
        if (pts.is_none())
            continue;
        nb::object time_base = get_attr(frame, "time_base");
        // Raises the TypeError that multiplying the PTS by None would give.
        if (time_base.is_none())
            core::raise(PyExc_TypeError, "unsupported operand type(s) for *: '%s' and 'NoneType'",
                        core::short_name(pts).c_str());
        // Start time in milliseconds, exactly: pts * num * 1000 / den.
        const int128 num = as_factor(get_attr(time_base, "numerator"));
        const int128 den = as_factor(get_attr(time_base, "denominator"));
        // Rejects a zero or negative denominator, which floor_divide cannot take as a divisor.
        if (den <= 0)
            core::raise(PyExc_ZeroDivisionError, "time base with a denominator of %lld", static_cast<long long>(den));
        const int128 ticks = as_long_long(pts);
        // Example: pts 44100 with time base 1/44100 gives 44100 * 1000 / 44100 = 1000 ms,
        // remainder 0.
        Quotient time = floor_divide(ticks * num * 1000, den);
        // Early frames are skipped without stopping the loop, since later frames may lie inside
        // the region.
        if (time.floor < first_ms)
            continue;
        // A frame starting exactly at last_ms is still read, but one even slightly later ends the
        // loop, so no frame after it is looked at.
        if (time.floor > last_ms || (time.floor == last_ms && time.remainder > 0))
            break;
        sink.append(frame);
        // The PTS in units of 1 / sample rate, the time base of the decoded signal.
        const int128 rate = as_factor(get_attr(frame, "sample_rate"));
        // Example: pts 900 in time base 1/90000 at 48000 Hz gives 900 * 48000 / 90000 = 480.
        nb::object entry = nb::make_tuple(nb::int_(offset), nb::int_(round_half_even(ticks * num * rate, den)));
        if (PyList_Append(timestamps.ptr(), entry.ptr()) != 0)
            core::raise_current();
        // Added after the entry, so each entry's offset is the index of the frame's first sample.
        offset += as_long_long(get_attr(frame, "samples"));
    }
    // PyIter_Next returns null both at the end and on an error; only an error is raised.
    if (PyErr_Occurred())
        core::raise_current();
    return timestamps;
}

// ---------------------------------------------------------------------------
// Native formatter

namespace {

template <typename Sample>
void load(const unsigned char *p, Sample &v) {
    std::memcpy(&v, p, sizeof v);
}

// Converts n samples at the start of data to float32 divided by norm, in place.
// The result occupies 4 * n bytes; data must hold max(size, 4) * n bytes.
template <typename Sample>
void to_float32_in_place(unsigned char *data, size_t n, float norm) {
    // Sample i is read from bytes i*size and written to bytes 4i.
    auto convert = [&](size_t i) {
        Sample v;
        load(data + i * sizeof(Sample), v);
        float f = static_cast<float>(v) / norm;
        std::memcpy(data + i * sizeof(float), &f, sizeof f);
    };
    if constexpr (sizeof(Sample) < sizeof(float)) {
        // For int16, the write of sample i covers the source bytes of samples 2i and 2i+1, both at
        // or after i, so going back to front never overwrites an unread sample.
        for (size_t i = n; i-- > 0;)  // widening: back to front
            convert(i);
    } else {
        // With samples of 4 or 8 bytes, each write lands at or before the bytes still to be read,
        // so front to back is enough.
        for (size_t i = 0; i < n; ++i)
            convert(i);
    }
}

constexpr const char *kSamplesCapsule = "velmora_types.sound_signal.samples";

// Capsule destructor: unmaps the pages, whose length is kept in the capsule's context.
void unmap_samples(PyObject *capsule) {
    auto *data = static_cast<unsigned char *>(PyCapsule_GetPointer(capsule, kSamplesCapsule));
    auto length = reinterpret_cast<uintptr_t>(PyCapsule_GetContext(capsule));
    ByteBuffer::unmap({data, static_cast<size_t>(length)});
}

}  // namespace

// Turns the sink's raw samples into a float32 (channels, samples) array that owns the sink's
// pages. It returns an invalid object when the bytes do not form whole sample instants.
nb::object format_native(NativeSink &sink, nb::handle layout, nb::handle sample_format) {
    ByteBuffer &bytes = sink.bytes;
    const long channels = layout_channels(layout);
    const SampleFormat &format = find_sample_format(sample_format);
    const size_t sample_size = format.sample_size;
    // Example: stereo s16 needs a multiple of 4 bytes; 6 bytes returns invalid.
    if (bytes.size() % (sample_size * static_cast<size_t>(channels)) != 0)
        return nb::object();  // not whole sample instants: the caller reports it as NumPy does
    const size_t n = bytes.size() / sample_size;
    // n counts samples over all channels; the second dimension is samples per channel.
    npy_intp dims[2] = {channels, static_cast<npy_intp>(n) / channels};
    if (n == 0) {
        // An empty result is a fresh array; the sink keeps its pages.
        return core::checked(PyArray_EMPTY(2, dims, NPY_FLOAT32, 1));
    }
    if (sample_size < sizeof(float))
        bytes.resize(n * sizeof(float));
    const auto norm = static_cast<float>(format.norm_factor);
    // The conversion is skipped when the sink reports its samples already divided.
    if (!sink.normalized()) {
        // The conversion touches only the mapped bytes, so it runs without the GIL.
        nb::gil_scoped_release unlocked;
        unsigned char *data = bytes.data();
        switch (format.type_num) {
            case NPY_INT16: to_float32_in_place<int16_t>(data, n, norm); break;
            case NPY_INT32: to_float32_in_place<int32_t>(data, n, norm); break;
            case NPY_FLOAT32: to_float32_in_place<float>(data, n, norm); break;
            default: to_float32_in_place<double>(data, n, norm); break;
        }
    }
    // Trims the mapping to the float32 size; for double samples this halves it.
    bytes.resize(n * sizeof(float));
    // From here the pages belong to the capsule and then the array, not to the sink.
    ByteBuffer::Pages pages = bytes.release();
    unsigned char *data = pages.data;
    nb::object owner = nb::steal(PyCapsule_New(data, kSamplesCapsule, unmap_samples));
    if (!owner.is_valid() || PyCapsule_SetContext(owner.ptr(), reinterpret_cast<void *>(pages.length)) != 0) {
        // The destructor is cleared before unmapping, so the pages are not unmapped twice when the
        // capsule is freed.
        if (owner.is_valid())
            PyCapsule_SetDestructor(owner.ptr(), nullptr);
        ByteBuffer::unmap(pages);
        core::raise_current();
    }
    // (channels, samples) over interleaved samples: the strides that astype()
    // gives the staged formatter's transposed view (C order for a single row).
    const auto item = static_cast<npy_intp>(sizeof(float));
    // Example: stereo with 3 instants has dims (2, 3) and strides (4, 8), so element [c][i] sits
    // at byte 4c + 8i, its interleaved position. Mono has dims (1, n) and strides (4n, 4).
    npy_intp strides[2] = {channels == 1 ? item * dims[1] : item, item * channels};
    PyObject *array = PyArray_NewFromDescr(&PyArray_Type, PyArray_DescrFromType(NPY_FLOAT32), 2, dims, strides, data,
                                           NPY_ARRAY_WRITEABLE | NPY_ARRAY_ALIGNED, nullptr);
    if (!array)
        core::raise_current();
    nb::object result = nb::steal(array);
    // The base takes the capsule's reference, so the pages are unmapped only once the array and
    // every view of it are gone.
    if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject *>(array), owner.release().ptr()) != 0)
        core::raise_current();
    return result;
}

}  // namespace velmora::sound_signal
