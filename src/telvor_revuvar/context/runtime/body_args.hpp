// A call from one operation's body into another's: the arguments are put where the callee's
// declaration puts each name, as the binder puts them, so that no slot order is written twice.
// A parameter renamed, added or moved in the declaration fails the build at every such call
// instead of handing a value to the wrong slot.
// Uses only the public C API.
#pragma once

#include <cstddef>
#include <iterator>

#include "runtime/decl.hpp"
#include "runtime/made_at_import.hpp"
#include "runtime/py.hpp"

namespace tv {

// The arguments of one direct call of a body declared with `Params`, given by name, every
// parameter once (defaults too: the caller states what the binder would have filled in):
//
//   record_score(BodyArgs<score_params, "self", "name", "value", "data_type", "comment">(
//       self, name, value, TV_NAME("numeric"), comment));
//
// Borrowed, as the binder's are: the caller keeps the values alive for the body's whole run.
template <const auto& Params, Literal... Names> class BodyArgs {
    static constexpr std::size_t count = sizeof...(Names);
    static_assert(count == std::size(Params), "every parameter of the body is given, by name");
    static constexpr std::size_t slots[count] = {slot_of(Params, Names.text)...};
    static consteval bool each_once() {
        for (std::size_t i = 0; i < count; ++i)
            for (std::size_t j = i + 1; j < count; ++j)
                if (slots[i] == slots[j]) return false;
        return true;
    }
    static_assert(each_once(), "no parameter is given twice");

  public:
    // The values in the order of `Names`.
    template <class... Values>
    requires(sizeof...(Values) == count) explicit BodyArgs(const Values&... values) noexcept {
        PyObject* const given[] = {py::handle(values).ptr()...};
        for (std::size_t i = 0; i < count; ++i)
            slot_[slots[i]] = given[i];
    }
    BodyArgs(const BodyArgs&) = delete;
    BodyArgs& operator=(const BodyArgs&) = delete;

    operator Args() const noexcept { return Args{slot_, count}; }

  private:
    PyObject* slot_[count];
};

} // namespace tv
