// The record of one score: no position, span or trigger, only the score record in `_scores`.
#include "recording/recorders.hpp"

namespace tv::recording {

namespace {

enum Slot : std::size_t {
    kName = slot_of(score_params, "name"),
    kValue = slot_of(score_params, "value"),
    kDataType = slot_of(score_params, "data_type"),
    kComment = slot_of(score_params, "comment"),
};

} // namespace

py::object record_score(Args a) {
    py::handle self = a[0], name = a[kName], value = a[kValue], data_type = a[kDataType],
               comment = a[kComment];
    // The conversions run before the lock: a refused value leaves `_scores` as it was. Declared
    // empty, not as a dict: a default dict would be allocated only to be replaced.
    py::object record;
    if (equals(data_type, "numeric")) {
        PyObject* number = PyNumber_Float(value.ptr());
        if (!number) throw py::error_already_set();
        auto owned = py::reinterpret_steal<py::object>(number);
        record = make_record(TV_RECORD_SHAPE("name", "data_type", "comment", "numeric_value"),
                             {name.ptr(), data_type.ptr(), comment.ptr(), number});
    } else if (equals(data_type, "boolean")) {
        const bool yes = truthy(value);
        static PyObject* const one = PyFloat_FromDouble(1.0); // kept for the process lifetime
        static PyObject* const zero = PyFloat_FromDouble(0.0);
        record = make_record(
            TV_RECORD_SHAPE("name", "data_type", "comment", "numeric_value", "string_value"),
            {name.ptr(), data_type.ptr(), comment.ptr(), yes ? one : zero,
             (yes ? TV_NAME("true") : TV_NAME("false")).ptr()});
    } else {
        PyObject* text = PyObject_Str(value.ptr());
        if (!text) throw py::error_already_set();
        auto owned = py::reinterpret_steal<py::object>(text);
        record = make_record(TV_RECORD_SHAPE("name", "data_type", "comment", "string_value"),
                             {name.ptr(), data_type.ptr(), comment.ptr(), text});
    }
    LockHold hold(self);
    append_to(self, TV_NAME("_scores"), record);
    return py::none();
}

} // namespace tv::recording
