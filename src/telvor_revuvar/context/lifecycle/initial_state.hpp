// The initial state of a new run context: every attribute in its fixed order, with its start,
// and the writer that gives a context that state.
#pragma once

#include <cstddef>

#include "runtime/py.hpp"

namespace tv::lifecycle {

inline constexpr std::size_t kStateFields = 84;

struct InitialValues;

// Writes a new context's state, field by field in the fixed order: the given fields one `set`
// each, in order, then `set_the_rest` and `finish`. An exact TelvorContext whose dictionary is
// still empty gets its whole state in one step at the end: a copy of the initial state with the
// per-context values filled in place; any other object (a subclass, whose descriptors must be
// honoured, or a context constructed again) gets every attribute set as the interpreter sets
// it. Either way a construction that fails part-way leaves the attributes written before the
// failure, and only those.
class StateWriter {
  public:
    explicit StateWriter(py::handle self);
    ~StateWriter();
    StateWriter(const StateWriter&) = delete;
    StateWriter& operator=(const StateWriter&) = delete;

    // The next given field.
    void set(py::handle value);
    // The remaining fields, each at its start (`logging` gives the log level).
    void set_the_rest(py::handle logging);
    void finish();

  private:
    py::handle self_;
    const InitialValues& values_;
    bool one_step_ = false;
    py::object held_[kStateFields]; // the per-context values, on the one-step path
    std::size_t written_ = 0;
    bool finished_ = false;
};

} // namespace tv::lifecycle
