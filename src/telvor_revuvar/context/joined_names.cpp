// The kept names of JoinedNames.
#include "joined_names.hpp"

#include <cstring>

#include "text.hpp"

namespace tv {

namespace {

// Two ready texts with the same characters.
bool same_text(PyObject* a, PyObject* b) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(a);
    if (n != PyUnicode_GET_LENGTH(b) || PyUnicode_KIND(a) != PyUnicode_KIND(b)) return false;
    return std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b),
                       static_cast<std::size_t>(n) * PyUnicode_KIND(a)) == 0;
}

} // namespace

py::object JoinedNames::operator()(py::handle text) {
    PyObject* t = text.ptr();
    const bool keepable =
        PyUnicode_CheckExact(t) && PyUnicode_IS_READY(t) && PyUnicode_GET_LENGTH(t) <= kLongestKept;
    if (!keepable) return joined(prefix_, text);
    for (const Slot& s : slots_)
        if (s.text == t) return py::reinterpret_borrow<py::object>(s.name);
    for (const Slot& s : slots_)
        if (s.text && same_text(s.text, t)) return py::reinterpret_borrow<py::object>(s.name);
    py::str name = joined(prefix_, text);
    // The oldest kept name gives way; freeing a text runs no code.
    Slot& s = slots_[next_];
    next_ = (next_ + 1) % kSlots;
    PyObject* old_text = s.text;
    PyObject* old_name = s.name;
    s.text = Py_NewRef(t);
    s.name = Py_NewRef(name.ptr());
    Py_XDECREF(old_text);
    Py_XDECREF(old_name);
    return name;
}

} // namespace tv
