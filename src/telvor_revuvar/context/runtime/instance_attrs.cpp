// Instance attributes read from the interpreter's inline values.
//
// In 3.11 an instance of an ordinary class keeps its attributes in an array of values placed
// before the object, indexed like the class's shared key table, until something asks for its
// `__dict__`. The generic lookup then finds an attribute in three steps: the class's own
// attribute of that name (a descriptor would win), the index of the name in the shared keys,
// and the value at that index. The first two depend only on the class, so they are cached
// against the class (version_cache.hpp); only the value is read per call.
//
// Relies on: the values pointer at obj[-4] (from CPython's internal pycore_object.h) and
// PyHeapTypeObject.ht_cached_keys as a split key table (kind from the internal pycore_dict.h):
// internal layouts that nothing promises to an extension, checked by a probe that compares
// these reads with PyObject_GetAttr on an instance of a class made for it. Also on the key table
// mirror of dict_layout.hpp, _PyType_Lookup, Py_TPFLAGS_MANAGED_DICT and type version tags.
// Falls back to: nullptr, so that the caller takes the generic lookup, when the probe fails, the
// class does not use the generic lookup, or the instance's dict has been made.
#include "runtime/instance_attrs.hpp"

#include <cstdint>

#include "runtime/dict_layout.hpp"
#include "runtime/version_cache.hpp"

