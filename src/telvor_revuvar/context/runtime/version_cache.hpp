// One form for every cache whose result stays right while some dicts and types are unchanged.
//
// CPython 3.11 gives a dict a new version tag at every change (and every new dict a tag of its
// own), and a type a new one once it or any base has changed (the tag reads 0, never a tag an
// entry keeps, until the next lookup gives it one). Both tags come from counters for the whole
// process, so no tag is ever seen twice. A result made from some dicts and types therefore holds
// while each of them still has the tag it had when the result was made.
//
// A cache states in one place what it keys on (Key, compared with ==), what it depends on
// (Depends), and how it refills (the `make` function given to refill). A dict or type the
// caller hands to every lookup is compared by address and tag without a reference: an object
// made later at the same address has a tag of its own. One that no lookup can hand in is held
// by the entry, so that its tag can be read. Every object that the key or the value names is
// held too, unless a dependency holds it (a global borrowed from its unchanged namespace).
//
// The hit test is in line; the refill is out of line and cold, so that the hit path of every
// call site runs on few instruction-cache lines.
//
// Relies on: PyDictObject.ma_version_tag and PyTypeObject.tp_version_tag, read in line (this
// header and version_cache.cpp are the only code that reads them), and on the counters behind
// them never handing out a tag twice, as described above; a probe checks that at first use.
// Falls back to: caching nothing, every lookup refilling, when the probe fails.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "runtime/address_cache.hpp"
#include "runtime/py.hpp"

