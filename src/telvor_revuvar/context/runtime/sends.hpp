// Sends to the controlplane client with keywords under fixed names.
// Relies on: class_method_of (instance_attrs.hpp) for the client's method in Mode::Sync.
// Falls back to: PyObject_VectorcallMethod, the generic method lookup, when it does not answer.
#pragma once

#include <cstddef>
#include <initializer_list>

#include "runtime/coro.hpp"
#include "runtime/py.hpp"

namespace tv {

// The keywords of one send: values under the fixed names of a TV_KWNAMES tuple, in its order.
// Build one into a local and hand it to send_twin, which lets go of its values, so that no value
// is held across an await.
class SendKeywords {
  public:
    static constexpr std::size_t kMax = 12;
    [[gnu::always_inline]] SendKeywords(PyObject* kwnames, std::initializer_list<py::handle> values)
        : kwnames_(kwnames), n_(values.size()) {
        if (n_ > kMax || static_cast<Py_ssize_t>(n_) != PyTuple_GET_SIZE(kwnames))
            throw_count_mismatch();
        std::size_t i = 0;
        for (py::handle v : values)
            values_[i++] = Py_NewRef(v.ptr());
    }
    SendKeywords(SendKeywords&& other) noexcept : kwnames_(other.kwnames_), n_(other.n_) {
        for (std::size_t i = 0; i < n_; ++i)
            values_[i] = other.values_[i];
        other.n_ = 0;
    }
    SendKeywords(const SendKeywords&) = delete;
    SendKeywords& operator=(const SendKeywords&) = delete;
    SendKeywords& operator=(SendKeywords&&) = delete;
    [[gnu::always_inline]] ~SendKeywords() { clear(); }

    PyObject* names() const { return kwnames_; }
    std::size_t size() const { return n_; }
    PyObject* const* values() const { return values_; }
    // Lets go of the values.
    [[gnu::always_inline]] void clear() {
        for (std::size_t i = 0; i < n_; ++i)
            Py_DECREF(values_[i]);
        n_ = 0;
    }

  private:
    [[noreturn, gnu::cold]] static void throw_count_mismatch();

    PyObject* kwnames_;
    PyObject* values_[kMax]; // owned: the first n_
    std::size_t n_;
};

// `client.<name>(**keywords)` for the values under the fixed names of a TV_KWNAMES tuple, one
// value a name, borrowed for the call: one vectorcall, no keyword dict and no bound method.
py::object call_with_keywords(py::handle client, py::handle name, PyObject* kwnames,
                              PyObject* const* values);

// Lets go of a send's keywords when it goes out of scope, however the send ends.
class KeywordsEmptied {
  public:
    explicit KeywordsEmptied(SendKeywords& keywords) : keywords_(keywords) {}
    KeywordsEmptied(const KeywordsEmptied&) = delete;
    KeywordsEmptied& operator=(const KeywordsEmptied&) = delete;
    [[gnu::always_inline]] ~KeywordsEmptied() { keywords_.clear(); }

  private:
    SendKeywords& keywords_;
};

// `client.<name>(**keywords)` awaited, through call_twin; `keywords` is left empty.
PyAwait send_awaited(py::object client, TwinNames names, SendKeywords&& keywords);

// `client.<name>_sync(**keywords)` in Mode::Sync, as one vectorcall with no keyword dict built
// and taken apart again and no bound method; `client.<name>(**keywords)` awaited in Mode::Async.
// Either way `keywords` is left empty when this returns or throws. Inline: in a synchronous run
// the send is all there is to the await.
[[gnu::always_inline]] inline PyAwait send_twin(Mode mode, py::object client, TwinNames names,
                                                SendKeywords&& keywords) {
    if (mode == Mode::Async) return send_awaited(std::move(client), names, std::move(keywords));
    // Taken out of the parameter, which may live on to the end of the caller's await.
    Ref owner(client.release().ptr());
    KeywordsEmptied emptied(keywords);
    return PyAwait::ready(
        call_with_keywords(owner.ptr(), names.sync_name, keywords.names(), keywords.values()));
}

} // namespace tv
