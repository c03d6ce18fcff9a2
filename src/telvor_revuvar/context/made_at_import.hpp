// Objects that every use site shares and that the module makes once, when it is imported: an
// interned name, a tuple of keyword names, the key layout of a record. A use reads one pointer,
// with no test of whether the object has been made yet: the hot paths of the recorders use many
// of them a call, and each test of a first-use guard took instructions and laid its one-time
// code between theirs.
#pragma once

#include <Python.h>

#include <cstddef>

namespace tv {

// One shared object and how to make it from its texts; each instance links itself into the list
// that make_all_at_import walks. Built by the loader before the module is imported, when no
// Python call may run, so its constructor only links.
class MadeAtImport {
  public:
    using Maker = PyObject* (*)(const char* const* texts, std::size_t count);
    MadeAtImport(Maker make, const char* const* texts, std::size_t count) noexcept;
    PyObject* object = nullptr; // kept for the process lifetime once made

  private:
    friend void make_all_at_import();
    Maker make_;
    const char* const* texts_;
    std::size_t count_;
    MadeAtImport* next_;
};

// Makes every object not made yet; under the GIL, in the main interpreter, before the module's
// own code runs. Throws py::error_already_set when one cannot be made.
void make_all_at_import();

PyObject* make_interned(const char* const* texts, std::size_t count);
PyObject* make_kwnames_tuple(const char* const* texts, std::size_t count);
PyObject* make_shape_dict(const char* const* texts, std::size_t count);

// A string literal as a template argument, so that each distinct text has one shared object in
// the whole module.
template <std::size_t N> struct Literal {
    char text[N];
    consteval Literal(const char (&s)[N]) {
        for (std::size_t i = 0; i < N; ++i)
            text[i] = s[i];
    }
};

template <MadeAtImport::Maker Make, Literal... Texts> struct SharedObject {
    static constexpr const char* texts[] = {Texts.text...};
    static inline MadeAtImport slot{Make, texts, sizeof...(Texts)};
};

} // namespace tv

// An interned Python text for a literal (borrowed, kept for the process lifetime).
#define TV_NAME(lit) (::pybind11::handle(::tv::SharedObject<::tv::make_interned, lit>::slot.object))

// A tuple of interned keyword names for a vectorcall (borrowed, kept for the process lifetime).
#define TV_KWNAMES(...) (::tv::SharedObject<::tv::make_kwnames_tuple, __VA_ARGS__>::slot.object)

// The key layout of a record: a dict of the keys in order, each to None (borrowed, kept).
#define TV_RECORD_SHAPE(...) (::tv::SharedObject<::tv::make_shape_dict, __VA_ARGS__>::slot.object)
