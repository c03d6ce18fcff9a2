// The record of one score: no position, span or trigger, only the score record in `_scores`.
#include "recording/recorders.hpp"

namespace tv::recording {

py::object record_score(Args a) {
    py::handle self = a[0], name = a[1], value = a[2], data_type = a[3], comment = a[4];
    py::dict record = make_dict({
        {TV_NAME("name"), name},
        {TV_NAME("data_type"), data_type},
        {TV_NAME("comment"), comment},
    });
    // The conversions run before the lock: a refused value leaves `_scores` as it was.
    if (equals(data_type, "numeric")) {
        PyObject* number = PyNumber_Float(value.ptr());
        if (!number) throw py::error_already_set();
        set_item(record, TV_NAME("numeric_value"), py::reinterpret_steal<py::object>(number));
    } else if (equals(data_type, "boolean")) {
        const bool yes = truthy(value);
        set_item(record, TV_NAME("numeric_value"), py::float_(yes ? 1.0 : 0.0));
        set_item(record, TV_NAME("string_value"), yes ? TV_NAME("true") : TV_NAME("false"));
    } else {
        set_item(record, TV_NAME("string_value"), py::str(value));
    }
    LockHold hold(self);
    append_to(self, TV_NAME("_scores"), record);
    return py::none();
}

} // namespace tv::recording
