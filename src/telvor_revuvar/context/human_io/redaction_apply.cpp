// Applying the installed redaction function: to one text, and to the texts inside nested
// mappings and lists, which always come back as new containers.
#include "context_state.hpp"
#include "errors.hpp"
#include "human_io/human_io.hpp"

namespace tv::human_io {

namespace {

// One level of the interpreter's recursion budget, so data that contains itself raises
// RecursionError instead of exhausting the C stack. Left on every way out of the scope.
class RecursionScope {
  public:
    RecursionScope() {
        if (Py_EnterRecursiveCall(" while redacting nested data")) throw py::error_already_set();
    }
    ~RecursionScope() { Py_LeaveRecursiveCall(); }
    RecursionScope(const RecursionScope&) = delete;
    RecursionScope& operator=(const RecursionScope&) = delete;
};

// The installed redaction function, or an empty handle when redaction is not active.
py::object active_redaction(py::handle self) {
    py::object fn = get(self, TV_NAME("_content_redact_fn"));
    return truthy(fn) ? fn : py::object();
}

py::object redact_value(const py::object& fn, py::handle data);

py::dict copy_mapping(const py::object& fn, py::handle data) {
    py::dict out;
    if (PyDict_CheckExact(data.ptr())) {
        PyObject *key, *value;
        Py_ssize_t it = 0;
        const Py_ssize_t size = PyDict_GET_SIZE(data.ptr());
        while (PyDict_Next(data.ptr(), &it, &key, &value)) {
            // Owned for the walk: a redaction function written in Python may touch the mapping.
            auto k = py::reinterpret_borrow<py::object>(key);
            auto v = py::reinterpret_borrow<py::object>(value);
            set_item(out, k, redact_value(fn, v));
            // As a walk over items() would: a mapping changed underneath gives no mixed copy.
            if (PyDict_GET_SIZE(data.ptr()) != size)
                throw_error(PyExc_RuntimeError, "dictionary changed size during iteration");
        }
    } else {
        // A subclass may keep its own order (an OrderedDict after move_to_end): ask it.
        for (py::handle item : py::iter(get(data, TV_NAME("items"))())) {
            py::tuple kv(py::reinterpret_borrow<py::object>(item));
            set_item(out, kv[0], redact_value(fn, kv[1]));
        }
    }
    return out;
}

py::list copy_list(const py::object& fn, py::handle data) {
    py::list out;
    auto append = [&](py::handle element) {
        if (PyList_Append(out.ptr(), redact_value(fn, element).ptr()) < 0)
            throw py::error_already_set();
    };
    if (PyList_CheckExact(data.ptr())) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(data.ptr()); ++i)
            append(py::reinterpret_borrow<py::object>(PyList_GET_ITEM(data.ptr(), i)));
    } else {
        for (py::handle element : py::iter(data))
            append(element);
    }
    return out;
}

py::object redact_value(const py::object& fn, py::handle data) {
    PyObject* d = data.ptr();
    if (PyUnicode_Check(d)) {
        if (!fn || PyUnicode_GET_LENGTH(d) == 0) return py::reinterpret_borrow<py::object>(data);
        // The function takes exact text; a subclass instance passes its text.
        PyObject* text = PyUnicode_CheckExact(d) ? Py_NewRef(d) : PyUnicode_FromObject(d);
        if (!text) throw py::error_already_set();
        return fn(py::reinterpret_steal<py::object>(text));
    }
    const bool mapping = PyDict_Check(d);
    if (!mapping && !PyList_Check(d)) return py::reinterpret_borrow<py::object>(data);
    py::object copy;
    {
        RecursionScope depth;
        copy = mapping ? py::object(copy_mapping(fn, data)) : py::object(copy_list(fn, data));
    }
    return copy;
}

} // namespace

// Arguments: self, text.
py::object redact_text(Args a) {
    py::object fn = active_redaction(a[0]);
    if (!fn || PyUnicode_GET_LENGTH(a[1]) == 0) return py::reinterpret_borrow<py::object>(a[1]);
    return fn(py::handle(a[1]));
}

py::object redact_text_of(py::handle self, py::handle text) {
    if (runs_own_operation(self, TV_NAME("_redact_text"))) {
        PyObject* fn = get(self, TV_NAME("_content_redact_fn")).ptr(); // the state keeps it alive
        if (fn == Py_None || PyUnicode_GET_LENGTH(text.ptr()) == 0)
            return py::reinterpret_borrow<py::object>(text);
        if (is_redaction_function(fn)) return vcall(fn, {text});
    }
    // Any other function is called by the operation, which tests its result.
    return call_method(self, TV_NAME("_redact_text"), {text});
}

// Arguments: self, data.
py::object redact_dict(Args a) {
    return redact_value(active_redaction(a[0]), a[1]);
}

} // namespace tv::human_io
