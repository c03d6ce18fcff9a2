// The run context class: made from a slot table so that its instances hold their dict at a fixed
// place, and otherwise what a class statement makes: `object` as the only base, subclassable,
// instances with an attribute dict and weak references, collected by the cycle collector.
// Uses only the public C API (PyType_FromSpec, with the dict and weak reference offsets given as
// the `__dictoffset__` and `__weaklistoffset__` members).
#include "runtime/context_class.hpp"

#include <cstddef>
#include <string>

#include <structmember.h>

namespace tv {

namespace {

ContextLayout* layout(PyObject* self) {
    return reinterpret_cast<ContextLayout*>(self);
}

int context_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self)); // an instance of a heap type holds its type
    Py_VISIT(layout(self)->dict);
    return 0;
}

int context_clear(PyObject* self) {
    Py_CLEAR(layout(self)->dict);
    return 0;
}

// Also the last step of a subclass instance's dealloc, which leaves the dict, the weak
// references and the reference to the type to the base that holds them.
void context_dealloc(PyObject* self) {
    PyTypeObject* tp = Py_TYPE(self);
    // A `__del__` put on the class later runs as it would on any class, and may resurrect.
    if (tp->tp_finalize && PyObject_CallFinalizerFromDealloc(self) < 0) return;
    PyObject_GC_UnTrack(self);
    Py_TRASHCAN_BEGIN(self, context_dealloc) if (layout(self)->weaklist)
        PyObject_ClearWeakRefs(self);
    Py_CLEAR(layout(self)->dict);
    tp->tp_free(self);
    Py_DECREF(tp);
    Py_TRASHCAN_END
}

PyGetSetDef context_getset[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The two offset entries place the dict and the weak references; they are not class members.
PyMemberDef context_members[] = {
    {"__dictoffset__", T_PYSSIZET, offsetof(ContextLayout, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(ContextLayout, weaklist), READONLY, nullptr},
    {"__weakref__", T_OBJECT, offsetof(ContextLayout, weaklist), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

} // namespace

py::object make_context_class(const char* name, const char* doc, py::str module_name,
                              py::dict members) {
    // The interpreter copies the name and the doc into the class.
    const std::string qualified = std::string(module_name) + "." + name;
    PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>(doc)},
        {Py_tp_dealloc, reinterpret_cast<void*>(context_dealloc)},
        {Py_tp_traverse, reinterpret_cast<void*>(context_traverse)},
        {Py_tp_clear, reinterpret_cast<void*>(context_clear)},
        {Py_tp_getset, context_getset},
        {Py_tp_members, context_members},
        {0, nullptr},
    };
    PyType_Spec layout_and_slots = {qualified.c_str(), static_cast<int>(sizeof(ContextLayout)), 0,
                                    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
                                    slots};
    py::object cls = py::reinterpret_steal<py::object>(PyType_FromSpec(&layout_and_slots));
    if (!cls) throw py::error_already_set();
    for (auto [key, value] : members) {
        if (PyObject_SetAttr(cls.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
    }
    return cls;
}

} // namespace tv
