// The lazy frame generator: seek, decode, cut to the region, convert, rotate.
#include <limits>

#include "core/packets.hpp"
#include "frame_stream/frame_stream.hpp"

namespace velmora::frame_stream {

using core::get_attr;

namespace {

using core::compare;

bool less(nb::handle a, nb::handle b) { return compare(a, b, Py_LT); }

// The container takes a 64-bit position. One beyond that range (a region
// starting hundreds of millennia away) seeks to the nearest end of the range,
// which lands where the far position would; the region is cut in stream units.
nb::object within_seek_range(nb::object offset) {
    if (!PyLong_Check(offset.ptr()))
        return offset;
    int overflow = 0;
    PyLong_AsLongLongAndOverflow(offset.ptr(), &overflow);
    if (PyErr_Occurred())
        core::raise_current();
    if (overflow == 0)
        return offset;
    return nb::int_(overflow > 0 ? std::numeric_limits<long long>::max() : std::numeric_limits<long long>::min());
}

class FrameDecoder final : public core::GeneratorBody {
public:
    explicit FrameDecoder(const core::Args &a)
        : video_stream_(nb::borrow(a[0])),
          start_pts_(nb::borrow(a[1])),
          end_pts_(nb::borrow(a[2])),
          rotation_(nb::borrow(a[3])),
          pixel_format_(nb::borrow(a[4])),
          height_(nb::borrow(a[5])),
          width_(nb::borrow(a[6])) {}

    nb::object next(nb::handle) override {
        if (!decoded_.is_valid())
            start();
        for (;;) {
            PyObject *item = PyIter_Next(decoded_.ptr());
            if (!item) {
                if (PyErr_Occurred())
                    core::raise_current();
                return finish();
            }
            nb::object frame = nb::steal(item);
            nb::object pts = get_attr(frame, "pts");
            if (pts.is_none() || less(pts, start_pts_))
                continue;
            if (less(end_pts_, pts))
                return finish();
            return deliver(frame);
        }
    }

    int traverse(visitproc visit, void *arg) override {
        for (const nb::object *o : {&video_stream_, &start_pts_, &end_pts_, &rotation_, &pixel_format_, &height_,
                                    &width_, &container_, &decoded_})
            Py_VISIT(o->ptr());
        return 0;
    }

private:
    void start() {
        use_frame_threads(video_stream_);
        container_ = get_attr(video_stream_, "container");
        // The container seeks in its own time base, microseconds. Taken there
        // unconverted, start_pts of a stream time base finer than a microsecond
        // would land the seek past the region's first frames.
        nb::object offset = within_seek_range(microseconds_of_pts(start_pts_, get_attr(video_stream_, "time_base")));
        get_attr(container_, "seek")(offset, nb::arg("any_frame") = false, nb::arg("backward") = true);
        decoded_ = decode_stream(container_, video_stream_);
        if (truthy(rotation_)) {
            nb::object k = checked(PyNumber_FloorDivide(rotation_.ptr(), nb::int_(90).ptr()));
            quarter_turns_ = nb::cast<int>(checked(PyNumber_Remainder(k.ptr(), nb::int_(4).ptr())));
            rot90_k_ = k;
            pool_handler_ = frame_pool_handler();
        }
    }

    nb::object finish() {
        decoded_.reset();
        get_attr(container_, "close")();
        return nb::object();
    }

    nb::object deliver(nb::handle decoded_frame) {
        nb::object frame = get_attr(decoded_frame, "reformat")(nb::arg("height") = height_, nb::arg("width") = width_,
                                                                 nb::arg("format") = pixel_format_);
        nb::object array = get_attr(frame, "to_ndarray")();
        if (rot90_k_.is_valid())
            array = turned(array);
        return refs.video_frame(nb::arg("array") = array, nb::arg("pts") = get_attr(frame, "pts"),
                                nb::arg("dts") = get_attr(frame, "dts"));
    }

    // np.rot90(array, k=k, axes=(0, 1)).copy(), natively for packed 8-bit frames.
    nb::object turned(nb::handle array) {
        nb::object fast = packed_frame_turn(pool_handler_, array, quarter_turns_);
        if (fast.is_valid())
            return fast;
        return refs.rot90(array, nb::arg("k") = rot90_k_, nb::arg("axes") = nb::make_tuple(0, 1)).attr("copy")();
    }

    nb::object video_stream_, start_pts_, end_pts_, rotation_, pixel_format_, height_, width_;
    nb::object container_, decoded_;
    nb::object rot90_k_;  // set when the frames are rotated
    nb::object pool_handler_;  // the memory of the turned arrays
    int quarter_turns_ = 0;
};

}  // namespace

void use_frame_threads(nb::handle video_stream) {
    if (!core::is_instance(video_stream, refs.video_stream))
        return;
    nb::object codec_context = get_attr(video_stream, "codec_context");
    if (truthy(get_attr(codec_context, "is_open")) ||
        !compare(get_attr(codec_context, "thread_type"), refs.slice_threads, Py_EQ) ||
        !compare(get_attr(codec_context, "thread_count"), nb::int_(0), Py_EQ))
        return;
    core::set_attr(codec_context, "thread_type", refs.auto_threads);
}

nb::object decode_stream(nb::handle container, nb::handle stream) {
    if (Py_TYPE(container.ptr()) == reinterpret_cast<PyTypeObject *>(refs.input_container.ptr()))
        return core::decode_packets(container, stream, refs.invalid_data_error);
    // Whatever the stand-in returns (a list, a generator, any iterable) is read
    // as a for loop reads it.
    nb::object decoded = get_attr(container, "decode")(stream);
    return checked(PyObject_GetIter(decoded.ptr()));
}

nb::object decode_frames(const core::Args &a) { return core::make_generator(std::make_unique<FrameDecoder>(a)); }

}  // namespace velmora::frame_stream