namespace tv {

// Whether the version tags passed the probe in this interpreter: when they did not, no cache
// keeps anything and every lookup refills.
bool version_tags_trusted();

// What a cache's results depend on besides the key, declared once with the cache.
struct Depends {
    std::size_t dicts = 0;        // dicts handed to every lookup (the namespace, a module's dict)
    std::size_t types = 0;        // types handed to every lookup (an instance's class)
    std::size_t held_dicts = 0;   // dicts read by the refill that no lookup hands in
    std::size_t held_classes = 0; // objects read by the refill whose class can be replaced
    std::size_t held = 0;         // other objects the key or the value names
};

// The key of a cache of one entry.
struct NoKey {
    bool operator==(const NoKey&) const = default;
};

// The hash of a key made of an object's address.
inline std::uintptr_t address_hash(const void* p) {
    return reinterpret_cast<std::uintptr_t>(p);
}

template <std::size_t N> using GivenDicts = std::array<PyObject*, N>;
template <std::size_t N> using GivenTypes = std::array<PyTypeObject*, N>;

namespace version_detail {

inline std::uint64_t tag_of(PyObject* dict) {
    return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
}
inline unsigned int tag_of(PyTypeObject* type) {
    return type->tp_version_tag;
}

// The type's tag, given one by a lookup when it has none and can have one; 0 when it has none.
unsigned int type_tag_now(PyTypeObject* type);

// Whether the tags behave as the caches rely on (probed once; see version_tags_trusted).
bool tags_trusted();

struct DictTag {
    PyObject* dict = nullptr;
    std::uint64_t tag = 0;
    bool unchanged() const { return tag_of(dict) == tag; }
};
struct TypeTag {
    PyTypeObject* type = nullptr;
    unsigned int tag = 0; // never 0 in a used entry
    bool unchanged() const { return tag_of(type) == tag; }
};
struct ClassTag {
    PyObject* object = nullptr;
    TypeTag cls;
    bool unchanged() const { return Py_TYPE(object) == cls.type && cls.unchanged(); }
};

// Decrements counted by the caller, after the entry it emptied is consistent again: releasing
// a dict or a module can run any code, which may use the cache.
template <std::size_t N> struct Releases {
    std::array<PyObject*, N> objects{};
    std::size_t count = 0;
    void add(PyObject* o) { objects[count++] = o; }
    void release() {
        for (std::size_t i = 0; i < count; ++i)
            Py_XDECREF(objects[i]);
    }
};

} // namespace version_detail

// What a refill reads, registered as it reads it: each dict and each class before it is read,
// so that a read which ran code changing it leaves nothing cached.
template <Depends D> class Reads {
  public:
    // A dict about to be read that no lookup hands in: the entry holds it.
    void held_dict(PyObject* dict) {
        if (n_dicts_ < D.held_dicts) held_dicts_[n_dicts_] = {dict, version_detail::tag_of(dict)};
        ++n_dicts_;
    }
    // An object about to be read whose class decides the result (a module whose `__class__`
    // can be replaced): the entry holds it with its class.
    void held_class(PyObject* object) {
        if (n_classes_ < D.held_classes) {
            PyTypeObject* type = Py_TYPE(object);
            held_classes_[n_classes_] = {object, {type, version_detail::type_tag_now(type)}};
        }
        ++n_classes_;
    }
    // An object that the key or the value names and no dependency holds.
    void hold(PyObject* object) {
        if (n_held_ < D.held) held_[n_held_] = object;
        ++n_held_;
    }

  private:
    template <class, class, Depends, std::size_t, bool> friend class VersionCache;

    // Every declared dependency was registered, and nothing it read has changed since.
    bool complete_and_unchanged() const {
        if (n_dicts_ != D.held_dicts || n_classes_ != D.held_classes || n_held_ != D.held)
            return false;
        for (const auto& d : given_dicts_)
            if (!d.unchanged()) return false;
        for (const auto& t : given_types_)
            if (!t.tag || !t.unchanged()) return false;
        for (const auto& d : held_dicts_)
            if (!d.unchanged()) return false;
        for (const auto& c : held_classes_)
            if (!c.cls.tag || !c.unchanged()) return false;
        return true;
    }

    std::array<version_detail::DictTag, D.dicts> given_dicts_{};
    std::array<version_detail::TypeTag, D.types> given_types_{};
    std::array<version_detail::DictTag, D.held_dicts> held_dicts_{};
    std::array<version_detail::ClassTag, D.held_classes> held_classes_{};
    std::array<PyObject*, D.held> held_{};
    std::size_t n_dicts_ = 0, n_classes_ = 0, n_held_ = 0;
};

// A cache of `Slots` entries (a power of two), each of a key, a value, and the tags of what the
// value was made from. With more than one slot, a key's entry lies within a few slots of where
// its `hash` (an address, or a text's hash) points; a key whose window is full takes the
// window's first entry, or, without `Evicts`, is not cached (so a value borrowed from the
// cache stays alive for the process). Static storage only: it never releases what it holds at
// exit, when no Python code may run. Used with the GIL held.
template <class Key, class Value, Depends D, std::size_t Slots = 1, bool Evicts = true>
class VersionCache {
    static_assert(Slots > 0 && (Slots & (Slots - 1)) == 0, "a power of two");
    // An unused entry is told apart by its key (a null object never equals a key asked for) or,
    // for a cache of one unkeyed entry, by its given dicts and types (null, never handed in).
    static_assert(!std::is_same_v<Key, NoKey> || D.dicts + D.types > 0,
                  "an unkeyed cache depends on a given dict or type");

  public:
    using Dicts = GivenDicts<D.dicts>;
    using Types = GivenTypes<D.types>;

    // The value cached for `key`, made from these dicts and types, none changed since; nullptr
    // on a miss.
    const Value* find(const Key& key, std::uintptr_t hash, const Dicts& dicts = {},
                      const Types& types = {}) const {
        const Entry* e = entry_of(key, hash);
        return e && unchanged(*e, dicts, types) ? &e->value : nullptr;
    }

