// Objects that every use site shares and that the module makes once, when it is imported: an
// interned name, a tuple of keyword names, the key layout of a record. A use reads one pointer,
// with no test of whether the object has been made yet: the recorders use many of them a call,
// and a first-use guard would add a test to each use and lay its one-time code between theirs.
// Uses only the public C API.
#pragma once

#include <Python.h>

#include <cstddef>

namespace tv {

// How to make one shared object from its texts, and where to keep it.
struct MadeAtImport {
    using Maker = PyObject* (*)(const char* const* texts, std::size_t count);
    PyObject** object;
    Maker make;
    const char* const* texts;
    std::size_t count;
};

// Adds an entry to the ones make_all_at_import makes. Called by the loader's initialisers
// before the module is imported, when no Python call may run: it only records the entry.
bool register_made_at_import(const MadeAtImport* entry) noexcept;

// Makes every object not made yet; under the GIL, in the main interpreter, before the module's
// own code runs. Throws py::error_already_set when one cannot be made.
void make_all_at_import();

PyObject* make_interned(const char* const* texts, std::size_t count);
PyObject* make_kwnames_tuple(const char* const* texts, std::size_t count);
// A dict of the texts in order as interned keys, each to None.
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
    // Kept for the process lifetime once made. The entry is a constant, so only the objects and
    // their registration flags lie in writable memory, close together: the ones a call reads
    // share few cache lines.
    static inline PyObject* object = nullptr;
    static constexpr MadeAtImport entry{&object, Make, texts, sizeof...(Texts)};
    static inline const bool registered = register_made_at_import(&entry);
    // Names the registration, so that a use makes the compiler emit it; the read is of the
    // object only.
    static PyObject* get() noexcept {
        (void)&registered;
        return object;
    }
};

} // namespace tv

// An interned Python text for a literal (borrowed, kept for the process lifetime).
#define TV_NAME(lit) (::pybind11::handle(::tv::SharedObject<::tv::make_interned, lit>::get()))

// A tuple of interned keyword names for a vectorcall (borrowed, kept for the process lifetime).
#define TV_KWNAMES(...) (::tv::SharedObject<::tv::make_kwnames_tuple, __VA_ARGS__>::get())

// The key layout of a record is made here too: TV_RECORD_SHAPE (record_shape.hpp).
