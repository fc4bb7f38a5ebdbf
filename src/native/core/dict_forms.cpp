// Checks shared by the providers of dictionary forms.
#include "core/core.hpp"

namespace velmora::core {

// Raises ValueError unless the dict `data` holds every name in `interface.__abstractmethods__`.
// The membership loop runs over all names even after a miss, but any lookup error propagates at
// once. Only on failure is the missing set computed, as the required names minus `data.keys()`,
// for the message.
void require_interface_keys(nb::handle interface, nb::handle data) {
    nb::object required = get_attr(interface, VELMORA_NAME("__abstractmethods__"));
    bool complete = true;
    for (nb::handle key : required) {
        int found = PyDict_Contains(data.ptr(), key.ptr());
        if (found < 0)
            raise_current();
        complete = complete && found;
    }
    if (complete)
        return;
    nb::object missing = get_attr(required, VELMORA_NAME("difference"))(get_attr(data, VELMORA_NAME("keys"))());
    nb::object name = get_attr(interface, VELMORA_NAME("__name__"));
    raise(PyExc_ValueError, "The input is missing keys required by %S: %S", name.ptr(), missing.ptr());
}

}  // namespace velmora::core
