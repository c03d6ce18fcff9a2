// Two fast paths over the interpreter's dict layout: a lookup that reads a key table directly,
// and a record copy that clones a template's key table with the new values put in.
//
// CPython 3.11 keeps a dict of text keys as a "combined" table: a header, an index array of
// 2**dk_log2_index_bytes bytes, then the entries (key, value) in insertion order, found by
// probing the index array from the key's hash in a fixed sequence. The mirror below comes from
// CPython's internal headers (Include/internal/pycore_dict.h), not from its API or ABI, so
// nothing promises it to an extension. At first use a probe builds dicts of small and large
// tables, looks every key up, copies them both ways, grows a clone, and checks every key and
// value against the public calls.
//
// Relies on: PyDictObject.ma_keys, ma_values and ma_used (written by the clone); the 3.11 key
// table and its probe sequence; the hash and the interned bit a str keeps (PyASCIIObject); the
// one static empty key table that new empty dicts share; key tables being PyObject_Malloc blocks
// that the interpreter frees (or keeps on its free list); a new dict starting untracked.
// Falls back to: PyDict_GetItemWithError, PyDict_Copy and PyDict_SetItem: for good when the
// probe fails (or in a Py_REF_DEBUG build), and for any dict not a combined table of text keys.
#include "runtime/dict_layout.hpp"

#include <cstdint>
#include <cstring>

