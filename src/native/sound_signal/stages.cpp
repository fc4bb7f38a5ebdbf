// The lazy frame stages: decoding, the invalid-frame filter, grouping and resampling.
#include "core/packets.hpp"
#include "sound_signal/sound_signal.hpp"

#include <climits>

namespace velmora::sound_signal {

using core::get_attr;

namespace {

// Raises the TypeError from PyObject_GetIter when the object is not iterable.
nb::object iterate(nb::handle iterable) {
    return core::checked(PyObject_GetIter(iterable.ptr()));
}

// The next item of iterator, or a null object at its end.
nb::object next_item(nb::handle iterator) {
    // PyIter_Next returns null both at the end and on an error, so PyErr_Occurred tells the two
    // apart; a plain end comes back as an invalid object.
    PyObject *item = PyIter_Next(iterator.ptr());
    if (!item && PyErr_Occurred())
        core::raise_current();
    return nb::steal(item);
}

// A list or tuple comes back as it is, and anything else is materialised once, so take() can index
// it without more Python calls. A non-iterable raises TypeError with this message.
nb::object fast_sequence(nb::object items) {
    return core::checked(PySequence_Fast(items.ptr(), "expected a sequence of frames"));
}

// Hands out the items of one sequence at a time.
class Pending {
public:
    // Drops whatever was left of the previous sequence and starts again at its first item.
    void reset(nb::object items) {
        items_ = fast_sequence(std::move(items));
        index_ = 0;
    }
    // Gives a null object before any reset and once every item has been handed out. The borrowed
    // item is turned into a new reference.
    nb::object take() {
        if (!items_.is_valid() || index_ >= PySequence_Fast_GET_SIZE(items_.ptr()))
            return nb::object();
        return nb::borrow(PySequence_Fast_GET_ITEM(items_.ptr(), index_++));
    }
    // Lets the garbage collector see the held sequence, which may hold frames that refer back to
    // the generator.
    int traverse(visitproc visit, void *arg) {
        Py_VISIT(items_.ptr());
        return 0;
    }

private:
    nb::object items_;
    Py_ssize_t index_ = 0;
};

// Yields the frames of an iterable as they come, swallowing each InvalidDataError the iteration
// raises and asking the same iterator again. Whether that iterator can still go on after raising
// depends on the iterator.
class IgnoreInvalidFrames final : public core::GeneratorBody {
public:
    explicit IgnoreInvalidFrames(nb::handle frames) : frames_(nb::borrow(frames)) {}

    nb::object next(nb::handle) override {
        // The iterator is created on the first next(), so a generator that is never advanced never
        // touches frames.
        if (!iterator_.is_valid())
            iterator_ = iterate(frames_);
        for (;;) {
            PyObject *item = PyIter_Next(iterator_.ptr());
            if (item)
                return nb::steal(item);
            if (!PyErr_Occurred())
                return nb::object();
            // Any other exception leaves the generator with its error set.
            if (!PyErr_ExceptionMatches(refs.invalid_data_error.ptr()))
                core::raise_current();
            PyErr_Clear();
        }
    }

    int traverse(visitproc visit, void *arg) override {
        Py_VISIT(frames_.ptr());
        Py_VISIT(iterator_.ptr());
        return 0;
    }

private:
    nb::object frames_, iterator_;
};

// Pours frames into an AudioFifo and yields everything buffered as one frame whenever at least
// group_size samples have gathered. A final partial group is yielded at the end of the input.
class GroupFrames final : public core::GeneratorBody {
public:
    GroupFrames(nb::handle cls, nb::handle frames, long long group_size)
        : cls_(nb::borrow(cls)), frames_(nb::borrow(frames)), group_size_(group_size) {}