    // The value `make(reads, value)` makes afresh. `make` registers in `reads` what it reads
    // beyond the given dicts and types, and returns whether the value may be cached: the value
    // is cached then, unless something it read changed meanwhile. An exception from `make`
    // propagates, with nothing cached.
    //
    // Everything is passed by value, so that a call site's hit path keeps its operands in
    // registers instead of laying them out in memory for this call.
    template <class Make>
    [[gnu::cold, gnu::noinline]] Value refill(Key key, std::uintptr_t hash, Dicts dicts,
                                              Types types, Make make) {
        // The probe runs code (its classes may start the collector): first, before any entry
        // is taken.
        const bool trusted = version_detail::tags_trusted();
        Entry* e = slot_for(key, hash);
        if (e) empty(*e);
        Reads<D> reads;
        for (std::size_t i = 0; i < D.dicts; ++i)
            reads.given_dicts_[i] = {dicts[i], version_detail::tag_of(dicts[i])};
        for (std::size_t i = 0; i < D.types; ++i)
            reads.given_types_[i] = {types[i], version_detail::type_tag_now(types[i])};
        Value value{};
        // The entry stays as it is when code run by `make` has filled it meanwhile.
        if (make(reads, value) && trusted && e && !e->used && reads.complete_and_unchanged())
            fill(*e, key, value, reads);
        return value;
    }

    template <class Make>
    Value get(const Key& key, std::uintptr_t hash, const Dicts& dicts, const Types& types,
              Make make) {
        if (const Value* v = find(key, hash, dicts, types)) return *v;
        return refill(key, hash, dicts, types, make);
    }

    // For a store the module makes itself into the given dict `dicts[stored]`, of a key that the
    // value cached for `key` does not read, where the store runs no code but its own: taken
    // before the store, follow() after it moves the entry to the dict's new tag. The caller
    // states why the value stays right.
    class Carry {
      public:
        explicit operator bool() const { return dep_ != nullptr; }
        void follow() {
            if (dep_->tag == before_) dep_->tag = version_detail::tag_of(dep_->dict);
        }

      private:
        friend class VersionCache;
        version_detail::DictTag* dep_ = nullptr;
        std::uint64_t before_ = 0;
    };
    Carry carry_over(const Key& key, std::uintptr_t hash, const Dicts& dicts, const Types& types,
                     std::size_t stored) {
        Carry c;
        Entry* e = const_cast<Entry*>(entry_of(key, hash));
        if (e && unchanged(*e, dicts, types)) {
            c.dep_ = &e->dicts[stored];
            c.before_ = c.dep_->tag;
        }
        return c;
    }

    // Empties every entry (the module namespace replaced).
    void clear() {
        for (Entry& e : entries_)
            empty(e);
    }

  private:
    static constexpr std::size_t kWindow = Slots < 4 ? Slots : 4;

    struct Fields {
        Key key{};
        std::array<version_detail::DictTag, D.dicts> dicts{};
        std::array<version_detail::TypeTag, D.types> types{};
        std::array<version_detail::DictTag, D.held_dicts> held_dicts{};
        std::array<version_detail::ClassTag, D.held_classes> held_classes{};
        Value value{};
        bool used = false; // read only when refilling
        std::array<PyObject*, D.held> held{};
    };
    // A power-of-two size, so that an entry is found with a shift and lies in as few cache
    // lines as it can.
    struct alignas(std::bit_ceil(sizeof(Fields))) Entry : Fields {};

    static std::size_t first_slot(std::uintptr_t hash) {
        return Slots == 1 ? 0 : address_slot(hash, Slots);
    }

    static bool unchanged(const Entry& e, const Dicts& dicts, const Types& types) {
        for (std::size_t i = 0; i < D.dicts; ++i)
            if (e.dicts[i].dict != dicts[i] || !e.dicts[i].unchanged()) return false;
        for (std::size_t i = 0; i < D.types; ++i)
            if (e.types[i].type != types[i] || !e.types[i].unchanged()) return false;
        for (const auto& d : e.held_dicts)
            if (!d.unchanged()) return false;
        for (const auto& c : e.held_classes)
            if (!c.unchanged()) return false;
        return true;
    }

    // The entry made for `key`, within the window from where its hash points (an unused one
    // may be found only for an unkeyed cache, whose given dependencies then fail).
    const Entry* entry_of(const Key& key, std::uintptr_t hash) const {
        const std::size_t first = first_slot(hash);
        for (std::size_t k = 0; k < kWindow; ++k) {
            const Entry& e = entries_[(first + k) & (Slots - 1)];
            if (e.key == key) return &e;
        }
        return nullptr;
    }

