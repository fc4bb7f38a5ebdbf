// Turned frame arrays in recycled buffers.
//
// Each turned frame needs a new multi-megabyte array. Allocated afresh, that
// memory is often handed back to the system when the consumer drops a frame and
// faulted in again, page by page, for the next one (about 650 faults per 720p
// frame). The arrays made here borrow pooled buffers instead: when a consumer
// drops a frame its buffer goes back to the pool, still mapped, for the next.
#include "frame_stream/frame_stream.hpp"
#include "core/numpy.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace velmora::frame_stream {

namespace {

constexpr npy_intp kPixel = 3;
constexpr npy_intp kTile = 16;
constexpr size_t kAlignment = 64;
constexpr size_t kKeptBuffers = 4;

struct Image {
    const unsigned char *data;
    npy_intp height, width, row_stride;
    const unsigned char *pixel(npy_intp y, npy_intp x) const { return data + y * row_stride + x * kPixel; }
};

// A quarter turn maps each source column to an output row. The source is
// walked in square tiles, row band by row band, and every source column of a
// tile is copied to its output row segment, so that the pages and cache lines
// of both images in use at once stay few. dst_of(y, x) is where source pixel
// (y, x) goes; the next source row lands dst_step bytes further.
template <typename DestinationOf>
void turn_quarter(const Image &in, DestinationOf dst_of, npy_intp dst_step) {
    for (npy_intp y0 = 0; y0 < in.height; y0 += kTile) {
        npy_intp y1 = std::min(y0 + kTile, in.height);
        for (npy_intp x0 = 0; x0 < in.width; x0 += kTile) {
            npy_intp x1 = std::min(x0 + kTile, in.width);
            for (npy_intp x = x0; x < x1; ++x) {
                const unsigned char *src = in.pixel(y0, x);
                unsigned char *dst = dst_of(y0, x);
                for (npy_intp y = y0; y < y1; ++y, src += in.row_stride, dst += dst_step)
                    std::memcpy(dst, src, kPixel);
            }
        }
    }
}

// np.rot90(in, k=quarter_turns, axes=(0, 1)) written contiguously to out.
void rotate(const Image &in, unsigned char *out, int quarter_turns) {
    const npy_intp h = in.height, w = in.width;
    switch (quarter_turns) {
        case 1:  // counter-clockwise: out[w-1-x, y] = in[y, x]; out rows are h pixels long
            turn_quarter(in, [&](npy_intp y, npy_intp x) { return out + ((w - 1 - x) * h + y) * kPixel; }, kPixel);
            break;
        case 2:  // out[h-1-y, w-1-x] = in[y, x]
            for (npy_intp i = 0; i < h; ++i) {
                unsigned char *dst = out + i * w * kPixel;
                for (npy_intp j = 0; j < w; ++j, dst += kPixel)
                    std::memcpy(dst, in.pixel(h - 1 - i, w - 1 - j), kPixel);
            }
            break;
        case 3:  // clockwise: out[x, h-1-y] = in[y, x]
            turn_quarter(in, [&](npy_intp y, npy_intp x) { return out + (x * h + h - 1 - y) * kPixel; }, -kPixel);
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
