// A context's record buffers as Python code uses them: an exact list is worked on directly, any
// other sequence put in its place (a list subclass, a deque) through its own methods.
// Relies on: PyListObject.allocated, read by buffer_clear (buffers.cpp).
// Falls back to: the sequence's own methods for anything but an exact list.
#pragma once

#include "runtime/py.hpp"

namespace tv {

// `buffer.insert(0, item)`.
void buffer_insert_front(py::handle buffer, py::handle item);

// `buffer.clear()`.
void buffer_clear(py::handle buffer);

// `buffer.extend(items)`.
void buffer_extend(py::handle buffer, py::handle items);

// `list(buffer)`: a new exact list of the same record objects, in the buffer's order.
py::list buffer_snapshot(py::handle buffer);

// Removes from the buffer, in place, each element that is one of `sent` (the same object);
// every other element stays where it was. Any other sequence loses its elements one by one
// (`del buffer[i]`, from the end), so one that fails on the way keeps the rest.
void buffer_remove(py::handle buffer, const py::list& sent);

} // namespace tv
