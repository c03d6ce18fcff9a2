// Two fast paths over the interpreter's dict layout.
//
// CPython 3.11 keeps a dict of text keys as a "combined" table: a header, an index array of
// 2**dk_log2_index_bytes bytes, then the entries (key, value) in insertion order. The header
// below mirrors the 3.11 one; it is part of the ABI that every 3.11 patch release keeps (the
// interpreter's own attribute caches read entries at remembered positions the same way). It is
// still not trusted blindly: at first use a probe builds and copies a dict and checks that
// every key and value stands where this mirror says; when anything differs, both fast paths
// are off and the public calls do all the work.
#include "dict_layout.hpp"

#include <algorithm>
#include <cstdint>

namespace tv {

namespace {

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

constexpr std::uint8_t kTextKeys = 1; // the kind of a table whose keys are all exact text

// The header and entries of a combined table of text keys, or nullptr.
const KeysHeader* text_table(PyObject* dict) {
    auto* mp = reinterpret_cast<PyDictObject*>(dict);
    if (mp->ma_values) return nullptr; // a split table: instance attributes of a shared layout
    auto* dk = reinterpret_cast<const KeysHeader*>(mp->ma_keys);
    return dk->dk_kind == kTextKeys ? dk : nullptr;
}

TextEntry* entries_of(const KeysHeader* dk) {
    auto* indices = reinterpret_cast<char*>(const_cast<KeysHeader*>(dk)) + sizeof(KeysHeader);
    return reinterpret_cast<TextEntry*>(indices + (std::size_t{1} << dk->dk_log2_index_bytes));
}

bool entries_match(PyObject* dict, PyObject* const* keys, PyObject* const* values, std::size_t n) {
    const KeysHeader* dk = text_table(dict);
    if (!dk || dk->dk_nentries != static_cast<Py_ssize_t>(n) || dk->dk_refcnt != 1) return false;
    if ((std::size_t{1} << dk->dk_log2_size) < n) return false;
    const TextEntry* e = entries_of(dk);
    for (std::size_t i = 0; i < n; ++i)
        if (e[i].key != keys[i] || e[i].value != values[i]) return false;
    return true;
}

// Builds a dict by insertion and its copy, sized past the first resize, and checks both.
bool probe() {
    constexpr std::size_t n = 12;
    PyObject* keys[n] = {};
    PyObject* values[n] = {};
    PyObject* d = PyDict_New();
    PyObject* copy = nullptr;
    bool ok = d != nullptr;
    for (std::size_t i = 0; ok && i < n; ++i) {
        keys[i] = PyUnicode_FromFormat("tv_probe_key_%zu", i);
        values[i] = PyLong_FromSize_t(1000 + i);
        ok = keys[i] && values[i] && PyDict_SetItem(d, keys[i], values[i]) == 0;
    }
    if (ok) ok = entries_match(d, keys, values, n);
    if (ok) ok = (copy = PyDict_Copy(d)) && entries_match(copy, keys, values, n);
    Py_XDECREF(copy);
    Py_XDECREF(d);
    for (std::size_t i = 0; i < n; ++i) {
        Py_XDECREF(keys[i]);
        Py_XDECREF(values[i]);
    }
    PyErr_Clear();
    return ok;
}

// Where a key stood when last found, one entry per key: open addressing over the keys'
// addresses, so keys never evict one another (a lookup whose hint is taken by another key would
// pay a scan of the entries every time). Once half the slots are taken, further keys are looked
// up without a hint. An entry owns its key, so the address cannot be reused by another text
// while it is remembered.
struct Hint {
    PyObject* key;
    Py_ssize_t index; // -1: not placed yet
};
constexpr std::size_t kHintSlots = 512; // a power of two
constexpr std::size_t kMaxHints = kHintSlots / 2;
Hint g_hints[kHintSlots]; // guarded by the GIL
std::size_t g_hint_count = 0;

std::size_t first_slot(PyObject* key) {
    const auto bits = reinterpret_cast<std::uintptr_t>(key) * 0x9E3779B97F4A7C15ull;
    return static_cast<std::size_t>(bits >> 40) & (kHintSlots - 1);
}

// The key's hint; with `add`, a new one when the key has none and there is room.
Hint* hint_for(PyObject* key, bool add) {
    for (std::size_t i = first_slot(key);; i = (i + 1) & (kHintSlots - 1)) {
        Hint& h = g_hints[i];
        if (h.key == key) return &h;
        if (h.key) continue;
        if (!add || g_hint_count >= kMaxHints) return nullptr;
        h = Hint{Py_NewRef(key), -1};
        ++g_hint_count;
        return &h;
    }
}

// Places the hint of a key just found in `dk`: a first placement searches every entry; a hint
// that no longer fits searches only near its old place (a key moved by a few entries in another
// layout), so that dicts of different layouts never cost a full search on every read.
void remember(const KeysHeader* dk, PyObject* key) {
    Hint* h = hint_for(key, true);
    if (!h) return;
    constexpr Py_ssize_t kNear = 8;
    const Py_ssize_t from = h->index < 0 ? 0 : std::max<Py_ssize_t>(0, h->index - kNear);
    const Py_ssize_t to =
        h->index < 0 ? dk->dk_nentries : std::min(dk->dk_nentries, h->index + kNear + 1);
    const TextEntry* e = entries_of(dk);
    for (Py_ssize_t i = from; i < to; ++i) {
        if (e[i].key == key) {
            h->index = i;
            return;
        }
    }
}

} // namespace

bool dict_layout_known() {
    static const bool known = probe();
    return known;
}

PyObject* dict_lookup(PyObject* dict, PyObject* key) {
    const KeysHeader* dk = dict_layout_known() ? text_table(dict) : nullptr;
    if (dk) {
        const Hint* h = hint_for(key, false);
        if (h && h->index >= 0 && h->index < dk->dk_nentries) {
            const TextEntry& e = entries_of(dk)[h->index];
            if (e.key == key && e.value) return e.value;
        }
    }
    PyObject* v = PyDict_GetItemWithError(dict, key);
    if (!v) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return nullptr;
    }
    if (dk && text_table(dict) == dk) remember(dk, key);
    return v;
}

