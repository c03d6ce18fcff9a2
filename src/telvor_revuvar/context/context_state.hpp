// Small helpers over a run context's state, shared by every subsystem.
#pragma once

#include <initializer_list>
#include <utility>

#include "dict_layout.hpp"
#include "py.hpp"

namespace tv {

// The run context class, once the module body has made it. Its instances keep their state in
// their attribute dictionary and the class defines no data descriptor for any state attribute,
// so state reads and writes on exactly this class go straight to that dictionary.
extern PyTypeObject* context_type;
// The class's own `_elapsed_ms` as the module made it; a replacement on the class is honoured.
extern PyObject* context_elapsed_ms;
// The class's namespace as the module made it (a copy, name -> member).
extern PyObject* context_members;

inline PyObject* state_dict(PyObject* obj) {
    if (Py_TYPE(obj) != context_type) return nullptr;
    PyObject** slot = _PyObject_GetDictPtr(obj);
    return slot ? *slot : nullptr;
}

// Whether `ctx.<name>` would find the module's own operation: `ctx` is exactly a run context,
// its state holds nothing of that name, and the class still holds the member the module made.
// A caller may then run the operation's body itself; in any other case it calls the attribute.
inline bool runs_own_operation(py::handle ctx, py::handle name) {
    PyObject* dict = state_dict(ctx.ptr());
    if (!dict || dict_lookup(dict, name.ptr())) return false;
    PyObject* own = dict_lookup(context_members, name.ptr());
    return own && _PyType_Lookup(context_type, name.ptr()) == own;
}

inline py::object get(py::handle obj, py::handle name) {
    if (PyObject* dict = state_dict(obj.ptr())) {
        if (PyObject* v = dict_lookup(dict, name.ptr()))
            return py::reinterpret_borrow<py::object>(v);
    }
    // A plain module's own global: its dictionary answers as attribute lookup would, when the
    // module type defines nothing of that name.
    if (PyModule_CheckExact(obj.ptr()) && !_PyType_Lookup(Py_TYPE(obj.ptr()), name.ptr())) {
        if (PyObject* v = module_dict_lookup(PyModule_GetDict(obj.ptr()), name.ptr()))
            return py::reinterpret_borrow<py::object>(v);
    }
    // Methods, properties, other objects, and missing state (whose AttributeError this raises).
    PyObject* v = PyObject_GetAttr(obj.ptr(), name.ptr());
    if (!v) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(v);
}

inline void put(py::handle obj, py::handle name, py::handle value) {
    if (PyObject* dict = state_dict(obj.ptr())) {
        if (PyDict_SetItem(dict, name.ptr(), value.ptr()) < 0) throw py::error_already_set();
        return;
    }
    if (PyObject_SetAttr(obj.ptr(), name.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

// The interpreter's truth test; an exception from it propagates.
inline bool truthy(py::handle value) {
    int t = PyObject_IsTrue(value.ptr());
    if (t < 0) throw py::error_already_set();
    return t == 1;
}

// Equality of values (==), as the interpreter tests it.
inline bool equals(py::handle a, py::handle b) {
    int eq = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (eq < 0) throw py::error_already_set();
    return eq == 1;
}

inline bool equals(py::handle a, const char* text) {
    if (PyUnicode_Check(a.ptr())) return PyUnicode_CompareWithASCIIString(a.ptr(), text) == 0;
    return equals(a, py::str(text));
}

// mapping[key] = value
inline void set_item(py::handle mapping, py::handle key, py::handle value) {
    if (PyObject_SetItem(mapping.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

// `callable(*args)`, where the last names' count of `args` go by keyword when `kwnames` (a
// tuple made with TV_KWNAMES) is given: one vectorcall, no argument tuple or dict built.
py::object vcall(py::handle callable, std::initializer_list<py::handle> args,
                 PyObject* kwnames = nullptr);

// `callable(**kwargs)` with a ready dict, keeping its order.
py::object call_kw(py::handle callable, py::handle kwargs);

// `obj.name(*args)` without making a bound method; the last names' count of `args` go by keyword
// when `kwnames` (a tuple made with TV_KWNAMES) is given. An attribute of that name on the
// instance, or any other override, is found as attribute lookup finds it.
py::object call_method(py::handle obj, py::handle name, std::initializer_list<py::handle> args = {},
                       PyObject* kwnames = nullptr);

// `lst.append(item)`; straight into an exact list.
void list_append(py::handle lst, py::handle item);

// The run id of the context's started run, read afresh for each send.
inline py::object run_id_of(py::handle ctx) {
    return get(get(ctx, TV_NAME("_run_info")), TV_NAME("run_id"));
}

// `ctx.<buffer_name>.append(item)` for one of a context's list buffers.
inline void append_to(py::handle ctx, py::handle buffer_name, py::handle item) {
    list_append(get(ctx, buffer_name), item);
}

// `mapping.get(key, default)` through the mapping's own `get` (an exact dict is read directly).
py::object get_item(py::handle mapping, py::handle key, py::handle dflt);

// A new dict with the given entries, in this order.
py::dict make_dict(std::initializer_list<std::pair<py::handle, py::handle>> items);

// A record of a fixed shape: `shape` is a module-lifetime dict of the keys in order (made once
// per call site by TV_RECORD_SHAPE), `values` one value a key (nullptr: none).
py::dict make_record(PyObject* shape, std::initializer_list<PyObject*> values);
PyObject* make_record_shape(std::initializer_list<const char*> keys);

// A tuple of interned keyword names, made once.
PyObject* make_kwnames(std::initializer_list<const char*> names);

// Holds a context's `_lock` (a threading.Lock, not reentrant) for one scope.
class LockHold {
  public:
    explicit LockHold(py::handle ctx);
    ~LockHold();
    LockHold(const LockHold&) = delete;
    LockHold& operator=(const LockHold&) = delete;

  private:
    py::object lock_;
    bool fast_ = false;
};

// Adds 1 to `_step_counter` and returns the new value: the position of the next record.
py::object advance_position(py::handle ctx);

// `ctx._elapsed_ms()`.
py::object elapsed_ms_of(py::handle ctx);

} // namespace tv

#define TV_RECORD_SHAPE(...)                                                                       \
    ([]() -> PyObject* {                                                                           \
        static PyObject* const shape_ = ::tv::make_record_shape({__VA_ARGS__});                    \
        return shape_;                                                                             \
    }())

#define TV_KWNAMES(...)                                                                            \
    ([]() -> PyObject* {                                                                           \
        static PyObject* const kwnames_ = ::tv::make_kwnames({__VA_ARGS__});                       \
        return kwnames_;                                                                           \
    }())
