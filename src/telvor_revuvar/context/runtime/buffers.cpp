// A context's record buffers as Python code uses them.
// Relies on: PyListObject.allocated, read directly so that clearing a list that holds no storage
// does nothing, as the list type's own clear does nothing then.
// Falls back to: the buffer's own insert, clear and extend, and item deletion, for anything but
// an exact list.
#include "runtime/buffers.hpp"

#include <unordered_set>

#include "runtime/context_state.hpp"

namespace tv {

void buffer_insert_front(py::handle buffer, py::handle item) {
    if (PyList_CheckExact(buffer.ptr())) {
        if (PyList_Insert(buffer.ptr(), 0, item.ptr()) < 0) throw py::error_already_set();
        return;
    }
    static PyObject* const zero = PyLong_FromLong(0); // kept for the process lifetime
    call_method(buffer, TV_NAME("insert"), {zero, item});
}

void buffer_clear(py::handle buffer) {
    PyObject* b = buffer.ptr();
    if (PyList_CheckExact(b)) {
        // A list that holds no storage either has nothing to let go of (an empty one that
        // keeps its storage gives it up, as the list type's own clear does).
        if (reinterpret_cast<PyListObject*>(b)->allocated == 0) return;
        if (PyList_SetSlice(b, 0, PyList_GET_SIZE(b), nullptr) < 0) throw py::error_already_set();
        return;
    }
    call_method(buffer, TV_NAME("clear"));
}

void buffer_extend(py::handle buffer, py::handle items) {
    PyObject* b = buffer.ptr();
    if (PyList_CheckExact(b)) {
        const Py_ssize_t n = PyList_GET_SIZE(b);
        if (PyList_SetSlice(b, n, n, items.ptr()) < 0) throw py::error_already_set();
        return;
    }
    call_method(buffer, TV_NAME("extend"), {items});
}

py::list buffer_snapshot(py::handle buffer) {
    PyObject* copy = PySequence_List(buffer.ptr());
    if (!copy) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(copy);
}

void buffer_remove(py::handle buffer, const py::list& sent) {
    std::unordered_set<PyObject*> sent_ids;
    for (py::handle record : sent)
        sent_ids.insert(record.ptr());
    PyObject* b = buffer.ptr();
    if (PyList_CheckExact(b)) {
        py::list kept;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(b); ++i) {
            PyObject* record = PyList_GET_ITEM(b, i);
            if (!sent_ids.count(record) && PyList_Append(kept.ptr(), record) < 0)
                throw py::error_already_set();
        }
        if (PyList_SetSlice(b, 0, PyList_GET_SIZE(b), kept.ptr()) < 0)
            throw py::error_already_set();
        return;
    }
    const Py_ssize_t n = PyObject_Length(b);
    if (n < 0) throw py::error_already_set();
    for (Py_ssize_t i = n - 1; i >= 0; --i) {
        PyObject* record = PySequence_GetItem(b, i);
        if (!record) throw py::error_already_set();
        const bool was_sent = sent_ids.count(record) != 0;
        Py_DECREF(record);
        if (was_sent && PySequence_DelItem(b, i) < 0) throw py::error_already_set();
    }
}

} // namespace tv
