// Two fast paths over the interpreter's dict layout, each checked against the running
// interpreter before it is used and left for the public calls whenever a check fails.
// Relies on: PyDictObject.ma_keys and ma_values, and the 3.11 key table (header, index array,
// entries of text keys) mirrored from CPython's internal pycore_dict.h, read in line by
// dict_lookup.
// Falls back to: PyDict_GetItemWithError for a lookup, PyDict_Copy and PyDict_SetItem for a
// record, when the probe failed or the dict is not a combined table of text keys.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/address_cache.hpp"
#include "runtime/py.hpp"

namespace tv {

namespace dict_detail {

// The 3.11 header of a dict's key table; the index array follows it, then the entries.
struct KeysHeader {
    Py_ssize_t dk_refcnt;
    std::uint8_t dk_log2_size;
    std::uint8_t dk_log2_index_bytes;
    std::uint8_t dk_kind;
    std::uint32_t dk_version;
    Py_ssize_t dk_usable;
    Py_ssize_t dk_nentries;
};

struct TextEntry {
    PyObject* key;
    PyObject* value;
};

inline constexpr std::uint8_t kTextKeys = 1; // the kind of a table whose keys are all exact text

// The header and entries of a combined table of text keys, or nullptr (read only once the
// layout checks have passed).
inline KeysHeader* text_table(PyObject* dict) {
    auto* mp = reinterpret_cast<PyDictObject*>(dict);
    if (mp->ma_values) return nullptr; // a split table: instance attributes of a shared layout
    auto* dk = reinterpret_cast<KeysHeader*>(mp->ma_keys);
    return dk->dk_kind == kTextKeys ? dk : nullptr;
}

inline TextEntry* entries_of(const KeysHeader* dk) {
    auto* indices = reinterpret_cast<char*>(const_cast<KeysHeader*>(dk)) + sizeof(KeysHeader);
    return reinterpret_cast<TextEntry*>(indices + (std::size_t{1} << dk->dk_log2_index_bytes));
}

// Where a key stood when last found, one entry per key: open addressing over the keys'
// addresses. A hint is only a guess: the entry it names is checked before it is used.
struct Hint {
    PyObject* key;
    Py_ssize_t index; // -1: not placed yet
};
inline constexpr std::size_t kHintSlots = 2048; // a power of two
extern Hint g_hints[kHintSlots];                // guarded by the GIL
extern bool g_layout_checked_ok;                // set once the layout checks have passed

inline std::size_t first_hint_slot(PyObject* key) {
    return address_slot(reinterpret_cast<std::uintptr_t>(key), kHintSlots);
}

PyObject* dict_lookup_probing(PyObject* dict, PyObject* key);

inline constexpr Py_ssize_t kAbsent = -1;  // find_text_key: certainly not in the table
inline constexpr Py_ssize_t kUnknown = -3; // find_text_key: ask the public lookup

// The entry of an exact text `key` in a table whose entries are (text, value) pairs (a table of
// text keys, or a class's shared instance keys), kAbsent, or kUnknown when another text of the
// same hash stands in the way.
Py_ssize_t find_text_key(const KeysHeader* dk, PyObject* key);

} // namespace dict_detail

// `dict[key]` as a borrowed reference, nullptr when absent (an error is thrown, never left set).
// A key found at the entry where it stood when last found costs a few reads, in line; otherwise
// an exact text key in a table of text keys is found by probing the table directly, with the
// hash the text keeps, and anything else goes through the generic lookup.
[[gnu::always_inline]] inline PyObject* dict_lookup(PyObject* dict, PyObject* key) {
    using namespace dict_detail;
    if (g_layout_checked_ok) {
        const Hint& h = g_hints[first_hint_slot(key)];
        if (h.key == key && h.index >= 0) {
            const KeysHeader* dk = text_table(dict);
            if (dk && h.index < dk->dk_nentries) {
                const TextEntry& e = entries_of(dk)[h.index];
                if (e.key == key && e.value) return e.value;
            }
        }
    }
    return dict_lookup_probing(dict, key);
}

// A new dict with `tmpl`'s keys in order and `values[i]` for key i (nullptr keeps the template's
// value). `tmpl` must be an exact dict of text keys built by insertion, with no deletion. The
// template's table is copied with the new values put in as it is copied, before anyone else can
// see the dict. Called through make_record (record_shape.hpp), which gives one value a key.
py::dict fill_template(PyObject* tmpl, PyObject* const* values, std::size_t count);

// Whether the layout checks passed in this interpreter (the suite reads it in _fast_paths()).
bool dict_layout_known();

} // namespace tv
