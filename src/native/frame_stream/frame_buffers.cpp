// Turned frame arrays in recycled buffers.
//
// Each turned frame needs a new multi-megabyte array. Allocated afresh, that
// memory is often handed back to the system when the consumer drops a frame and
// faulted in again, page by page, for the next one (about 650 faults per 720p
// frame). The arrays made here borrow pooled buffers instead: when a consumer
// drops a frame its buffer goes back to the pool, still mapped, for the next.
#include "frame_stream/frame_stream.hpp"
#include "core/numpy.hpp"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace velmora::frame_stream {

namespace {

constexpr npy_intp kPixel = 3;
constexpr npy_intp kTile = 32;
constexpr size_t kAlignment = 64;
constexpr size_t kKeptBuffers = 4;

struct Image {
    const unsigned char *data;
    npy_intp height, width, row_stride;
    const unsigned char *pixel(npy_intp y, npy_intp x) const { return data + y * row_stride + x * kPixel; }
};

// out[i, j] = *source_of(i, j) over an out_h x out_w output, walked in square
// tiles so that the rows read and the rows written both stay in cache.
template <typename SourceOf>
void remap(unsigned char *out, npy_intp out_h, npy_intp out_w, SourceOf source_of) {
    for (npy_intp i0 = 0; i0 < out_h; i0 += kTile) {
        npy_intp i1 = i0 + kTile < out_h ? i0 + kTile : out_h;
        for (npy_intp j0 = 0; j0 < out_w; j0 += kTile) {
            npy_intp j1 = j0 + kTile < out_w ? j0 + kTile : out_w;
            for (npy_intp i = i0; i < i1; ++i) {
                unsigned char *dst = out + (i * out_w + j0) * kPixel;
                for (npy_intp j = j0; j < j1; ++j, dst += kPixel)
                    std::memcpy(dst, source_of(i, j), kPixel);
            }
        }
    }
}

// np.rot90(in, k=quarter_turns, axes=(0, 1)) written contiguously to out.
void rotate(const Image &in, unsigned char *out, int quarter_turns) {
    const npy_intp h = in.height, w = in.width;
    switch (quarter_turns) {
        case 1:  // counter-clockwise: out[i, j] = in[j, w-1-i]
            remap(out, w, h, [&](npy_intp i, npy_intp j) { return in.pixel(j, w - 1 - i); });
            break;
        case 2:  // out[i, j] = in[h-1-i, w-1-j]
            for (npy_intp i = 0; i < h; ++i) {
                unsigned char *dst = out + i * w * kPixel;
                for (npy_intp j = 0; j < w; ++j, dst += kPixel)
                    std::memcpy(dst, in.pixel(h - 1 - i, w - 1 - j), kPixel);
            }
            break;
        case 3:  // clockwise: out[i, j] = in[h-1-j, i]
            remap(out, w, h, [&](npy_intp i, npy_intp j) { return in.pixel(h - 1 - j, i); });
            break;
        default:
            for (npy_intp i = 0; i < h; ++i)
                std::memcpy(out + i * w * kPixel, in.pixel(i, 0), static_cast<size_t>(w * kPixel));
    }
}

// One buffer of the pool, lent to an array as its base object.
struct Loan {
    std::shared_ptr<FramePool> pool;
    void *data;
    size_t bytes;
};

const char *const kLoanName = "velmora_types.frame_stream.frame_buffer";

void return_loan(PyObject *capsule) {
    auto *loan = static_cast<Loan *>(PyCapsule_GetPointer(capsule, kLoanName));
    if (!loan) {
        PyErr_Clear();
        return;
    }
    loan->pool->give_back(loan->data, loan->bytes);
    delete loan;
}

}  // namespace

FramePool::~FramePool() {
    for (void *buffer : free_)
        std::free(buffer);
}

void *FramePool::take(size_t bytes) {
    if (bytes != bytes_) {
        for (void *buffer : free_)
            std::free(buffer);
        free_.clear();
        bytes_ = bytes;
    }
    if (!free_.empty()) {
        void *buffer = free_.back();
        free_.pop_back();
        return buffer;
    }
    size_t rounded = (bytes + kAlignment - 1) / kAlignment * kAlignment;
    void *buffer = std::aligned_alloc(kAlignment, rounded ? rounded : kAlignment);
    if (!buffer)
        throw std::bad_alloc();
    return buffer;
}

void FramePool::give_back(void *buffer, size_t bytes) {
    // Called by a capsule destructor: the GIL is held, as for every pool call.
    if (bytes == bytes_ && free_.size() < kKeptBuffers)
        free_.push_back(buffer);
    else
        std::free(buffer);
}

nb::object packed_frame_turn(const std::shared_ptr<FramePool> &pool, nb::handle array, int quarter_turns) {
    if (!PyArray_CheckExact(array.ptr()))
        return nb::object();
    auto *a = reinterpret_cast<PyArrayObject *>(array.ptr());
    if (PyArray_NDIM(a) != 3 || PyArray_TYPE(a) != NPY_UBYTE)
        return nb::object();
    const npy_intp *shape = PyArray_DIMS(a), *strides = PyArray_STRIDES(a);
    if (shape[2] != kPixel || strides[2] != 1 || strides[1] != kPixel || strides[0] < shape[1] * kPixel)
        return nb::object();
    Image in{static_cast<const unsigned char *>(PyArray_DATA(a)), shape[0], shape[1], strides[0]};
    bool swapped = quarter_turns % 2 != 0;
    npy_intp dims[3] = {swapped ? shape[1] : shape[0], swapped ? shape[0] : shape[1], kPixel};
    size_t bytes = static_cast<size_t>(dims[0] * dims[1] * kPixel);

    auto *loan = new Loan{pool, pool->take(bytes), bytes};
    PyObject *capsule = PyCapsule_New(loan, kLoanName, return_loan);
    if (!capsule) {
        pool->give_back(loan->data, bytes);
        delete loan;
        core::raise_current();
    }
    nb::object base = nb::steal(capsule);
    PyObject *out = PyArray_New(&PyArray_Type, 3, dims, NPY_UBYTE, nullptr, loan->data, 0,
                                NPY_ARRAY_CARRAY, nullptr);
    if (!out)
        core::raise_current();
    nb::object result = nb::steal(out);
    if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject *>(out), base.release().ptr()) != 0)
        core::raise_current();
    {
        nb::gil_scoped_release release;
        rotate(in, static_cast<unsigned char *>(loan->data), quarter_turns);
    }
    return result;
}

}  // namespace velmora::frame_stream