    nb::object next(nb::handle) override {
        // The fifo, the PTS queue and the time base are created on the first next(), together with
        // the iterator.
        if (!iterator_.is_valid()) {
            fifo_ = nb::steal(PyObject_CallNoArgs(refs.audio_fifo.ptr()));
            if (!fifo_.is_valid())
                core::raise_current();
            pts_queue_ = nb::steal(PyList_New(0));
            if (!pts_queue_.is_valid())
                core::raise_current();
            time_base_ = nb::none();
            iterator_ = iterate(frames_);
        }
        // The queue is emptied on the call after a group was yielded, as a Python generator would
        // do after resuming from its yield. read() has already taken every buffered sample, so the
        // queue and the fifo start the next group together.
        if (yielded_) {
            yielded_ = false;
            // Deleting the full slice empties the list in place and keeps the same list object.
            if (PyList_SetSlice(pts_queue_.ptr(), 0, PY_SSIZE_T_MAX, nullptr) != 0)
                core::raise_current();
        }
        // After the last partial group has been yielded, every later call ends the generator.
        if (input_done_)
            return nb::object();
        while (nb::object frame = next_item(iterator_)) {
            nb::object pts = get_attr(frame, "pts");
            // Frames without a PTS add no entry and leave the time base alone. A timestamped
            // frame's pts is cleared before it goes into the fifo, so its timestamp travels only
            // through pts_queue.
            if (!pts.is_none()) {
                nb::object entry = nb::make_tuple(pts, get_attr(frame, "samples"));
                if (PyList_Append(pts_queue_.ptr(), entry.ptr()) != 0)
                    core::raise_current();
                // The group gets the time base of its last timestamped frame.
                time_base_ = get_attr(frame, "time_base");
                core::set_attr(frame, "pts", nb::none());
            }
            PyObject *written = PyObject_CallMethodOneArg(fifo_.ptr(), core::intern("write").ptr(), frame.ptr());
            if (!written)
                core::raise_current();
            Py_DECREF(written);
            // The group is whatever the fifo holds, so it can exceed group_size. For example, with
            // group_size 1024 and frames of 1000 samples, the second frame brings the count to
            // 2000, and one 2000-sample frame is yielded. A group_size of zero or less yields each
            // frame on its own.
            if (buffered() >= group_size_) {
                yielded_ = true;
                return read_group();
            }
        }
        input_done_ = true;
        // A partial group goes out only if samples remain. Otherwise the generator ends.
        return buffered() > 0 ? read_group() : nb::object();
    }

    int traverse(visitproc visit, void *arg) override {
        Py_VISIT(cls_.ptr());
        Py_VISIT(frames_.ptr());
        Py_VISIT(iterator_.ptr());
        Py_VISIT(fifo_.ptr());
        Py_VISIT(pts_queue_.ptr());
        Py_VISIT(time_base_.ptr());
        return 0;
    }

private:
    // Asks the fifo for its sample count on each call, so it is never cached.
    long long buffered() { return as_long_long(get_attr(fifo_, "samples")); }

    // Everything buffered as one frame, stamped with the weighted PTS of its inputs.
    nb::object read_group() {
        // AudioFifo.read() with no argument takes every buffered sample.
        PyObject *read = PyObject_CallMethodNoArgs(fifo_.ptr(), core::intern("read").ptr());
        if (!read)
            core::raise_current();
        nb::object frame = nb::steal(read);
        // The weighting is looked up on cls at each group, so a subclass's _calculate_weighted_pts
        // is used. If it returns None, the frame keeps the pts and time base the fifo gave it.
        nb::object weigh = get_attr(cls_, "_calculate_weighted_pts");
        nb::object pts = weigh(nb::arg("pts_queue") = pts_queue_);
        if (!pts.is_none()) {
            core::set_attr(frame, "pts", pts);
            core::set_attr(frame, "time_base", time_base_);
        }
        return frame;
    }

    nb::object cls_, frames_, iterator_, fifo_, pts_queue_, time_base_;
    long long group_size_;
    bool yielded_ = false, input_done_ = false;
};

// Passes each frame through one AudioResampler and yields its output frames one at a time. When
// the input ends, it resamples None once more to flush the resampler.
class ResampleFrames final : public core::GeneratorBody {
public:
    ResampleFrames(nb::handle frames, nb::handle layout, nb::handle sample_format, nb::handle sampling_rate)
        : frames_(nb::borrow(frames)),
          layout_(nb::borrow(layout)),
          sample_format_(nb::borrow(sample_format)),
          sampling_rate_(nb::borrow(sampling_rate)) {}