namespace tv {

namespace {

using dict_detail::entries_of;
using dict_detail::find_text_key;
using dict_detail::KeysHeader;

// Where 3.11 keeps an instance's attribute values when its class gives it a managed dict: the
// word four places before the object, null once the dict is made.
PyObject* inline_values_of(PyObject* obj) {
    return reinterpret_cast<PyObject**>(obj)[-4];
}

constexpr std::uint8_t kSharedKeys = 2; // the kind of a class's shared instance key table

int g_layout_known = -1; // -1: not probed yet

const KeysHeader* shared_keys_of(PyTypeObject* tp) {
    auto* keys = reinterpret_cast<const KeysHeader*>(
        reinterpret_cast<PyHeapTypeObject*>(tp)->ht_cached_keys);
    return keys && keys->dk_kind == kSharedKeys ? keys : nullptr;
}

struct ClassNameKey {
    PyTypeObject* type; // compared, never read through
    PyObject* name;
    bool operator==(const ClassNameKey&) const = default;
};

std::uintptr_t hash_of(const ClassNameKey& key) {
    return address_hash(key.name) ^ (address_hash(key.type) >> 4);
}

// Where the class's instances keep a name among their inline values: its shared keys and the
// index of the name there, or -1 when the public lookup must answer (the class holds a
// descriptor of that name, or its instances do not share it).
struct SharedIndex {
    const KeysHeader* keys;
    Py_ssize_t index;
};

// The shared index of a name, keyed on the class and the name, made from the class (and its
// bases, whose changes change its tag).
VersionCache<ClassNameKey, SharedIndex, Depends{.types = 1, .held = 1}, 32> g_shared_indexes;

SharedIndex shared_index(PyTypeObject* tp, PyObject* name) {
    const ClassNameKey key{tp, name};
    return g_shared_indexes.get(
        key, hash_of(key), {}, {tp}, [tp, name](auto& reads, SharedIndex& at) {
            const KeysHeader* keys = shared_keys_of(tp);
            const Py_ssize_t index = keys && class_value_yields(_PyType_Lookup(tp, name))
                                         ? find_text_key(keys, name)
                                         : -1;
            at = {keys, index >= 0 ? index : -1};
            reads.hold(name);
            return true;
        });
}

// The inline values of an instance whose attribute `name` the generic lookup would find in
// them or in its class: a class with a managed dict and the generic lookup, an exact text name,
// and no dict made for the instance yet (the public lookup reads one made). nullptr otherwise.
PyObject* inline_values_for(PyObject* obj, PyObject* name) {
    PyTypeObject* tp = Py_TYPE(obj);
    if (!PyType_HasFeature(tp, Py_TPFLAGS_MANAGED_DICT) ||
        tp->tp_getattro != PyObject_GenericGetAttr || !PyUnicode_CheckExact(name))
        return nullptr;
    return inline_values_of(obj);
}

PyObject* read(PyObject* obj, PyObject* name) {
    PyObject* values = inline_values_for(obj, name);
    if (!values) return nullptr;
    PyTypeObject* tp = Py_TYPE(obj);
    const SharedIndex at = shared_index(tp, name);
    // The shared keys are checked again: they are read through, not part of the class's tag.
    if (at.index < 0 || !at.keys || shared_keys_of(tp) != at.keys ||
        at.index >= at.keys->dk_nentries || entries_of(at.keys)[at.index].key != name)
        return nullptr;
    return reinterpret_cast<PyObject**>(
        values)[at.index]; // nullptr once deleted: the public lookup
}

// What the class holds under a name as a method (a function or a method descriptor), keyed on
// the class and the name, made from the class; nullptr when it holds no method of that name.
// Borrowed: the class holds it while its tag is unchanged.
VersionCache<ClassNameKey, PyObject*, Depends{.types = 1, .held = 1}, 32> g_class_methods;

PyObject* class_method(PyTypeObject* tp, PyObject* name) {
    const ClassNameKey key{tp, name};
    return g_class_methods.get(
        key, hash_of(key), {}, {tp}, [tp, name](auto& reads, PyObject*& method) {
            PyObject* found = _PyType_Lookup(tp, name);
            method = found && PyType_HasFeature(Py_TYPE(found), Py_TPFLAGS_METHOD_DESCRIPTOR)
                         ? found
                         : nullptr;
            reads.hold(name); // freeing a text runs no code
            return true;
        });
}

PyObject* method_of(PyObject* obj, PyObject* name) {
    PyObject* values = inline_values_for(obj, name);
    if (!values) return nullptr;
    PyTypeObject* tp = Py_TYPE(obj);
    PyObject* method = class_method(tp, name);
    if (!method) return nullptr;
    // The instance's own value would win over a method: look for the name in its values, with
    // the class's shared keys as they are now.
    const KeysHeader* keys = shared_keys_of(tp);
    if (!keys) return nullptr;
    const Py_ssize_t index = find_text_key(keys, name);
    if (index == dict_detail::kAbsent) return method;
    if (index < 0 || index >= keys->dk_nentries) return nullptr;
    return reinterpret_cast<PyObject**>(values)[index] ? nullptr : method;
}

// Makes a class and an instance with two attributes, and compares the reads with the public
// lookup: each attribute, a name the instance lacks, and a name its class defines.
bool probe() {
    PyObject* cls = PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyType_Type), "s()N",
                                          "tv_probe_instance", PyDict_New());
    PyObject* obj = cls ? PyObject_CallNoArgs(cls) : nullptr;
    PyObject* a = PyUnicode_InternFromString("tv_probe_first");
    PyObject* b = PyUnicode_InternFromString("tv_probe_second");
    PyObject* absent = PyUnicode_InternFromString("tv_probe_absent");
    PyObject* va = PyLong_FromLong(12345);
    PyObject* vb = PyUnicode_FromString("second value");
    bool ok = obj && a && b && absent && va && vb && PyObject_SetAttr(obj, a, va) == 0 &&
              PyObject_SetAttr(obj, b, vb) == 0 && inline_values_of(obj) != nullptr;
    ok = ok && read(obj, a) == va && read(obj, b) == vb && read(obj, absent) == nullptr;
    ok = ok && read(obj, a) == va; // from the cache
    // A plain class value leaves the instance's own in front; a property does not.
    ok = ok && PyObject_SetAttr(cls, b, Py_None) == 0 && read(obj, b) == vb;
    PyObject* property =
        ok ? PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyProperty_Type), Py_None) : nullptr;
    ok = ok && property && PyObject_SetAttr(cls, b, property) == 0 && read(obj, b) == nullptr;
    Py_XDECREF(property);
    Py_XDECREF(vb);
    Py_XDECREF(va);
    Py_XDECREF(absent);
    Py_XDECREF(b);
    Py_XDECREF(a);
    Py_XDECREF(obj);
    Py_XDECREF(cls);
    PyErr_Clear();
    return ok;
}

// Whether the inline values and shared keys are where this file reads them, probed once.
bool layout_known() {
    if (g_layout_known < 0) g_layout_known = dict_layout_known() && probe();
    return g_layout_known;
}

} // namespace

bool class_value_yields(PyObject* class_attr) {
    if (!class_attr) return true;
    PyTypeObject* t = Py_TYPE(class_attr);
    return PyType_HasFeature(t, Py_TPFLAGS_IMMUTABLETYPE) && !t->tp_descr_set;
}

PyObject* inline_instance_attr(PyObject* obj, PyObject* name) {
    return layout_known() ? read(obj, name) : nullptr;
}

PyObject* class_method_of(PyObject* obj, PyObject* name) {
    return layout_known() ? method_of(obj, name) : nullptr;
}

bool inline_values_known() {
    return layout_known();
}

} // namespace tv
