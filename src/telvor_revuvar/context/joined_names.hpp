// Names made again and again from a fixed prefix and one of a few texts.
#pragma once

#include <cstddef>

#include "py.hpp"

namespace tv {

// `prefix + text` for the step and span names a recorder makes from a text that repeats from
// call to call (an action, a delegate). The last few names made are kept with their text, so a
// text seen lately gives back the same name (texts are immutable) instead of a new one. Only
// short exact texts are kept, so what stays alive is small; any other text is joined afresh.
// One instance per call site, kept for the process lifetime; used with the GIL held.
class JoinedNames {
  public:
    explicit JoinedNames(py::handle prefix) : prefix_(prefix.ptr()) {}
    JoinedNames(const JoinedNames&) = delete;
    JoinedNames& operator=(const JoinedNames&) = delete;

    py::object operator()(py::handle text);

  private:
    static constexpr std::size_t kSlots = 8;
    static constexpr Py_ssize_t kLongestKept = 64;
    struct Slot {
        PyObject* text = nullptr; // owned
        PyObject* name = nullptr; // owned
    };
    PyObject* prefix_; // a module-lifetime text
    Slot slots_[kSlots];
    std::size_t next_ = 0;
};

} // namespace tv
