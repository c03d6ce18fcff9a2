// Operation declarations: each operation's signature is data, declared once beside its body.
// The binder applies the argument and result rules from it, and introspection reads it too.
// Uses only the public C API.
#pragma once

#include <cstddef>
#include <span>

#include <Python.h>

namespace pybind11 {
class object;
}

namespace tv {

enum class Kind : unsigned char {
    Function,     // module function
    Method,       // plain method (self first)
    StaticMethod, // class member without self
    Property,     // read-only property; its one parameter is self
    Coroutine,    // method whose call returns a native coroutine
};

// How a parameter is passed.
enum class Pass : unsigned char { PosOrKw, KwOnly, VarPos, VarKw };

// A parameter's default, as data.
struct Default {
    enum class Tag : unsigned char { Required, None, True, False, Int, Float, Str };
    Tag tag = Tag::Required;
    long long i = 0;
    double f = 0.0;
    const char* s = nullptr;
};

inline constexpr Default required{};
inline constexpr Default none_default{Default::Tag::None};
inline constexpr Default true_default{Default::Tag::True};
inline constexpr Default false_default{Default::Tag::False};
constexpr Default int_default(long long v) {
    return {Default::Tag::Int, v, 0.0, nullptr};
}
constexpr Default float_default(double v) {
    return {Default::Tag::Float, 0, v, nullptr};
}
constexpr Default str_default(const char* v) {
    return {Default::Tag::Str, 0, 0.0, v};
}

// One parameter: its name, its declared type as annotation text (nullptr: undeclared), default
// and passing. The annotation text decides the type test: "str", "dict", "list[...]", "int",
// "float", "bool", each alone or with "| None"; anything else is not tested.
struct Param {
    const char* name;
    const char* annotation = nullptr;
    Default def = required;
    Pass pass = Pass::PosOrKw;
};

inline constexpr Pass KW = Pass::KwOnly;

// The slot of the parameter `name` among `params`: where the binder puts its value. The build
// fails where no parameter has that name.
consteval std::size_t slot_of(std::span<const Param> params, const char* name) {
    for (std::size_t i = 0; i < params.size(); ++i) {
        const char* a = params[i].name;
        const char* b = name;
        while (*a && *a == *b)
            ++a, ++b;
        if (*a == *b) return i;
    }
    throw "no parameter of that name";
}

// The bound and tested arguments of one call, in declaration order (self first for methods).
// Borrowed: the caller of a body keeps them alive for the body's whole run.
struct Args {
    PyObject* const* v;
    std::size_t n;
    PyObject* operator[](std::size_t i) const { return v[i]; }
};

struct Task;
enum class Mode : unsigned char;

using SyncBody = pybind11::object (*)(Args);
using CoroBody = Task (*)(Mode, Args);

struct OpDecl {
    const char* owner; // "TelvorContext", "HumanTurn", or nullptr for a module function
    const char* name;
    Kind kind;
    std::span<const Param> params;
    const char* result; // declared result as annotation text; nullptr when none is declared
    const char* doc;    // nullptr: no documentation text
    SyncBody body = nullptr;
    // Coroutines, and the synchronous twins that run the same body synchronously.
    CoroBody coro = nullptr;
};

} // namespace tv
