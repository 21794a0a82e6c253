#pragma once
// Name cache: a small direct-mapped memory of records recently found by
// name, put in front of a keyed hash table so that a name asked for again and
// again skips the keyed hash. A slot is chosen by an unkeyed hash of the
// name: chosen collisions only cost misses, since a slot is believed only
// after its name compares equal byte for byte. A name of at most
// NAMECACHE_SHORT_MAX bytes is kept in the slot itself, so a hit reads no
// other memory; a longer name is remembered by a mark only, and the caller
// compares it with the record's own name.
//
// The cache owns nothing: whoever frees a record forgets it first, so no
// slot ever names a freed record.
//
// Thread safety: none; one cache per user.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

inline constexpr size_t NAMECACHE_SHORT_MAX = 22;

template <typename T, size_t SLOTS>
class nameCache {
    static_assert(SLOTS >= 2 && (SLOTS & (SLOTS - 1)) == 0, "the slot count is a power of two");

public:
    // What find() saw: nothing, a short name that matched, or a long name
    // whose record the caller must still compare.
    struct hit {
        T *record;
        bool needs_check;
    };

    // The slot's record for this name, or a null record.
    [[nodiscard]] hit find(std::string_view name) const {
        const slot &s = slots_[slotOf(name)];
        if (s.record == nullptr) {
            return {nullptr, false};
        }
        if (name.size() <= NAMECACHE_SHORT_MAX) {
            bool same = s.len == name.size() && memcmp(s.name, name.data(), name.size()) == 0;
            return {same ? s.record : nullptr, false};
        }
        return {s.len == LONG_NAME ? s.record : nullptr, true};
    }

    // Remembers record under name, in place of whatever shared its slot.
    void remember(std::string_view name, T *record) {
        slot &s = slots_[slotOf(name)];
        s.record = record;
        if (name.size() <= NAMECACHE_SHORT_MAX) {
            s.len = static_cast<uint8_t>(name.size());
            memcpy(s.name, name.data(), name.size());
        } else {
            s.len = LONG_NAME;
        }
    }

    // Clears every slot naming record.
    void forget(const T *record) {
        for (slot &s : slots_) {
            if (s.record == record) {
                s.record = nullptr;
            }
        }
    }

    void clear() {
        for (slot &s : slots_) {
            s.record = nullptr;
        }
    }

private:
    static constexpr uint8_t LONG_NAME = 0xff;
    static_assert(NAMECACHE_SHORT_MAX < LONG_NAME);

    struct slot {
        T *record = nullptr; // null for an empty slot
        uint8_t len = 0;     // of the name kept below, or LONG_NAME
        char name[NAMECACHE_SHORT_MAX];
    };

    static size_t slotOf(std::string_view name) {
        // Only an index into the cache, never stored: the host's byte order
        // is fine here.
        uint64_t h = name.size();
        if (name.size() >= 8) {
            uint64_t head;
            uint64_t tail;
            memcpy(&head, name.data(), 8);
            memcpy(&tail, name.data() + name.size() - 8, 8);
            h ^= head ^ (tail * 0xc2b2ae3d27d4eb4fULL);
        } else if (name.size() >= 4) {
            uint32_t head;
            uint32_t tail;
            memcpy(&head, name.data(), 4);
            memcpy(&tail, name.data() + name.size() - 4, 4);
            h ^= (static_cast<uint64_t>(head) << 32 | tail) << 3;
        } else if (!name.empty()) {
            const auto *p = reinterpret_cast<const unsigned char *>(name.data());
            h ^= (static_cast<uint64_t>(p[0]) << 8 | static_cast<uint64_t>(p[name.size() / 2]) << 16 |
                  static_cast<uint64_t>(p[name.size() - 1]) << 24);
        }
        h *= 0x9e3779b97f4a7c15ULL;
        return static_cast<size_t>(h >> (64 - SLOT_BITS));
    }

    static constexpr int SLOT_BITS = __builtin_ctzll(SLOTS);

    slot slots_[SLOTS];
};