namespace tv {

namespace {

using dict_detail::entries_of;
using dict_detail::find_text_key;
using dict_detail::Hint;
using dict_detail::kAbsent;
using dict_detail::KeysHeader;
using dict_detail::kHintSlots;
using dict_detail::kUnknown;
using dict_detail::text_table;
using dict_detail::TextEntry;

constexpr Py_ssize_t kEmptySlot = -1; // an index slot never used: the end of a probe

char* indices_of(const KeysHeader* dk) {
    return reinterpret_cast<char*>(const_cast<KeysHeader*>(dk)) + sizeof(KeysHeader);
}

// The index slot `i`: one, two, four or eight bytes wide by the table's size.
Py_ssize_t index_at(const KeysHeader* dk, std::size_t i) {
    const char* indices = indices_of(dk);
    switch (dk->dk_log2_index_bytes - dk->dk_log2_size) {
    case 0:
        return reinterpret_cast<const std::int8_t*>(indices)[i];
    case 1:
        return reinterpret_cast<const std::int16_t*>(indices)[i];
    case 2:
        return reinterpret_cast<const std::int32_t*>(indices)[i];
    default:
        return static_cast<Py_ssize_t>(reinterpret_cast<const std::int64_t*>(indices)[i]);
    }
}

} // namespace

Py_ssize_t dict_detail::find_text_key(const KeysHeader* dk, PyObject* key) {
    const Py_hash_t hash = reinterpret_cast<PyASCIIObject*>(key)->hash;
    if (hash == -1) return kUnknown;
    const std::size_t mask = (std::size_t{1} << dk->dk_log2_size) - 1;
    std::size_t perturb = static_cast<std::size_t>(hash);
    std::size_t i = static_cast<std::size_t>(hash) & mask;
    const TextEntry* e = entries_of(dk);
    // A table always keeps empty slots, so the probe ends.
    for (;;) {
        const Py_ssize_t ix = index_at(dk, i);
        if (ix >= 0) {
            if (e[ix].key == key) return ix;
            if (reinterpret_cast<PyASCIIObject*>(e[ix].key)->hash == hash) return kUnknown;
        } else if (ix == kEmptySlot) {
            return kAbsent;
        }
        perturb >>= 5;
        i = mask & (i * 5 + perturb + 1);
    }
}

namespace {

// The entries a table of this size has room for: two thirds of its index slots.
std::size_t usable_entries(const KeysHeader* dk) {
    return ((std::size_t{1} << dk->dk_log2_size) << 1) / 3;
}

// The bytes the interpreter allocates for a table of this size.
std::size_t keys_block_size(const KeysHeader* dk) {
    return sizeof(KeysHeader) + (std::size_t{1} << dk->dk_log2_index_bytes) +
           usable_entries(dk) * sizeof(TextEntry);
}

// What PyObject_IS_GC answers, in place: the public type flag and the type's own test.
inline bool may_be_container(PyObject* v) {
    PyTypeObject* t = Py_TYPE(v);
    return PyType_IS_GC(t) && (!t->tp_is_gc || t->tp_is_gc(v));
}

// A template fit for cloning: a combined table of text keys, owned by this dict alone, every
// entry in use (built by insertion, nothing deleted).
const KeysHeader* clonable(PyObject* tmpl, std::size_t count) {
    const KeysHeader* dk = text_table(tmpl);
    if (!dk || dk->dk_refcnt != 1 || dk->dk_nentries != static_cast<Py_ssize_t>(count) ||
        PyDict_GET_SIZE(tmpl) != dk->dk_nentries)
        return nullptr;
    return dk;
}

// A new dict of the template's keys in order, with values[i] (nullptr: the template's value),
// built as the interpreter's own copy builds one (the template's table copied whole, each key
// and value referenced once more) but with the new values put in while copying. Nobody else can
// see the dict before it is returned, so no version tag is needed for the values put in.
PyObject* clone_with(PyObject* tmpl, const KeysHeader* src, PyObject* const* values,
                     std::size_t count) {
    PyObject* dict = PyDict_New(); // empty: it shares the interpreter's static empty table
    if (!dict) return nullptr;
    auto* mp = reinterpret_cast<PyDictObject*>(dict);
    const std::size_t size = keys_block_size(src);
    auto* dk = static_cast<KeysHeader*>(PyObject_Malloc(size));
    if (!dk) {
        Py_DECREF(dict);
        PyErr_NoMemory();
        return nullptr;
    }
    const std::size_t used =
        reinterpret_cast<const char*>(entries_of(src) + count) - reinterpret_cast<const char*>(src);
    std::memcpy(dk, src, used);
    std::memset(reinterpret_cast<char*>(dk) + used, 0, size - used);
    dk->dk_refcnt = 1;
    dk->dk_version = 0; // a new table has no version until someone asks for one
    TextEntry* e = entries_of(dk);
    bool may_hold_container = PyObject_GC_IsTracked(tmpl);
    // One compact loop for every record shape: copies unrolled or peeled for the typical counts
    // would each take instruction-cache lines of their own, fetched anew on every call.
#pragma GCC unroll 1
    for (std::size_t i = 0; i < count; ++i) {
        Py_INCREF(e[i].key);
        if (PyObject* v = values[i]) {
            e[i].value = v;
            may_hold_container = may_hold_container || may_be_container(v);
        }
        Py_INCREF(e[i].value);
    }
    // The static empty table is referenced by every empty dict and never freed.
    --reinterpret_cast<KeysHeader*>(mp->ma_keys)->dk_refcnt;
    mp->ma_keys = reinterpret_cast<PyDictKeysObject*>(dk);
    mp->ma_used = static_cast<Py_ssize_t>(count);
    // A new dict is not tracked yet (the probe checks it).
    if (may_hold_container) PyObject_GC_Track(dict);
    return dict;
}

// -- the probe ----------------------------------------------------------------------------------

bool entries_match(PyObject* dict, PyObject* const* keys, PyObject* const* values, std::size_t n) {
    const KeysHeader* dk = text_table(dict);
    if (!dk || dk->dk_nentries != static_cast<Py_ssize_t>(n) || dk->dk_refcnt != 1) return false;
    if ((std::size_t{1} << dk->dk_log2_size) < n) return false;
    if (dk->dk_usable + dk->dk_nentries != static_cast<Py_ssize_t>(usable_entries(dk)))
        return false;
    const TextEntry* e = entries_of(dk);
    for (std::size_t i = 0; i < n; ++i) {
        if (e[i].key != keys[i] || e[i].value != values[i]) return false;
        if (find_text_key(dk, keys[i]) != static_cast<Py_ssize_t>(i)) return false;
    }
    return true;
}

// The dict agrees with the public calls: every key maps to its value, in order, and nothing else.
bool reads_as(PyObject* dict, PyObject* const* keys, PyObject* const* values, std::size_t n) {
    if (PyDict_GET_SIZE(dict) != static_cast<Py_ssize_t>(n)) return false;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t pos = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (!PyDict_Next(dict, &pos, &key, &value) || key != keys[i] || value != values[i])
            return false;
        if (PyDict_GetItemWithError(dict, keys[i]) != values[i]) return false;
    }
    return !PyDict_Next(dict, &pos, &key, &value);
}

// Builds a dict of n text keys by insertion; copies it with the interpreter's copy and with
// clone_with; checks each against the mirror and the public calls, looks up an absent key, then
// grows and shrinks the clone so that the interpreter resizes and frees the cloned table.
bool probe_size(std::size_t n) {
    constexpr std::size_t kMax = 200;
    if (n > kMax) return false;
    PyObject* keys[kMax] = {};
    PyObject* values[kMax] = {};
    PyObject* others[kMax] = {};
    PyObject* d = PyDict_New();
    PyObject* copy = nullptr;
    PyObject* clone = nullptr;
    PyObject* absent = PyUnicode_FromString("tv_probe_absent_key");
    bool ok = d && absent && PyObject_Hash(absent) != -1;
    for (std::size_t i = 0; ok && i < n; ++i) {
        keys[i] = PyUnicode_FromFormat("tv_probe_key_%zu", i);
        values[i] = PyLong_FromSize_t(1000 + i);
        others[i] = PyLong_FromSize_t(5000 + i);
        ok = keys[i] && values[i] && others[i] && PyDict_SetItem(d, keys[i], values[i]) == 0;
    }
    ok = ok && entries_match(d, keys, values, n) && reads_as(d, keys, values, n);
    ok = ok && find_text_key(text_table(d), absent) == kAbsent;
    ok = ok && (copy = PyDict_Copy(d)) && entries_match(copy, keys, values, n);
    const KeysHeader* src = ok ? clonable(d, n) : nullptr;
    ok = ok && src && (clone = clone_with(d, src, others, n)) &&
         entries_match(clone, keys, others, n) && reads_as(clone, keys, others, n) &&
         !PyObject_GC_IsTracked(clone);
    // Growing past the table's room makes the interpreter build a new one and free the clone's.
    ok = ok && PyDict_SetItem(clone, absent, Py_None) == 0 && PyDict_DelItem(clone, absent) == 0;
    for (std::size_t i = 0; ok && i < n; ++i)
        ok = PyDict_SetItem(clone, values[i], Py_None) == 0;
    ok = ok && reads_as(d, keys, values, n) &&
         PyDict_GET_SIZE(clone) == static_cast<Py_ssize_t>(2 * n);
    for (std::size_t i = 0; ok && i < n; ++i)
        ok = PyDict_GetItemWithError(clone, keys[i]) == others[i];
    Py_XDECREF(clone);
    Py_XDECREF(copy);
    Py_XDECREF(d);
    Py_XDECREF(absent);
    for (std::size_t i = 0; i < n; ++i) {
        Py_XDECREF(keys[i]);
        Py_XDECREF(values[i]);
        Py_XDECREF(others[i]);
    }
    PyErr_Clear();
    return ok;
}

// A new empty dict refers to the one static empty table, counting one reference on it, and has
// no values array: clone_with hands that reference back when it puts a table of its own in.
bool empty_dicts_share_one_table() {
    PyObject* a = PyDict_New();
    PyObject* b = a ? PyDict_New() : nullptr;
    bool ok = false;
    if (a && b) {
        auto* ma = reinterpret_cast<PyDictObject*>(a);
        auto* mb = reinterpret_cast<PyDictObject*>(b);
        auto* empty = reinterpret_cast<KeysHeader*>(ma->ma_keys);
        const Py_ssize_t with_both = empty->dk_refcnt;
        ok = mb->ma_keys == ma->ma_keys && !ma->ma_values && !mb->ma_values &&
             !PyObject_GC_IsTracked(a);
        Py_CLEAR(b);
        ok = ok && empty->dk_refcnt == with_both - 1;
    }
    Py_XDECREF(b);
    Py_XDECREF(a);
    PyErr_Clear();
    return ok;
}

bool probe() {
#ifdef Py_REF_DEBUG
    return false; // the cloned table's reference is counted by hand, without the debug total
#else
    // The smallest table (kept on the interpreter's free list when freed), one past the first
    // resize, and one of two-byte indices.
    return empty_dicts_share_one_table() && probe_size(3) && probe_size(12) && probe_size(200);
#endif
}

// Hints: one entry per key, open addressing over the keys' addresses, so keys never evict one
// another (a lookup whose hint is taken by another key would pay a probe every time). Once half
// the slots are taken, further keys are looked up without a hint. An entry owns its key, so the
// address cannot be reused by another text while its hint is in the table.
constexpr std::size_t kMaxHints = kHintSlots / 2;
std::size_t g_hint_count = 0;

// The key's hint; with `add`, a new one when the key has none and there is room.
Hint* hint_for(PyObject* key, bool add) {
    for (std::size_t i = dict_detail::first_hint_slot(key);; i = (i + 1) & (kHintSlots - 1)) {
        Hint& h = dict_detail::g_hints[i];
        if (h.key == key) return &h;
        if (h.key) continue;
        if (!add || g_hint_count >= kMaxHints) return nullptr;
        h = Hint{Py_NewRef(key), -1};
        ++g_hint_count;
        return &h;
    }
}

} // namespace