namespace {

// What PyObject_IS_GC answers, in place: the public type flag and the type's own test.
inline bool may_be_container(PyObject* v) {
    PyTypeObject* t = Py_TYPE(v);
    return PyType_IS_GC(t) && (!t->tp_is_gc || t->tp_is_gc(v));
}

} // namespace

py::dict fill_template(PyObject* tmpl, std::initializer_list<PyObject*> values) {
    return fill_template(tmpl, values.begin(), values.size());
}

py::dict fill_template(PyObject* tmpl, PyObject* const* values, std::size_t count) {
    auto copy = py::reinterpret_steal<py::dict>(PyDict_Copy(tmpl));
    if (!copy) throw py::error_already_set();
    const KeysHeader* dk = dict_layout_known() ? text_table(copy.ptr()) : nullptr;
    const bool in_place = dk && dk->dk_refcnt == 1 &&
                          dk->dk_nentries == static_cast<Py_ssize_t>(count) &&
                          PyDict_GET_SIZE(copy.ptr()) == dk->dk_nentries;
    if (in_place) {
        // Nobody else holds the copy or its table yet: values are swapped without a new version
        // tag, and the dict is tracked by the collector once it may hold a container.
        TextEntry* e = entries_of(dk);
        bool may_hold_container = false;
        for (std::size_t i = 0; i < count; ++i) {
            PyObject* v = values[i];
            // The template's own value is already in the copy, tracked as the template is.
            if (v && v != e[i].value) {
                PyObject* old = e[i].value;
                e[i].value = Py_NewRef(v);
                Py_DECREF(old);
                may_hold_container = may_hold_container || may_be_container(v);
            }
        }
        if (may_hold_container && !PyObject_GC_IsTracked(copy.ptr())) PyObject_GC_Track(copy.ptr());
        return copy;
    }
    // Any other layout: the same result through the public calls, key by key in order.
    PyObject* key = nullptr;
    PyObject* ignored = nullptr;
    Py_ssize_t pos = 0;
    for (std::size_t i = 0; i < count && PyDict_Next(tmpl, &pos, &key, &ignored); ++i)
        if (values[i] && PyDict_SetItem(copy.ptr(), key, values[i]) < 0)
            throw py::error_already_set();
    return copy;
}

} // namespace tv
