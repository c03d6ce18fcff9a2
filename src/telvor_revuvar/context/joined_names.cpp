// The kept names of JoinedNames and NumberedNames.
#include "joined_names.hpp"

#include <cstring>

#include "text.hpp"

namespace tv {

namespace {

// Counted in code points, not bytes, and inclusive: a text of exactly 64 is still kept.
constexpr Py_ssize_t kLongestKept = 64;

// Two ready texts with the same characters.
bool same_text(PyObject* a, PyObject* b) {
    // A ready text is stored in the narrowest kind its widest character needs, so texts of
    // different kinds can't be equal. With the kinds equal the raw bytes decide: 10 characters of
    // kind 2 compare 20 bytes.
    const Py_ssize_t n = PyUnicode_GET_LENGTH(a);
    if (n != PyUnicode_GET_LENGTH(b) || PyUnicode_KIND(a) != PyUnicode_KIND(b)) return false;
    return std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b),
                       static_cast<std::size_t>(n) * PyUnicode_KIND(a)) == 0;
}

} // namespace

bool KeptNames::keepable(PyObject* text) {
    return PyUnicode_CheckExact(text) && PyUnicode_IS_READY(text) &&
           PyUnicode_GET_LENGTH(text) <= kLongestKept;
}

PyObject* KeptNames::find(PyObject* text, long long number) const {
    // Identity is tried over all slots first because it reads no characters; the second pass
    // catches an equal text held in another object.
    for (const Slot& s : slots_)
        if (s.text == text && s.number == number) return s.name;
    for (const Slot& s : slots_)
        if (s.text && s.number == number && same_text(s.text, text)) return s.name;
    return nullptr;
}

void KeptNames::keep(PyObject* text, long long number, PyObject* name) {
    // The oldest kept name gives way; freeing a text runs no code.
    Slot& s = slots_[next_];
    next_ = (next_ + 1) % kSlots;
    // The old references are dropped only once the slot is whole again and the new ones are taken,
    // so an object that is both old and new survives.
    PyObject* old_text = s.text;
    PyObject* old_name = s.name;
    s.text = Py_NewRef(text);
    s.number = number;
    s.name = Py_NewRef(name);
    Py_XDECREF(old_text);
    Py_XDECREF(old_name);
}

py::object JoinedNames::operator()(py::handle text) {
    PyObject* t = text.ptr();
    if (!KeptNames::keepable(t)) return joined(prefix_, text);
    if (PyObject* name = kept_.find(t, 0)) return py::reinterpret_borrow<py::object>(name);
    py::str name = joined(prefix_, text);
    kept_.keep(t, 0, name.ptr());
    return name;
}

py::object NumberedNames::operator()(py::handle text, py::handle number) {
    PyObject* t = text.ptr();
    int overflow = 0;
    // -1 is also a valid number, so only -1 with an exception set counts as failure.
    const long long n = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
    const bool fits = !overflow && !(n == -1 && PyErr_Occurred());
    if (!fits) PyErr_Clear(); // too wide for the kept form: str() writes it below
    if (!fits || !KeptNames::keepable(t)) return concat({text, separator_, int_text(number)});
    if (PyObject* name = kept_.find(t, n)) return py::reinterpret_borrow<py::object>(name);
    py::str name = concat({text, separator_, decimal_text(n)});
    kept_.keep(t, n, name.ptr());
    return name;
}

} // namespace tv
