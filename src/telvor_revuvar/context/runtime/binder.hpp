// The one binder: turns a vectorcall into the bound, tested arguments of an operation, and tests
// declared results, by the rules of the module surface.
// Uses only the public C API.
#pragma once

#include <cstdint>
#include <vector>

#include "runtime/decl.hpp"
#include "runtime/py.hpp"

namespace tv {

// The type test that a parameter's declared type asks for.
enum class Check : unsigned char {
    Any,
    Str,
    Dict,
    List,
    Int,
    Float,
    Bool,
};

struct ParamRule {
    Check check = Check::Any;
    bool accepts_none = false;
};

// The result test that a declared result asks for: text (or none), or an integer.
enum class ResultCheck : unsigned char { None, Str, Int, IntOrNone };

inline constexpr std::size_t kMaxParams = 24;

// A parameter whose value passes its test without conversion when it is of `exact` type (or
// none, where none is admitted); any other value goes through the full rule.
struct TestedParam {
    std::uint8_t index = 0;
    bool accepts_none = false;
    PyTypeObject* exact = nullptr;
};

// Where the keywords of one call shape go: the keyword names tuple of a call site (held, so its
// address names that tuple alone), the number of positions, and the parameter each keyword
// fills. Cached only for a shape that bound in full with every keyword found by identity, so the
// same shape binds the same way again with no matching and no report.
struct KeywordShape {
    py::object kwnames;
    Py_ssize_t nargs = -1;
    std::uint8_t param_of[kMaxParams] = {};
};

// What the binder needs of one operation, built once from its declaration at import.
struct CompiledOp {
    const OpDecl* decl = nullptr;
    py::str qualname;
    std::vector<py::object> names;    // interned parameter names
    std::vector<py::object> defaults; // empty handle for a required parameter
    std::vector<ParamRule> rules;
    std::vector<PyObject*> default_slots;   // the defaults as borrowed slots, nullptr if required
    std::vector<TestedParam> tested_params; // the parameters with a rule, in declaration order
    std::size_t positional = 0;             // parameters that accept a position
    int varpos = -1;                        // index of *args, or -1
    int varkw = -1;                         // index of **kwargs, or -1
    ResultCheck result = ResultCheck::None;
    bool all_positional = false; // every parameter takes a position; no *args, no **kwargs
    bool tested = false;         // some parameter has a type test or a conversion
    // The last keyword call shapes seen; replaced in turn.
    mutable KeywordShape keyword_shapes[2];
    mutable unsigned next_keyword_shape = 0;
};

CompiledOp compile_op(const OpDecl& decl);
ParamRule rule_from_annotation(const char* annotation);
py::object default_value(const Default& d);

// The arguments of one call after binding: borrowed slots, with the converted values owned here.
// Only the slots that took a converted value hold a reference, so an ordinary call (nothing
// converted) sets up and tears down nothing beyond the slots themselves.
struct Bound {
    PyObject* slot[kMaxParams];
    std::size_t n = 0;
    Bound() = default;
    Bound(const Bound&) = delete;
    Bound& operator=(const Bound&) = delete;
    ~Bound() {
        for (std::size_t i = 0; owned_mask_ >> i; ++i)
            if ((owned_mask_ >> i) & 1u) Py_DECREF(owned_[i]);
    }
    Args args() const { return Args{slot, n}; }
    // Keeps `value` for parameter i and makes it the slot's value.
    void own(std::size_t i, py::object value) {
        if ((owned_mask_ >> i) & 1u) Py_DECREF(owned_[i]);
        owned_[i] = value.release().ptr();
        owned_mask_ |= 1u << i;
        slot[i] = owned_[i];
    }

  private:
    PyObject* owned_[kMaxParams];
    std::uint32_t owned_mask_ = 0;
};
static_assert(kMaxParams <= 32, "the owned mask has one bit a parameter");

// Binds and tests; a refused call raises TypeError (thrown as error_already_set).
void bind_args(const CompiledOp& op, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
               Bound& out);

// Applies the declared result rule to a body's result.
py::object check_result(const CompiledOp& op, py::object result);

} // namespace tv
