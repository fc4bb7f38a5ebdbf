/*
 * Implements `decode_packets` as a native generator body. The first `next()` opens
 * `container.demux(stream)` and keeps its iterator. Each call then hands out the frames of the
 * current decoded packet one at a time, and decodes the next packet when they run out, passing
 * over packets whose `decode()` raises the skipped error. The demux iterator stays held until the
 * body is destroyed, when `close_demuxer` closes it, and traverse reports every held object to the
 * cycle collector.
 */
#include "core/packets.hpp"

namespace velmora::core {

namespace {

class DecodePackets final : public GeneratorBody {
public:
    DecodePackets(nb::handle container, nb::handle stream, nb::handle skipped_error)
        : container_(nb::borrow(container)), stream_(nb::borrow(stream)), skipped_error_(nb::borrow(skipped_error)) {}

    ~DecodePackets() override { close_demuxer(); }

    // The demux is deferred to the first call, so creating the generator does no container work.
    nb::object next(nb::handle) override {
        if (!packets_.is_valid()) {
            PyObject *packets = PyObject_CallMethodOneArg(container_.ptr(), intern("demux").ptr(), stream_.ptr());
            if (!packets)
                raise_current();
            PyObject *iterator = PyObject_GetIter(packets);
            Py_DECREF(packets);
            if (!iterator)
                raise_current();
            packets_ = nb::steal(iterator);
        }
        for (;;) {
            // `frames_` holds the last packet's frames as a list or tuple, and `index_` is the
            // next one to hand out; a packet decoding to no frames just loops on to the next
            // packet.
            if (frames_.is_valid() && index_ < PySequence_Fast_GET_SIZE(frames_.ptr()))
                return nb::borrow(PySequence_Fast_GET_ITEM(frames_.ptr(), index_++));
            frames_.reset();
            PyObject *packet = PyIter_Next(packets_.ptr());
            if (!packet) {
                if (PyErr_Occurred())
                    raise_current();
                // The demuxer is exhausted without error: an empty object is returned and
                // `packets_` stays set, so the destructor still closes it.
                return nb::object();
            }
            PyObject *decoded = PyObject_CallMethodNoArgs(packet, intern("decode").ptr());
            Py_DECREF(packet);
            if (!decoded) {
                // Only an error matching `skipped_error_` is cleared and skipped. Without a
                // skipped error, every decode failure propagates.
                if (skipped_error_.is_valid() && PyErr_ExceptionMatches(skipped_error_.ptr())) {
                    PyErr_Clear();
                    continue;
                }
                raise_current();
            }
            PyObject *frames = PySequence_Fast(decoded, "a packet decodes to a sequence of frames");
            Py_DECREF(decoded);
            if (!frames)
                raise_current();
            frames_ = nb::steal(frames);
            index_ = 0;
        }
    }

    int traverse(visitproc visit, void *arg) override {
        Py_VISIT(container_.ptr());
        Py_VISIT(stream_.ptr());
        Py_VISIT(skipped_error_.ptr());
        Py_VISIT(packets_.ptr());
        Py_VISIT(frames_.ptr());
        return 0;
    }

private:
    // Runs from the destructor: an exception in flight is kept, and one raised
    // by close() itself is reported as unraisable.
    void close_demuxer() noexcept {
        // There is nothing to close when `next()` never ran or the iterator was already moved out.
        if (!packets_.is_valid())
            return;
        nb::object packets = std::move(packets_);
        PyObject *type, *value, *traceback;
        // The pending exception is set aside so that `close()` runs with no error set, and it is
        // restored afterward whatever `close()` did.
        PyErr_Fetch(&type, &value, &traceback);
        PyObject *closed = PyObject_CallMethodNoArgs(packets.ptr(), intern("close").ptr());
        if (closed)
            Py_DECREF(closed);
        else if (PyErr_ExceptionMatches(PyExc_AttributeError))
            PyErr_Clear();  // an iterator without close(): nothing to release
        else
            PyErr_WriteUnraisable(packets.ptr());
        PyErr_Restore(type, value, traceback);
    }

    nb::object container_, stream_, skipped_error_, packets_, frames_;
    Py_ssize_t index_ = 0;
};

}  // namespace

nb::object decode_packets(nb::handle container, nb::handle stream, nb::handle skipped_error) {
    return make_generator(std::make_unique<DecodePackets>(container, stream, skipped_error));
}

}  // namespace velmora::core
