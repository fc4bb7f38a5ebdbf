// Turned frame arrays in recycled buffers.
//
// Each turned frame needs a new multi-megabyte array. Allocated afresh, that
// memory is often handed back to the system when the consumer drops a frame and
// faulted in again, page by page, for the next one (about 650 faults per 720p
// frame). The arrays made here take their memory from a pool instead, plugged
// into NumPy as the arrays' memory handler: they own their data like any other
// array (it can be resized), and when a consumer drops a frame its buffer goes
// back to the pool, still mapped, for the next.
#include "frame_stream/frame_stream.hpp"
#include "core/numpy.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

namespace velmora::frame_stream {

namespace {

constexpr npy_intp kPixel = 3;
constexpr npy_intp kTile = 16;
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

// Buffers of one size, recycled. Each frame generator has its own, kept alive
// by the arrays it made as long as any of them lives.
class FramePool {
public:
    FramePool() = default;
    FramePool(const FramePool &) = delete;
    FramePool &operator=(const FramePool &) = delete;
    ~FramePool() {
        for (void *buffer : free_)
            std::free(buffer);
    }

    void *take(size_t bytes) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (bytes != bytes_) {
                for (void *buffer : free_)
                    std::free(buffer);
                free_.clear();
                bytes_ = bytes;
            } else if (!free_.empty()) {
                void *buffer = free_.back();
                free_.pop_back();
                return buffer;
            }
        }
        return std::malloc(bytes ? bytes : 1);
    }

    void give_back(void *buffer, size_t bytes) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (bytes == bytes_ && free_.size() < kKeptBuffers) {
                free_.push_back(buffer);
                return;
            }
        }
        std::free(buffer);
    }

private:
    std::mutex mutex_;
    size_t bytes_ = 0;
    std::vector<void *> free_;
};

// NumPy's memory handler over a pool; NumPy holds it in a capsule named
// "mem_handler", one reference per array allocated through it.
struct PoolHandler {
    PyDataMem_Handler handler;
    FramePool pool;
};

FramePool &pool_of(void *ctx) { return static_cast<PoolHandler *>(ctx)->pool; }

void *pool_malloc(void *ctx, size_t size) { return pool_of(ctx).take(size); }

void *pool_calloc(void *, size_t count, size_t size) { return std::calloc(count, size); }

void *pool_realloc(void *, void *buffer, size_t size) { return std::realloc(buffer, size); }

void pool_free(void *ctx, void *buffer, size_t size) {
    if (buffer)
        pool_of(ctx).give_back(buffer, size);
}

void delete_handler(PyObject *capsule) {
    delete static_cast<PoolHandler *>(PyCapsule_GetPointer(capsule, "mem_handler"));
}

// An empty (height, width, 3) uint8 array whose memory comes from the handler's pool.
nb::object pooled_frame_array(nb::handle handler, npy_intp *dims) {
    nb::object previous = checked(PyDataMem_SetHandler(handler.ptr()));
    PyObject *array = PyArray_SimpleNew(3, dims, NPY_UBYTE);
    if (!array) {
        nb::python_error error;
        Py_XDECREF(PyDataMem_SetHandler(previous.ptr()));
        throw error;
    }
    nb::object result = nb::steal(array);
    checked(PyDataMem_SetHandler(previous.ptr()));
    return result;
}

}  // namespace

nb::object frame_pool_handler() {
    auto *pooled = new PoolHandler{};
    std::snprintf(pooled->handler.name, sizeof pooled->handler.name, "velmora_types.frame_stream frame pool");
    pooled->handler.version = 1;
    pooled->handler.allocator = {pooled, pool_malloc, pool_calloc, pool_realloc, pool_free};
    PyObject *capsule = PyCapsule_New(&pooled->handler, "mem_handler", delete_handler);
    if (!capsule) {
        delete pooled;
        core::raise_current();
    }
    return nb::steal(capsule);
}

nb::object packed_frame_turn(nb::handle pool_handler, nb::handle array, int quarter_turns) {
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
    nb::object result = pooled_frame_array(pool_handler, dims);
    auto *out = static_cast<unsigned char *>(PyArray_DATA(reinterpret_cast<PyArrayObject *>(result.ptr())));
    {
        nb::gil_scoped_release release;
        rotate(in, out, quarter_turns);
    }
    return result;
}

}  // namespace velmora::frame_stream
