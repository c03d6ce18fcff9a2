// Names made again and again from a fixed part and one of a few texts.
// Uses only the public C API here; joined_names.cpp says what the cache relies on.
#pragma once

#include <cstddef>

#include "runtime/py.hpp"
#include "runtime/version_cache.hpp"

namespace tv {

// The names a call site made lately, keyed on the text (and number) each was made from, so that
// a text seen lately gives back the same name instead of a new one: an equal text made apart
// finds it too. A name depends on nothing (texts are immutable); its entry holds it and its
// text. Only short exact texts are cached, so what stays alive is small. Used with the GIL held.
class NameCache {
  public:
    // Whether names made from `text` may be cached.
    static bool cacheable(PyObject* text);
    // The name for this text and number: cached, or made by `make` (which gives a new reference)
    // and cached.
    template <class Make> py::object get(PyObject* text, long long number, Make&& make);

  private:
    struct Key {
        PyObject* text;
        long long number;
        bool operator==(const Key& other) const;
    };
    static std::uintptr_t hash_of(const Key& key);
    VersionCache<Key, PyObject*, Depends{.held = 2}, 8> names_;
};

// `prefix + text` for the step and span names a recorder makes from a text that repeats from
// call to call (an action, a delegate); any text that is not cached is joined afresh.
class JoinedNames {
  public:
    explicit JoinedNames(py::handle prefix) : prefix_(prefix.ptr()) {}
    py::object operator()(py::handle text);

  private:
    PyObject* prefix_; // a module-lifetime text
    NameCache names_;
};

// `text + separator + str(number)` for a span name made from a repeating text and a small
// count (a strategy and its attempt); the number is an exact integer.
class NumberedNames {
  public:
    explicit NumberedNames(py::handle separator) : separator_(separator.ptr()) {}
    py::object operator()(py::handle text, py::handle number);

  private:
    PyObject* separator_; // a module-lifetime text
    NameCache names_;
};

} // namespace tv
