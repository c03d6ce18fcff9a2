// Record shapes: the key layout of a record of fixed form, with its number of keys in its type.
// A record is made from a shape with exactly one value a key, or the build fails, so no key is
// left at its shape's value by a value forgotten, and no value is dropped.
// Uses only the public C API itself; a record is copied by fill_template (dict_layout.hpp),
// which clones the shape's key table when the dict layout passed its probe and otherwise
// falls back to PyDict_Copy and PyDict_SetItem.
#pragma once

#include <cstddef>

#include "runtime/dict_layout.hpp"
#include "runtime/made_at_import.hpp"
#include "runtime/py.hpp"

namespace tv {

template <std::size_t Keys> class RecordShape;

// The shape of the literal keys `Names`, each to None, made when the module is imported.
template <Literal... Names> RecordShape<sizeof...(Names)> record_shape() noexcept;

// One key of a shape made at run time, and its value in records that leave it unset.
struct ShapeEntry {
    py::handle key; // an exact text
    py::handle value;
};

// A shape of the given keys in this order, each to its value; kept for the process lifetime.
template <std::size_t Keys> RecordShape<Keys> record_shape_of(const ShapeEntry (&entries)[Keys]);

// An exact dict of text keys in order, built by insertion with no deletion and kept for the
// process lifetime: what the record builder copies. Made only by the two makers above, so its
// dict has `Keys` keys; a default one is only a place to keep a shape made later.
template <std::size_t Keys> class RecordShape {
  public:
    static constexpr std::size_t keys = Keys;
    constexpr RecordShape() noexcept = default;
    PyObject* dict() const noexcept { return dict_; }

  private:
    explicit RecordShape(PyObject* dict) noexcept : dict_(dict) {}
    PyObject* dict_ = nullptr;

    template <Literal... Names> friend RecordShape<sizeof...(Names)> record_shape() noexcept;
    template <std::size_t N> friend RecordShape<N> record_shape_of(const ShapeEntry (&)[N]);
};

// Makes the dict of a shape made at run time (a new reference).
PyObject* make_shape_from(const ShapeEntry* entries, std::size_t count);

template <Literal... Names> RecordShape<sizeof...(Names)> record_shape() noexcept {
    return RecordShape<sizeof...(Names)>(SharedObject<make_shape_dict, Names...>::get());
}

template <std::size_t Keys> RecordShape<Keys> record_shape_of(const ShapeEntry (&entries)[Keys]) {
    PyObject* dict = make_shape_from(entries, Keys);
    if (!dict) throw py::error_already_set();
    return RecordShape<Keys>(dict);
}

// A record of the shape's keys in order, `values[i]` for key i (nullptr keeps the shape's
// value). The number of values is read from the braces or the array given, and must be the
// shape's number of keys.
template <std::size_t Keys, std::size_t Values>
requires(Keys == Values) py::dict
    make_record(RecordShape<Keys> shape, PyObject* const (&values)[Values]) {
    return fill_template(shape.dict(), values, Values);
}

} // namespace tv

// The shape of a record with the given literal keys, each to None (kept for the process lifetime).
#define TV_RECORD_SHAPE(...) (::tv::record_shape<__VA_ARGS__>())