namespace dict_detail {
Hint g_hints[kHintSlots];
bool g_layout_checked_ok = false;
} // namespace dict_detail

bool dict_layout_known() {
    static const bool known = dict_detail::g_layout_checked_ok = probe();
    return known;
}

PyObject* dict_detail::dict_lookup_probing(PyObject* dict, PyObject* key) {
    if (dict_layout_known() && PyUnicode_CheckExact(key)) {
        if (const KeysHeader* dk = text_table(dict)) {
            Hint* h = hint_for(key, false);
            if (h && h->index >= 0 && h->index < dk->dk_nentries) {
                const TextEntry& e = entries_of(dk)[h->index];
                if (e.key == key && e.value) return e.value;
            }
            const Py_ssize_t ix = find_text_key(dk, key);
            if (ix == kAbsent) return nullptr;
            if (ix >= 0) {
                // Only the interned names of the code get a hint, so texts from outside are
                // never held by the hint table.
                if (!h && PyUnicode_CHECK_INTERNED(key)) h = hint_for(key, true);
                if (h) h->index = ix;
                return entries_of(dk)[ix].value;
            }
        }
    }
    PyObject* v = PyDict_GetItemWithError(dict, key);
    if (!v && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

// Kept out of line: a recorder makes several records a call, and one shared copy of this code
// stays in the instruction cache where a copy inlined at each site would be fetched anew.
[[gnu::noinline]] py::dict fill_template(PyObject* tmpl, PyObject* const* values,
                                         std::size_t count) {
    if (dict_layout_known()) {
        if (const KeysHeader* src = clonable(tmpl, count)) {
            PyObject* d = clone_with(tmpl, src, values, count);
            if (!d) throw py::error_already_set();
            return py::reinterpret_steal<py::dict>(d);
        }
    }
    // Any other layout: the same result through the public calls, key by key in order.
    auto copy = py::reinterpret_steal<py::dict>(PyDict_Copy(tmpl));
    if (!copy) throw py::error_already_set();
    PyObject* key = nullptr;
    PyObject* ignored = nullptr;
    Py_ssize_t pos = 0;
    for (std::size_t i = 0; i < count && PyDict_Next(tmpl, &pos, &key, &ignored); ++i)
        if (values[i] && PyDict_SetItem(copy.ptr(), key, values[i]) < 0)
            throw py::error_already_set();
    return copy;
}

} // namespace tv
