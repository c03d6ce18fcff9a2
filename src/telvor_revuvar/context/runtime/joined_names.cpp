// The name caches of JoinedNames and NumberedNames.
// Relies on: the hash a str keeps once computed (PyASCIIObject.hash), read directly.
// Falls back to: PyObject_Hash when that hash is not computed yet; a name joined afresh for a
// text that is not cached (and for every text when version_cache.hpp caches nothing).
#include "runtime/joined_names.hpp"

#include <cstring>

#include "runtime/text.hpp"

namespace tv {

namespace {

constexpr Py_ssize_t kLongestCached = 64;

// Two ready texts with the same characters.
bool same_text(PyObject* a, PyObject* b) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(a);
    if (n != PyUnicode_GET_LENGTH(b) || PyUnicode_KIND(a) != PyUnicode_KIND(b)) return false;
    return std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b),
                       static_cast<std::size_t>(n) * PyUnicode_KIND(a)) == 0;
}

} // namespace

bool NameCache::cacheable(PyObject* text) {
    return PyUnicode_CheckExact(text) && PyUnicode_IS_READY(text) &&
           PyUnicode_GET_LENGTH(text) <= kLongestCached;
}

bool NameCache::Key::operator==(const Key& other) const {
    // An unused entry's text is null.
    return number == other.number &&
           (text == other.text || (text && other.text && same_text(text, other.text)));
}

// The text's own hash, so that an equal text made apart points to the same slots: stored in the
// text once computed, and computed without fail for an exact text.
std::uintptr_t NameCache::hash_of(const Key& key) {
    Py_hash_t hash = reinterpret_cast<PyASCIIObject*>(key.text)->hash;
    if (hash == -1) hash = PyObject_Hash(key.text);
    return static_cast<std::uintptr_t>(hash) ^ static_cast<std::uintptr_t>(key.number);
}

template <class Make> py::object NameCache::get(PyObject* text, long long number, Make&& make) {
    const Key key{text, number};
    const std::uintptr_t hash = hash_of(key);
    if (PyObject* const* name = names_.find(key, hash))
        return py::reinterpret_borrow<py::object>(*name);
    py::object made;
    names_.refill(key, hash, {}, {}, [&](auto& reads, PyObject*& name) {
        made = make();
        name = made.ptr();
        reads.hold(text);
        reads.hold(name); // freeing a text runs no code
        return true;
    });
    return made;
}

py::object JoinedNames::operator()(py::handle text) {
    PyObject* t = text.ptr();
    if (!NameCache::cacheable(t)) return joined(prefix_, text);
    return names_.get(t, 0, [&] { return joined(prefix_, text); });
}

py::object NumberedNames::operator()(py::handle text, py::handle number) {
    PyObject* t = text.ptr();
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
    const bool fits = !overflow && !(n == -1 && PyErr_Occurred());
    if (!fits) PyErr_Clear(); // too wide to cache: str() writes it below
    if (!fits || !NameCache::cacheable(t)) return concat({text, separator_, int_text(number)});
    return names_.get(t, n, [&] { return concat({text, separator_, decimal_text(n)}); });
}

} // namespace tv
