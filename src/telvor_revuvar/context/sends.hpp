// Sends to the controlplane client with keywords under fixed names.
#pragma once

#include <cstddef>
#include <initializer_list>

#include "coro.hpp"
#include "py.hpp"

namespace tv {

// The keywords of one send: values under the fixed names of a TV_KWNAMES tuple, in its order.
// Build one into a local and move it into send_twin, so that no value is held across an await.
class SendKeywords {
  public:
    static constexpr std::size_t kMax = 12;
    SendKeywords(PyObject* kwnames, std::initializer_list<py::handle> values);

    PyObject* names() const { return kwnames_; }
    std::size_t size() const { return n_; }
    py::object* values() { return values_; }
    void clear() {
        for (std::size_t i = 0; i < n_; ++i)
            values_[i] = py::object();
    }

  private:
    PyObject* kwnames_;
    py::object values_[kMax];
    std::size_t n_;
};

// `client.<name>_sync(**keywords)` in Mode::Sync, as one vectorcall with no keyword dict built
// and taken apart again and no bound method; `client.<name>(**keywords)` awaited in Mode::Async,
// through call_twin. Either way the keywords are let go of before this returns.
PyAwait send_twin(Mode mode, py::object client, TwinNames names, SendKeywords keywords);

} // namespace tv