    // The entry to refill for `key`: its own, else the window's first unused one, else the
    // window's first (which is then reused, so that two hot keys pointing to one slot do not
    // evict each other on every call), or none without `Evicts`.
    Entry* slot_for(const Key& key, std::uintptr_t hash) {
        const std::size_t first = first_slot(hash);
        for (std::size_t k = 0; k < kWindow; ++k) {
            Entry& e = entries_[(first + k) & (Slots - 1)];
            if (e.used && e.key == key) return &e;
        }
        for (std::size_t k = 0; k < kWindow; ++k) {
            Entry& e = entries_[(first + k) & (Slots - 1)];
            if (!e.used) return &e;
        }
        return Evicts ? &entries_[first] : nullptr;
    }

    // Leaves the entry unused before anything it held is released.
    static void empty(Entry& e) {
        if (!e.used) return;
        version_detail::Releases<D.held_dicts + 2 * D.held_classes + D.held> old;
        for (const auto& d : e.held_dicts)
            old.add(d.dict);
        for (const auto& c : e.held_classes) {
            old.add(c.object);
            old.add(reinterpret_cast<PyObject*>(c.cls.type));
        }
        for (PyObject* o : e.held)
            old.add(o);
        e = Entry{};
        old.release();
    }

    static void fill(Entry& e, const Key& key, const Value& value, const Reads<D>& reads) {
        e.key = key;
        e.value = value;
        e.dicts = reads.given_dicts_;
        e.types = reads.given_types_;
        e.held_dicts = reads.held_dicts_;
        e.held_classes = reads.held_classes_;
        e.held = reads.held_;
        for (const auto& d : e.held_dicts)
            Py_INCREF(d.dict);
        for (const auto& c : e.held_classes) {
            Py_INCREF(c.object);
            Py_INCREF(c.cls.type);
        }
        for (PyObject* o : e.held)
            Py_XINCREF(o);
        e.used = true;
    }

    Entry entries_[Slots];
};

// The same form for a yes-or-no answer made from one given type and nothing else (the run
// context class, asked on every state read and write): the answer is stored as the type's tag
// marked with the answer, so that the hit test is one compare. Tags are never reused, so the
// tag alone tells the type; a type without a valid tag reads 0, which no mark is made of.
template <> class VersionCache<NoKey, bool, Depends{.types = 1}, 1, true> {
    static constexpr Depends D{.types = 1};

  public:
    using Dicts = GivenDicts<0>;
    using Types = GivenTypes<1>;

    const bool* find(NoKey, std::uintptr_t, const Dicts&, const Types& types) const {
        const std::uint64_t now = version_detail::tag_of(types[0]);
        if ((now | kYes) == yes_) return &kAnswers[1];
        if ((now | kNo) == no_) return &kAnswers[0];
        return nullptr;
    }

    template <class Make>
    [[gnu::cold, gnu::noinline]] bool refill(NoKey, std::uintptr_t, Dicts, Types types, Make make) {
        const bool trusted = version_detail::tags_trusted();
        Reads<D> reads;
        reads.given_types_[0] = {types[0], version_detail::type_tag_now(types[0])};
        yes_ = no_ = 0;
        bool value = false;
        if (make(reads, value) && trusted && reads.complete_and_unchanged())
            (value ? yes_ : no_) = reads.given_types_[0].tag | (value ? kYes : kNo);
        return value;
    }

    template <class Make>
    bool get(NoKey key, std::uintptr_t hash, const Dicts& dicts, const Types& types, Make make) {
        if (const bool* v = find(key, hash, dicts, types)) return *v;
        return refill(key, hash, dicts, types, make);
    }

  private:
    static constexpr std::uint64_t kYes = std::uint64_t{1} << 32;
    static constexpr std::uint64_t kNo = std::uint64_t{2} << 32;
    static constexpr bool kAnswers[2] = {false, true};
    std::uint64_t yes_ = 0; // the tag marked with kYes when the answer is yes, else 0
    std::uint64_t no_ = 0;
};

} // namespace tv
