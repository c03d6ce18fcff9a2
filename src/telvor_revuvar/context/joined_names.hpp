// Names made again and again from a fixed part and one of a few texts.
#pragma once

#include <cstddef>

#include "py.hpp"

namespace tv {

// The last few names a call site made, each kept with the text (and number) it was made from,
// so that a text seen lately gives back the same name (texts are immutable) instead of a new
// one. Only short exact texts are kept, so what stays alive is small. Kept for the process
// lifetime; used with the GIL held.
class KeptNames {
  public:
    KeptNames() = default;
    KeptNames(const KeptNames&) = delete;
    KeptNames& operator=(const KeptNames&) = delete;

    // Whether names made from `text` may be kept.
    static bool keepable(PyObject* text);
    // The name kept for this text and number, borrowed; nullptr when none is.
    PyObject* find(PyObject* text, long long number) const;
    // Keeps `name` for this text and number in place of the oldest kept name.
    void keep(PyObject* text, long long number, PyObject* name);

  private:
    static constexpr std::size_t kSlots = 8;
    struct Slot {
        PyObject* text = nullptr; // owned
        long long number = 0;
        PyObject* name = nullptr; // owned
    };
    Slot slots_[kSlots];
    std::size_t next_ = 0;
};

// `prefix + text` for the step and span names a recorder makes from a text that repeats from
// call to call (an action, a delegate); any text that is not kept is joined afresh.
class JoinedNames {
  public:
    explicit JoinedNames(py::handle prefix) : prefix_(prefix.ptr()) {}
    py::object operator()(py::handle text);

  private:
    PyObject* prefix_; // a module-lifetime text
    KeptNames kept_;
};

// `text + separator + str(number)` for a span name made from a repeating text and a small
// count (a strategy and its attempt); the number is an exact integer.
class NumberedNames {
  public:
    explicit NumberedNames(py::handle separator) : separator_(separator.ptr()) {}
    py::object operator()(py::handle text, py::handle number);

  private:
    PyObject* separator_; // a module-lifetime text
    KeptNames kept_;
};

} // namespace tv
