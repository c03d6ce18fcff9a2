// JSON-safe forms of LLM payloads: what already serialises is kept as it is (no copy); anything
// else is walked and whatever JSON cannot carry becomes a placeholder text, so storing a full
// capture never breaks the recorder.
#include <algorithm>
#include <vector>

#include "recording/recorders.hpp"
#include "runtime/stack_guard.hpp"

namespace tv::recording {

namespace {

// The containers and model objects being walked, from the payload down to the current value. A
// value met again on this path contains itself: it gets a placeholder instead of an endless walk.
using Path = std::vector<PyObject*>;

// One level of the interpreter's recursion budget, so nesting deeper than the host allows
// raises RecursionError instead of exhausting the C stack. Left on every way out of the scope.
class WalkLevel {
  public:
    WalkLevel(Path& path, PyObject* value) : path_(path) {
        ensure_stack(" while making a payload JSON-safe");
        if (Py_EnterRecursiveCall(" while making a payload JSON-safe"))
            throw py::error_already_set();
        path_.push_back(value);
    }
    ~WalkLevel() {
        path_.pop_back();
        Py_LeaveRecursiveCall();
    }
    WalkLevel(const WalkLevel&) = delete;
    WalkLevel& operator=(const WalkLevel&) = delete;

  private:
    Path& path_;
};

py::object placeholder(const char* what, py::handle value) {
    PyObject* name = PyType_GetName(Py_TYPE(value.ptr()));
    if (!name) throw py::error_already_set();
    PyObject* text = PyUnicode_FromFormat("<%s: %U>", what, name);
    Py_DECREF(name);
    if (!text) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(text);
}

// True when `json.dumps(value)` succeeds; false when it refuses the value with a type or value
// error. Any other error of the serializer reaches the caller.
bool serialises(py::handle dumps, py::handle value) {
    PyObject* text = PyObject_CallOneArg(dumps.ptr(), value.ptr());
    if (text) {
        Py_DECREF(text);
        return true;
    }
    if (PyErr_ExceptionMatches(PyExc_TypeError) || PyErr_ExceptionMatches(PyExc_ValueError)) {
        PyErr_Clear();
        return false;
    }
    throw py::error_already_set();
}

// The function that importing the module bound as `_safe_json_payload`; kept for good (raw: no
// destructor may run after the interpreter has finalised).
PyObject* g_own_function = nullptr;

py::object walk(py::handle dumps, py::handle value, Path& path);

// `_safe_json_payload(value)` as the module's own code calls it, by name in the module namespace,
// so a replacement sees every inner call of the walk too. While the name still holds the module's
// own function, the walk goes on natively along the same path.
py::object walk_by_name(py::handle dumps, py::handle value, Path& path) {
    py::object fn = glob(TV_NAME("_safe_json_payload"));
    if (fn.ptr() == g_own_function) return walk(dumps, value, path);
    return vcall(fn, {value});
}

py::dict walk_mapping(py::handle dumps, py::handle value, Path& path) {
    // A snapshot of the entries: a model object met during the walk may change the mapping.
    py::object items = PyDict_CheckExact(value.ptr())
                           ? py::reinterpret_steal<py::object>(PyDict_Items(value.ptr()))
                           : py::list(get(value, TV_NAME("items"))());
    if (!items) throw py::error_already_set();
    py::dict out;
    for (py::handle item : items) {
        py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
        set_item(out, kv[0], walk_by_name(dumps, kv[1], path));
    }
    return out;
}

py::list walk_sequence(py::handle dumps, py::handle value, Path& path) {
    py::list elements = PyList_CheckExact(value.ptr()) || PyTuple_CheckExact(value.ptr())
                            ? py::reinterpret_steal<py::list>(PySequence_List(value.ptr()))
                            : py::list(py::iter(value));
    if (!elements) throw py::error_already_set();
    py::list out;
    for (py::handle element : elements)
        if (PyList_Append(out.ptr(), walk_by_name(dumps, element, path).ptr()) < 0)
            throw py::error_already_set();
    return out;
}

// The walked result of `value.<method>()` when the value offers the method and both the call and
// the walk succeed; an empty handle otherwise. Only a missing attribute counts as "not offered":
// another failure of the attribute lookup reaches the caller.
py::object walk_converted(py::handle dumps, py::handle value, py::handle method, Path& path) {
    PyObject* bound = nullptr;
    if (_PyObject_LookupAttr(value.ptr(), method.ptr(), &bound) < 0) throw py::error_already_set();
    if (!bound) return py::object();
    auto convert = py::reinterpret_steal<py::object>(bound);
    try {
        return walk_by_name(dumps, convert(), path);
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
        return py::object();
    }
}

py::object walk(py::handle dumps, py::handle value, Path& path) {
    if (serialises(dumps, value)) return py::reinterpret_borrow<py::object>(value);
    PyObject* v = value.ptr();
    if (std::find(path.begin(), path.end(), v) != path.end()) return placeholder("circular", value);
    WalkLevel level(path, v);
    if (PyDict_Check(v)) return walk_mapping(dumps, value, path);
    if (PyList_Check(v) || PyTuple_Check(v)) return walk_sequence(dumps, value, path);
    if (py::object dumped = walk_converted(dumps, value, TV_NAME("model_dump"), path))
        return dumped;
    if (py::object dumped = walk_converted(dumps, value, TV_NAME("dict"), path)) return dumped;
    return placeholder("unserializable", value);
}

py::object safe_json(py::handle value) {
    py::object dumps = py::module_::import("json").attr(TV_NAME("dumps"));
    Path path;
    return walk(dumps, value, path);
}

} // namespace

void adopt_own_payload_function(py::handle fn) {
    Py_XSETREF(g_own_function, Py_NewRef(fn.ptr()));
}

py::object safe_json_payload_by_name(py::handle value) {
    py::object fn = glob(TV_NAME("_safe_json_payload"));
    if (fn.ptr() == g_own_function) return safe_json(value);
    return vcall(fn, {value});
}

py::object safe_json_payload(Args a) {
    return safe_json(a[0]);
}

} // namespace tv::recording