    nb::object next(nb::handle) override {
        // The resampler is built lazily, with the target format, layout and rate given at
        // construction.
        if (!resampler_.is_valid()) {
            resampler_ = nb::borrow(refs.audio_resampler)(nb::arg("format") = sample_format_,
                                                          nb::arg("layout") = layout_,
                                                          nb::arg("rate") = sampling_rate_);
            iterator_ = iterate(frames_);
        }
        for (;;) {
            // Output from the previous resample call is handed out first. An empty list from the
            // resampler simply leads to the next input frame.
            if (nb::object frame = pending_.take(); frame.is_valid())
                return frame;
            // Set only after the flushing call, so the generator ends once that last output has
            // been drained.
            if (flushed_)
                return nb::object();
            nb::object frame = next_item(iterator_);
            if (!frame.is_valid()) {
                flushed_ = true;  // None drains what the resampler still holds
                frame = nb::none();
            }
            PyObject *out = PyObject_CallMethodOneArg(resampler_.ptr(), core::intern("resample").ptr(), frame.ptr());
            if (!out)
                core::raise_current();
            // Replaces the drained previous output with this call's list.
            pending_.reset(nb::steal(out));
        }
    }

    int traverse(visitproc visit, void *arg) override {
        Py_VISIT(frames_.ptr());
        Py_VISIT(layout_.ptr());
        Py_VISIT(sample_format_.ptr());
        Py_VISIT(sampling_rate_.ptr());
        Py_VISIT(resampler_.ptr());
        Py_VISIT(iterator_.ptr());
        // The frames still waiting in pending_ are reported to the collector as well.
        return pending_.traverse(visit, arg);
    }

private:
    nb::object frames_, layout_, sample_format_, sampling_rate_, resampler_, iterator_;
    Pending pending_;
    bool flushed_ = false;
};

// A group size as a C integer; sizes beyond its range compare like the int itself.
long long clamp_to_long_long(nb::handle value) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred())
        core::raise_current();
    // The overflow sign picks the end of the range. For example, 2**70 becomes LLONG_MAX, which
    // the fifo's sample count never reaches, so every frame ends up in the final group.
    return overflow > 0 ? LLONG_MAX : overflow < 0 ? LLONG_MIN : v;
}

}  // namespace

nb::object decode_stream(nb::handle container, nb::handle stream) {
    // A packet the decoder refuses as invalid data is skipped, and decoding goes on with the next.
    return core::decode_packets(container, stream, refs.invalid_data_error);
}

// Each stage wraps its body in a generator object; nothing is iterated until the generator is
// advanced.
nb::object ignore_invalid_frames(const core::Args &a) {
    return core::make_generator(std::make_unique<IgnoreInvalidFrames>(a[0]));
}

nb::object group_frames(const core::Args &a) {
    // group_size is converted here, so an int conversion error raises at the call rather than at
    // the first next().
    return core::make_generator(std::make_unique<GroupFrames>(a[0], a[1], clamp_to_long_long(a[2])));
}

nb::object resample_frames(const core::Args &a) {
    return core::make_generator(std::make_unique<ResampleFrames>(a[0], a[1], a[2], a[3]));
}

// Returns the sample-weighted mean PTS of the (pts, samples) pairs in a list, using Python numbers
// throughout. For example, [(100, 1024), (200, 1024)] gives total 2048 and weighted 307200; 307200
// / 2048 is 150.0, so 150 is returned.
nb::object calculate_weighted_pts(const core::Args &a) {
    nb::handle queue = a[0];
    nb::object total = nb::int_(0), weighted = nb::int_(0);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(queue.ptr()); ++i) {
        nb::object pair = nb::borrow(PyList_GET_ITEM(queue.ptr(), i));
        nb::object pts = checked(PySequence_GetItem(pair.ptr(), 0));
        nb::object samples = checked(PySequence_GetItem(pair.ptr(), 1));
        total = checked(PyNumber_Add(total.ptr(), samples.ptr()));
        nb::object product = checked(PyNumber_Multiply(pts.ptr(), samples.ptr()));
        weighted = checked(PyNumber_Add(weighted.ptr(), product.ptr()));
    }
    // An empty queue, or entries whose sample counts sum to zero, gives None instead of dividing
    // by zero.
    if (core::compare(total, nb::int_(0), Py_EQ))
        return nb::none();
    nb::object mean = checked(PyNumber_TrueDivide(weighted.ptr(), total.ptr()));
    // int() truncates the true-division result toward zero, so a mean of 150.9 gives 150.
    return checked(PyNumber_Long(mean.ptr()));
}

}  // namespace velmora::sound_signal
