// Applying the installed redaction function: to one text, and to the texts inside nested
// mappings and lists, which always come back as new containers.
#include "human_io/human_io.hpp"
#include "runtime/context_state.hpp"
#include "runtime/errors.hpp"
#include "runtime/stack_guard.hpp"

namespace tv::human_io {

namespace {

// One level of the interpreter's recursion budget, so data that contains itself raises
// RecursionError instead of exhausting the C stack. Left on every way out of the scope.
class RecursionScope {
  public:
    RecursionScope() {
        ensure_stack(" while redacting nested data");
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

bool is_container(PyObject* v) {
    return PyDict_Check(v) || PyList_Check(v);
}

// With no redaction active only the containers are new. While the data holds nothing but exact
// dicts with exact text keys, exact lists and values of other kinds, none of the caller's code
// can run on the way (no hash, comparison or iteration of theirs), so each dict is copied whole,
// its key table cloned, each list sliced whole, and only the nested containers are replaced by
// their own copies: the same result as the walk. An empty handle (and no error) when the data
// holds anything else; the walk then takes it from the start.
py::object copy_plain(PyObject* d) {
    RecursionScope depth;
    if (PyDict_CheckExact(d)) {
        auto copy = py::reinterpret_steal<py::object>(PyDict_Copy(d));
        if (!copy) throw py::error_already_set();
        PyObject *key, *value;
        Py_ssize_t it = 0;
        while (PyDict_Next(copy.ptr(), &it, &key, &value)) {
            if (!PyUnicode_CheckExact(key)) return py::object();
            if (!is_container(value)) continue;
            py::object inner = copy_plain(value);
            if (!inner) return py::object();
            // Replacing the value of a present key leaves the iteration valid.
            if (PyDict_SetItem(copy.ptr(), key, inner.ptr()) < 0) throw py::error_already_set();
        }
        return copy;
    }
    if (!PyList_CheckExact(d)) return py::object();
    const Py_ssize_t n = PyList_GET_SIZE(d);
    auto copy = py::reinterpret_steal<py::object>(PyList_GetSlice(d, 0, n));
    if (!copy) throw py::error_already_set();
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* element = PyList_GET_ITEM(copy.ptr(), i);
        if (!is_container(element)) continue;
        py::object inner = copy_plain(element);
        if (!inner) return py::object();
        PyList_SetItem(copy.ptr(), i, inner.release().ptr()); // steals; cannot fail in range
    }
    return copy;
}

py::object redact_value(const py::object& fn, py::handle data) {
    PyObject* d = data.ptr();
    if (!fn && (PyDict_CheckExact(d) || PyList_CheckExact(d)))
        if (py::object copy = copy_plain(d)) return copy;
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
    if (own_method(self, TV_NAME("_redact_text"))) {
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

// The method's body gives the text back itself when no redaction is active.
TextRedaction::TextRedaction(py::handle ctx)
    : ctx_(ctx), as_given_(own_method(ctx, TV_NAME("_redact_text")) && !active_redaction(ctx)) {}

py::object TextRedaction::operator()(py::handle text) const {
    if (as_given_) return py::reinterpret_borrow<py::object>(text);
    return redact_text_of(ctx_, text);
}

py::object redact_dict_of(py::handle ctx, py::handle data) {
    if (own_method(ctx, TV_NAME("_redact_dict"))) return redact_value(active_redaction(ctx), data);
    return call_method(ctx, TV_NAME("_redact_dict"), {data});
}

} // namespace tv::human_io
