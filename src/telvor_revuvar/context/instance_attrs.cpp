// Instance attributes read from the interpreter's inline values.
//
// In 3.11 an instance of an ordinary class keeps its attributes in an array of values placed
// before the object, indexed like the class's shared key table, until something asks for its
// `__dict__`. The generic lookup then finds an attribute in three steps: the class's own
// attribute of that name (a descriptor would win), the index of the name in the shared keys,
// and the value at that index. The first two depend only on the class, so their answer is kept
// against the class's version tag, which the interpreter changes whenever the class or a base
// changes; only the value is read per call. The places of the values pointer and of the shared
// keys are the 3.11 ones (stable in every patch release); a probe compares this read with
// PyObject_GetAttr on an instance of a class made for it before it is trusted.
#include "instance_attrs.hpp"

#include <cstdint>

#include "address_cache.hpp"
#include "dict_layout.hpp"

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

// What the class answered for a name: the index of the name in its shared keys, or -1 when
// the public lookup must answer (the class holds a descriptor of that name, or its instances do
// not share it).
struct ClassAnswer {
    PyObject* name; // owned
    unsigned int tag;
    const KeysHeader* keys;
    Py_ssize_t index;
};
constexpr std::size_t kSlots = 32;
ClassAnswer g_answers[kSlots]; // guarded by the GIL
int g_layout_known = -1;       // -1: not probed yet

const KeysHeader* shared_keys_of(PyTypeObject* tp) {
    auto* keys = reinterpret_cast<const KeysHeader*>(
        reinterpret_cast<PyHeapTypeObject*>(tp)->ht_cached_keys);
    return keys && keys->dk_kind == kSharedKeys ? keys : nullptr;
}

ClassAnswer& answer_slot(PyObject* name, unsigned int tag) {
    return window_slot(
        g_answers, kSlots, reinterpret_cast<std::uintptr_t>(name) ^ tag,
        [&](const ClassAnswer& a) { return a.name == name && a.tag == tag; },
        [](const ClassAnswer& a) { return !a.name; });
}

// Whether what the class holds under the name leaves an instance's own value in front, as the
// generic lookup decides: nothing, or a value of a built-in type that is no data descriptor (a
// dataclass field's default). A built-in type never changes, so neither does that answer.
bool instance_value_wins(PyObject* class_attr) {
    if (!class_attr) return true;
    PyTypeObject* t = Py_TYPE(class_attr);
    return !PyType_HasFeature(t, Py_TPFLAGS_HEAPTYPE) && !t->tp_descr_set;
}

TV_RENEWAL Py_ssize_t class_answer(PyTypeObject* tp, PyObject* name) {
    // The lookup also gives the class a valid version tag when it can have one.
    if (!instance_value_wins(_PyType_Lookup(tp, name))) return -1;
    const KeysHeader* keys = shared_keys_of(tp);
    const Py_ssize_t index = keys ? find_text_key(keys, name) : -1;
    if (PyType_HasFeature(tp, Py_TPFLAGS_VALID_VERSION_TAG)) {
        ClassAnswer& a = answer_slot(name, tp->tp_version_tag);
        Py_XSETREF(a.name, Py_NewRef(name));
        a.tag = tp->tp_version_tag;
        a.keys = keys;
        a.index = index >= 0 ? index : -1;
    }
    return index >= 0 ? index : -1;
}

PyObject* read(PyObject* obj, PyObject* name) {
    PyTypeObject* tp = Py_TYPE(obj);
    if (!PyType_HasFeature(tp, Py_TPFLAGS_MANAGED_DICT) ||
        tp->tp_getattro != PyObject_GenericGetAttr || !PyUnicode_CheckExact(name))
        return nullptr;
    PyObject* values = inline_values_of(obj);
    if (!values) return nullptr; // the instance's dict is made: the public lookup reads it
    Py_ssize_t index = -1;
    const KeysHeader* keys = nullptr;
    if (PyType_HasFeature(tp, Py_TPFLAGS_VALID_VERSION_TAG)) {
        const ClassAnswer& a = answer_slot(name, tp->tp_version_tag);
        if (a.name == name && a.tag == tp->tp_version_tag) {
            index = a.index;
            keys = a.keys;
        }
    }
    if (!keys) {
        index = class_answer(tp, name);
        keys = shared_keys_of(tp);
    }
    if (index < 0 || !keys || shared_keys_of(tp) != keys || index >= keys->dk_nentries ||
        entries_of(keys)[index].key != name)
        return nullptr;
    return reinterpret_cast<PyObject**>(values)[index]; // nullptr once deleted: the public lookup
}

// What a class holds under a name as a method, kept against its version tag.
struct MethodAnswer {
    PyObject* name; // owned
    unsigned int tag;
    // Borrowed, or nullptr when the name is no method of the class: the class holds it for as
    // long as its version tag is the one kept, and no other class ever takes that tag.
    PyObject* method;
};
MethodAnswer g_methods[kSlots]; // guarded by the GIL

// The class's answer looked up afresh and kept in `a`.
TV_RENEWAL PyObject* renew_class_method(PyTypeObject* tp, PyObject* name, unsigned int tag,
                                        MethodAnswer& a) {
    PyObject* found = _PyType_Lookup(tp, name);
    PyObject* method =
        found && PyType_HasFeature(Py_TYPE(found), Py_TPFLAGS_METHOD_DESCRIPTOR) ? found : nullptr;
    // Only a tag the class still has after the lookup identifies this version of it.
    if (PyType_HasFeature(tp, Py_TPFLAGS_VALID_VERSION_TAG) && tp->tp_version_tag == tag) {
        Py_XSETREF(a.name, Py_NewRef(name)); // freeing a text runs no code
        a.tag = tag;
        a.method = method;
    }
    return method;
}

PyObject* class_method(PyTypeObject* tp, PyObject* name) {
    const unsigned int tag = tp->tp_version_tag;
    MethodAnswer& a = window_slot(
        g_methods, kSlots, reinterpret_cast<std::uintptr_t>(name) ^ tag,
        [&](const MethodAnswer& e) { return e.name == name && e.tag == tag; },
        [](const MethodAnswer& e) { return !e.name; });
    if (a.name == name && a.tag == tag) return a.method;
    return renew_class_method(tp, name, tag, a);
}

PyObject* method_of(PyObject* obj, PyObject* name) {
    PyTypeObject* tp = Py_TYPE(obj);
    if (!PyType_HasFeature(tp, Py_TPFLAGS_MANAGED_DICT) ||
        !PyType_HasFeature(tp, Py_TPFLAGS_VALID_VERSION_TAG) ||
        tp->tp_getattro != PyObject_GenericGetAttr || !PyUnicode_CheckExact(name))
        return nullptr;
    PyObject* values = inline_values_of(obj);
    if (!values) return nullptr; // the instance's dict is made: the public lookup reads it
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
    ok = ok && read(obj, a) == va; // the kept class answer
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
