// Small helpers over a run context's state, shared by every subsystem.
// Relies on: the run context class's type version tag (state_class_cache, version_cache.hpp),
// and in context_state.cpp on the dict layout, inline values and lock fast paths.
// Falls back to: PyObject_GetAttr and PyObject_SetAttr for any object but an exact run context
// whose class leaves its state to the instance dict.
#pragma once

#include <initializer_list>
#include <utility>

#include "runtime/context_class.hpp"
#include "runtime/dict_layout.hpp"
#include "runtime/instance_attrs.hpp"
#include "runtime/py.hpp"
#include "runtime/record_shape.hpp"
#include "runtime/version_cache.hpp"

namespace tv {

// The run context class, once the module body has made it. Its instances keep their state in
// their attribute dictionary.
extern PyTypeObject* context_type;
// A copy of the class's namespace as the module made it: what its own methods were.
extern PyObject* context_own_namespace;

// Whether the run context class lets attribute access read and write a context's state names
// straight in the instance dict (see state_class_cache in context_state.cpp). State names are
// the context's own attributes: never a special name (`__dict__`, `__class__`, ...) nor one of
// the class's own properties.
using StateClassCache = VersionCache<NoKey, bool, Depends{.types = 1}>;
extern StateClassCache state_class_cache;
[[gnu::cold, gnu::noinline]] bool refill_state_class();

inline bool state_lives_in_dict() {
    const bool* plain = state_class_cache.find({}, 0, {}, {context_type});
    return plain ? *plain : refill_state_class();
}

// The attribute dict of an instance of exactly the run context class (borrowed), read at its
// dict slot, when attribute access would read and write its state there; nullptr for any other
// object, for a class that holds a data descriptor of a state name (a property, a mock patched
// onto it), and before the instance has a dict.
inline PyObject* state_dict(PyObject* obj) {
    if (Py_TYPE(obj) != context_type || !state_lives_in_dict()) return nullptr;
    return *context_dict_slot(obj);
}

// A plain module's own global, borrowed, as attribute lookup finds it when the module type
// defines nothing of that name; nullptr when absent (attribute lookup then decides).
PyObject* module_global(PyObject* module, PyObject* name);

// `obj.name`: a context's state straight from its dict, a module's global from the module's,
// an instance's attribute from its inline values, anything else by attribute lookup. Out of line:
// every recorder reads several names a call, and one shared copy stays in the instruction cache.
py::object get(py::handle obj, py::handle name);

// `dict[name] = value` into a context's state dict (see put).
void put_state(PyObject* dict, PyObject* name, PyObject* value);

inline void put(py::handle obj, py::handle name, py::handle value) {
    if (PyObject* dict = state_dict(obj.ptr())) {
        put_state(dict, name.ptr(), value.ptr());
        return;
    }
    if (PyObject_SetAttr(obj.ptr(), name.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

// The new reference a C-API call gave back, owned; the error it raised when it gave none.
inline py::object owned(PyObject* made) {
    if (!made) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(made);
}

// The interpreter's truth test; an exception from it propagates. The singletons, exact texts,
// lists and dicts (whose tests run no code) are answered in place.
inline bool truthy(py::handle value) {
    PyObject* v = value.ptr();
    if (v == Py_True) return true;
    if (v == Py_False || v == Py_None) return false;
    if (PyUnicode_CheckExact(v) && PyUnicode_IS_READY(v)) return PyUnicode_GET_LENGTH(v) != 0;
    if (PyList_CheckExact(v)) return PyList_GET_SIZE(v) != 0;
    if (PyDict_CheckExact(v)) return PyDict_GET_SIZE(v) != 0;
    int t = PyObject_IsTrue(v);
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

// mapping[key] = value; straight into an exact dict.
inline void set_item(py::handle mapping, py::handle key, py::handle value) {
    const int failed = PyDict_CheckExact(mapping.ptr())
                           ? PyDict_SetItem(mapping.ptr(), key.ptr(), value.ptr())
                           : PyObject_SetItem(mapping.ptr(), key.ptr(), value.ptr());
    if (failed < 0) throw py::error_already_set();
}

// `callable(*args)`, where the last names' count of `args` go by keyword when `kwnames` (a
// tuple made with TV_KWNAMES) is given: one vectorcall, no argument tuple or dict built.
py::object vcall(py::handle callable, std::initializer_list<py::handle> args,
                 PyObject* kwnames = nullptr);

// `callable(**kwargs)` with a ready dict, keeping its order.
py::object call_kw(py::handle callable, py::handle kwargs);

// `obj.name(*args)` without making a bound method; the last names' count of `args` go by
// keyword when `kwnames` (a tuple made with TV_KWNAMES) is given.
py::object call_method(py::handle obj, py::handle name, std::initializer_list<py::handle> args = {},
                       PyObject* kwnames = nullptr);

// Whether `ctx.<name>` is the class's own method as the module made it: an exact run context
// whose instance dictionary does not hold the name, and whose class still holds the original.
// A caller may then run the method's body directly; in every other case it calls the method.
bool own_method(py::handle ctx, py::handle name);

// `lst.append(item)`; straight into an exact list.
void list_append(py::handle lst, py::handle item);

// The run id of the context's started run, read afresh for each send.
inline py::object run_id_of(py::handle ctx) {
    return get(get(ctx, TV_NAME("_run_info")), TV_NAME("run_id"));
}

// `ctx.<buffer_name>.append(item)` for one of a context's list buffers.
void append_to(py::handle ctx, py::handle buffer_name, py::handle item);

// `mapping.get(key, default)` through the mapping's own `get` (an exact dict is read directly).
py::object get_item(py::handle mapping, py::handle key, py::handle dflt);

// A new dict with the given entries, in this order.
py::dict make_dict(std::initializer_list<std::pair<py::handle, py::handle>> items);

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

// `value + 1`, as the interpreter adds it (an exact integer without a temporary).
py::object plus_one(py::handle value);

// Adds 1 to `_step_counter` and returns the new value: the position of the next record.
py::object advance_position(py::handle ctx);

// The state dict (borrowed) of an exact run context whose `_elapsed_ms` is the module's own:
// neither its instance dict nor its class put another in place. nullptr otherwise: the caller
// then calls the method.
PyObject* own_elapsed_state(py::handle ctx);

} // namespace tv
