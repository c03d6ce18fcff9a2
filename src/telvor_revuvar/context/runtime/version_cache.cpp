// The version tags that the caches rely on, read and checked here.
// Relies on: PyDictObject.ma_version_tag; PyTypeObject.tp_version_tag with
// Py_TPFLAGS_VALID_VERSION_TAG; _PyType_Lookup, to have a type given a tag. The probe checks that
// each dict change and each new dict gives a tag not seen before, and that changing a base takes
// its subclass's tag away until the next lookup gives both new ones.
// Falls back to: caching nothing at all (tags_trusted() is false) when the probe fails.
#include "runtime/version_cache.hpp"

namespace tv::version_detail {

namespace {

bool valid(PyTypeObject* type) {
    return PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG);
}

// A dict gets a new tag at every insertion, replacement and deletion, and a new dict one never
// seen before.
bool dict_tags_change() {
    PyObject* d = PyDict_New();
    PyObject* key = PyUnicode_InternFromString("tv_probe_tag_key");
    bool ok = d && key;
    std::uint64_t seen[6] = {};
    std::size_t n = 0;
    if (ok) seen[n++] = tag_of(d);
    ok = ok && PyDict_SetItem(d, key, Py_None) == 0;
    if (ok) seen[n++] = tag_of(d);
    ok = ok && PyDict_SetItem(d, key, Py_True) == 0;
    if (ok) seen[n++] = tag_of(d);
    ok = ok && PyDict_DelItem(d, key) == 0;
    if (ok) seen[n++] = tag_of(d);
    ok = ok && PyDict_SetItem(d, key, Py_None) == 0;
    if (ok) seen[n++] = tag_of(d);
    PyObject* other = ok ? PyDict_New() : nullptr;
    if (other) seen[n++] = tag_of(other);
    ok = ok && other && n == 6;
    for (std::size_t i = 0; ok && i < n; ++i)
        for (std::size_t j = i + 1; ok && j < n; ++j)
            ok = seen[i] != seen[j];
    Py_XDECREF(other);
    Py_XDECREF(key);
    Py_XDECREF(d);
    PyErr_Clear();
    return ok;
}

// A lookup gives a class and its subclass tags of their own; changing the base takes both away
// (the tags read 0), and the next lookup gives new ones.
bool type_tags_change() {
    PyObject* base = PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyType_Type), "s()N",
                                           "tv_probe_tag_base", PyDict_New());
    PyObject* sub = base ? PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyType_Type), "s(O)N",
                                                 "tv_probe_tag_sub", base, PyDict_New())
                         : nullptr;
    bool ok = base && sub;
    auto* b = reinterpret_cast<PyTypeObject*>(base);
    auto* s = reinterpret_cast<PyTypeObject*>(sub);
    const unsigned int b0 = ok ? type_tag_now(b) : 0;
    const unsigned int s0 = ok ? type_tag_now(s) : 0;
    ok = ok && b0 && s0 && b0 != s0;
    ok = ok && PyObject_SetAttrString(base, "tv_probe_attribute", Py_None) == 0;
    ok = ok && tag_of(b) == 0 && tag_of(s) == 0 && !valid(b) && !valid(s);
    const unsigned int s1 = ok ? type_tag_now(s) : 0;
    const unsigned int b1 = ok ? type_tag_now(b) : 0;
    ok = ok && b1 && s1 && b1 != b0 && b1 != s0 && s1 != s0 && s1 != b0 && b1 != s1;
    Py_XDECREF(sub);
    Py_XDECREF(base);
    PyErr_Clear();
    return ok;
}

} // namespace

unsigned int type_tag_now(PyTypeObject* type) {
    // A lookup of any name gives the type (and its bases) a valid tag when it can have one.
    if (!valid(type)) _PyType_Lookup(type, TV_NAME("__class__").ptr());
    return valid(type) ? tag_of(type) : 0;
}

bool tags_trusted() {
    static const bool trusted = dict_tags_change() && type_tags_change();
    return trusted;
}

} // namespace tv::version_detail

bool tv::version_tags_trusted() {
    return version_detail::tags_trusted();
}
