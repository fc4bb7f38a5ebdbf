// Quarter-turn rotation of packed 3-byte-pixel frames, tiled for the cache.
#include "frame_stream/frame_stream.hpp"
#include "core/numpy.hpp"

#include <cstring>

namespace velmora::frame_stream {

namespace {

constexpr npy_intp kPixel = 3;
constexpr npy_intp kTile = 32;

struct Image {
    const unsigned char *data;
    npy_intp height, width, row_stride;
    const unsigned char *pixel(npy_intp y, npy_intp x) const { return data + y * row_stride + x * kPixel; }
};

// out[i, j] = in[source_y(i, j), source_x(i, j)] over an out_h x out_w output,
// walked in square tiles so that both images stay in cache.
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

}  // namespace

nb::object rotate_packed_rgb(nb::handle array, int quarter_turns) {
    if (!PyArray_CheckExact(array.ptr()))
        return nb::object();
    auto *a = reinterpret_cast<PyArrayObject *>(array.ptr());
    if (PyArray_NDIM(a) != 3 || PyArray_TYPE(a) != NPY_UBYTE || !PyArray_ISALIGNED(a))
        return nb::object();
    const npy_intp *shape = PyArray_DIMS(a), *strides = PyArray_STRIDES(a);
    if (shape[2] != kPixel || strides[2] != 1 || strides[1] != kPixel || strides[0] < shape[1] * kPixel)
        return nb::object();
    Image in{static_cast<const unsigned char *>(PyArray_DATA(a)), shape[0], shape[1], strides[0]};
    bool swapped = quarter_turns % 2 != 0;
    npy_intp dims[3] = {swapped ? shape[1] : shape[0], swapped ? shape[0] : shape[1], kPixel};
    PyObject *out = PyArray_SimpleNew(3, dims, NPY_UBYTE);
    if (!out)
        core::raise_current();
    nb::object result = nb::steal(out);
    auto *dst = static_cast<unsigned char *>(PyArray_DATA(reinterpret_cast<PyArrayObject *>(out)));
    {
        nb::gil_scoped_release release;
        rotate(in, dst, quarter_turns);
    }
    return result;
}

}  // namespace velmora::frame_stream
