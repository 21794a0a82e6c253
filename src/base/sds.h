#pragma once
// Binary-safe dynamic strings. An sds is a plain char pointer to the first
// content byte, so it can be handed to anything expecting a NUL-terminated
// string; a packed header right before that byte records the length and the
// capacity, and one NUL (not counted in the length) always follows the
// content. Lengths always come from the header, never from a NUL scan, so the
// content may hold NUL bytes.
//
// Ownership: a string has exactly one holder. Every operation that may
// reallocate returns the possibly moved string; the caller must replace its
// pointer with the result, the old one is invalid afterwards. The in-place
// operations (sdsclear, sdsupdatelen, sdsIncrLen, sdstrim, sdsrange,
// sdstolower, sdstoupper, sdsmapchars) never move the string.
//
// All memory comes from zmalloc/zrealloc/zfree. Since the out-of-memory
// handler never returns, callers do not test the results for null.
//
// Thread safety: none; a string is used by one thread at a time.

#include <sys/types.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>

typedef char *sds;

// Growth doubles the capacity below this size and adds this much above it.
inline constexpr int SDS_MAX_PREALLOC = 1024 * 1024;
// Room for any signed or unsigned 64-bit decimal number, sign and NUL.
inline constexpr int SDS_LLSTR_SIZE = 21;

// Header type codes, kept in the low 3 bits of the flags byte at s[-1].
enum : uint8_t {
    SDS_TYPE_5 = 0,
    SDS_TYPE_8 = 1,
    SDS_TYPE_16 = 2,
    SDS_TYPE_32 = 3,
    SDS_TYPE_64 = 4,
};
inline constexpr unsigned SDS_TYPE_MASK = 7;
inline constexpr unsigned SDS_TYPE_BITS = 3;

// In-memory headers only: they never leave the process, so host byte order
// and the compiler's packing are fine. Each is directly followed by the
// content and the NUL; the block is exactly header + alloc + 1 bytes.
//
// sdshdr5: the flags byte holds the length in its upper 5 bits; there is no
// capacity field, the capacity equals the length (no free space).
struct __attribute__((packed)) sdshdr5 {
    unsigned char flags; // low 3 bits type, high 5 bits length
    char buf[];
};
struct __attribute__((packed)) sdshdr8 {
    uint8_t len;         // content bytes in use
    uint8_t alloc;       // capacity, excluding the header and the NUL
    unsigned char flags; // low 3 bits type, upper bits zero
    char buf[];
};
struct __attribute__((packed)) sdshdr16 {
    uint16_t len;
    uint16_t alloc;
    unsigned char flags;
    char buf[];
};
struct __attribute__((packed)) sdshdr32 {
    uint32_t len;
    uint32_t alloc;
    unsigned char flags;
    char buf[];
};
struct __attribute__((packed)) sdshdr64 {
    uint64_t len;
    uint64_t alloc;
    unsigned char flags;
    char buf[];
};
static_assert(sizeof(sdshdr5) == 1 && sizeof(sdshdr8) == 3 && sizeof(sdshdr16) == 5 &&
              sizeof(sdshdr32) == 9 && sizeof(sdshdr64) == 17);

// ---- Header types ---------------------------------------------------------

// Narrowest type able to hold a length: each boundary is one below the
// field's largest value. Callers creating an empty string or growing one
// replace SDS_TYPE_5 by SDS_TYPE_8 themselves.
inline char sdsReqType(size_t string_size) {
    if (string_size < 32) {
        return SDS_TYPE_5;
    }
    if (string_size < 0xff) {
        return SDS_TYPE_8;
    }
    if (string_size < 0xffff) {
        return SDS_TYPE_16;
    }
    if (string_size < 0xffffffffULL) {
        return SDS_TYPE_32;
    }
    return SDS_TYPE_64;
}

// Header bytes of a type code: 1, 3, 5, 9 or 17; 0 for an unknown code.
inline int sdsHdrSize(char type) {
    switch (type & SDS_TYPE_MASK) {
    case SDS_TYPE_5:
        return sizeof(sdshdr5);
    case SDS_TYPE_8:
        return sizeof(sdshdr8);
    case SDS_TYPE_16:
        return sizeof(sdshdr16);
    case SDS_TYPE_32:
        return sizeof(sdshdr32);
    case SDS_TYPE_64:
        return sizeof(sdshdr64);
    }
    return 0;
}

// Header of type T of the string s (which must be of that type).
template <typename T>
inline T *sdsHdr(const char *s) {
    return reinterpret_cast<T *>(const_cast<char *>(s) - sizeof(T));
}

inline size_t sdsType5Len(unsigned char flags) {
    return flags >> SDS_TYPE_BITS;
}

// ---- Inline accessors (no allocation) --------------------------------------

// Content bytes.
inline size_t sdslen(const char *s) {
    unsigned char flags = static_cast<unsigned char>(s[-1]);
    switch (flags & SDS_TYPE_MASK) {
    case SDS_TYPE_5:
        return sdsType5Len(flags);
    case SDS_TYPE_8:
        return sdsHdr<sdshdr8>(s)->len;
    case SDS_TYPE_16:
        return sdsHdr<sdshdr16>(s)->len;
    case SDS_TYPE_32:
        return sdsHdr<sdshdr32>(s)->len;
    case SDS_TYPE_64:
        return sdsHdr<sdshdr64>(s)->len;
    }
    return 0;
}

// Free space: capacity minus length; always 0 for SDS_TYPE_5.
inline size_t sdsavail(const char *s) {
    switch (static_cast<unsigned char>(s[-1]) & SDS_TYPE_MASK) {
    case SDS_TYPE_5:
        return 0;
    case SDS_TYPE_8: {
        sdshdr8 *sh = sdsHdr<sdshdr8>(s);
        return sh->alloc - sh->len;
    }
    case SDS_TYPE_16: {
        sdshdr16 *sh = sdsHdr<sdshdr16>(s);
        return sh->alloc - sh->len;
    }
    case SDS_TYPE_32: {
        sdshdr32 *sh = sdsHdr<sdshdr32>(s);
        return sh->alloc - sh->len;
    }
    case SDS_TYPE_64: {
        sdshdr64 *sh = sdsHdr<sdshdr64>(s);
        return sh->alloc - sh->len;
    }
    }
    return 0;
}

// Capacity in content bytes; the length for SDS_TYPE_5.
inline size_t sdsalloc(const char *s) {
    unsigned char flags = static_cast<unsigned char>(s[-1]);
    switch (flags & SDS_TYPE_MASK) {
    case SDS_TYPE_5:
        return sdsType5Len(flags);
    case SDS_TYPE_8:
        return sdsHdr<sdshdr8>(s)->alloc;
    case SDS_TYPE_16:
        return sdsHdr<sdshdr16>(s)->alloc;
    case SDS_TYPE_32:
        return sdsHdr<sdshdr32>(s)->alloc;
    case SDS_TYPE_64:
        return sdsHdr<sdshdr64>(s)->alloc;
    }
    return 0;
}

// REQUIRES: newlen fits the header type (and the capacity). No NUL is written.
inline void sdssetlen(sds s, size_t newlen) {
    unsigned char *fp = reinterpret_cast<unsigned char *>(s) - 1;
    switch (*fp & SDS_TYPE_MASK) {
    case SDS_TYPE_5:
        *fp = static_cast<unsigned char>(SDS_TYPE_5 | (newlen << SDS_TYPE_BITS));
        break;
    case SDS_TYPE_8:
        sdsHdr<sdshdr8>(s)->len = static_cast<uint8_t>(newlen);
        break;
    case SDS_TYPE_16:
        sdsHdr<sdshdr16>(s)->len = static_cast<uint16_t>(newlen);
        break;
    case SDS_TYPE_32:
        sdsHdr<sdshdr32>(s)->len = static_cast<uint32_t>(newlen);
        break;
    case SDS_TYPE_64:
        sdsHdr<sdshdr64>(s)->len = newlen;
        break;
    }
}

// Adds inc to the length. REQUIRES: the result fits as for sdssetlen.
inline void sdsinclen(sds s, size_t inc) {
    sdssetlen(s, sdslen(s) + inc);
}

// Sets the capacity; does nothing for SDS_TYPE_5, which has no such field.
inline void sdssetalloc(sds s, size_t newlen) {
    switch (static_cast<unsigned char>(s[-1]) & SDS_TYPE_MASK) {
    case SDS_TYPE_5:
        break;
    case SDS_TYPE_8:
        sdsHdr<sdshdr8>(s)->alloc = static_cast<uint8_t>(newlen);
        break;
    case SDS_TYPE_16:
        sdsHdr<sdshdr16>(s)->alloc = static_cast<uint16_t>(newlen);
        break;
    case SDS_TYPE_32:
        sdsHdr<sdshdr32>(s)->alloc = static_cast<uint32_t>(newlen);
        break;
    case SDS_TYPE_64:
        sdsHdr<sdshdr64>(s)->alloc = newlen;
        break;
    }
}

// ---- Creation and release ---------------------------------------------------

// New string of initlen bytes copied from init, or zero bytes when init is
// null. No spare capacity; an empty string gets SDS_TYPE_8 so that it can
// grow in place.
sds sdsnewlen(const void *init, size_t initlen);
// Empty string (SDS_TYPE_8, length 0, capacity 0).
sds sdsempty();
// From a NUL-terminated string; a null pointer gives an empty string.
sds sdsnew(const char *init);
// Copy of the sdslen(s) bytes of s.
sds sdsdup(const char *s);
// Releases the whole block; a null pointer is ignored.
void sdsfree(sds s);
// Bytes sdsnewlenAt needs for a string of initlen bytes.
size_t sdsEmbeddedSize(size_t initlen);
// Writes a string of initlen bytes copied from init into buf, which the
// caller owns and sized with sdsEmbeddedSize: an sds that lives inside
// another record (one allocation instead of two). It is read-only: it must
// never be grown, shrunk or passed to sdsfree.
sds sdsnewlenAt(void *buf, const void *init, size_t initlen);
// Decimal text of value.
sds sdsfromlonglong(long long value);

// ---- Capacity and length ----------------------------------------------------

// Guarantees at least addlen bytes of free space; length and content are
// kept. The new capacity is (length + addlen) doubled below SDS_MAX_PREALLOC,
// or plus SDS_MAX_PREALLOC from there on; growth never yields SDS_TYPE_5.
[[nodiscard]] sds sdsMakeRoomFor(sds s, size_t addlen);
// Shrinks the capacity to the length; may narrow the header, down to
// SDS_TYPE_5 for lengths below 32.
[[nodiscard]] sds sdsRemoveFreeSpace(sds s);
// Bytes of the whole block: header + capacity + 1.
size_t sdsAllocSize(const char *s);
// Start of the block (the header).
void *sdsAllocPtr(const char *s);
// Adjusts the length by incr after the caller wrote into the free space (or to
// drop trailing bytes) and writes the NUL at the new end.
// REQUIRES: -sdslen(s) <= incr <= sdsavail(s); a violation stops the process.
void sdsIncrLen(sds s, ssize_t incr);
// Sets the length to strlen(s), after the caller put a NUL inside the content.
void sdsupdatelen(sds s);
// Length 0, first byte NUL, capacity kept.
void sdsclear(sds s);
// Grows to len bytes, zero-filling the new ones; nothing when len <= length.
[[nodiscard]] sds sdsgrowzero(sds s, size_t len);

// ---- Appending and copying ---------------------------------------------------

[[nodiscard]] sds sdscatlen(sds s, const void *t, size_t len);
[[nodiscard]] sds sdscat(sds s, const char *t);
// Appends the sdslen(t) bytes of the sds t.
[[nodiscard]] sds sdscatsds(sds s, const char *t);
// Replaces the content with len bytes; grows only when the capacity is short.
[[nodiscard]] sds sdscpylen(sds s, const char *t, size_t len);
[[nodiscard]] sds sdscpy(sds s, const char *t);
// Appends text formatted by vsnprintf. The output is appended as a
// NUL-terminated string, so it is cut at its first NUL byte.
[[nodiscard]] sds sdscatvprintf(sds s, const char *fmt, va_list ap)
    __attribute__((format(printf, 2, 0)));
[[nodiscard]] sds sdscatprintf(sds s, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Appends text from a small formatter that avoids the printf family (used on
// hot paths). Verbs: %s C string, %S sds, %i int, %I long long (64-bit),
// %u unsigned int, %U unsigned long long (64-bit), %% a percent sign; %
// followed by any other byte appends that byte. No widths or flags. A single
// % ending the format appends a percent sign.
[[nodiscard]] sds sdscatfmt(sds s, const char *fmt, ...);
// Appends a double-quoted, escaped form of len bytes that sdssplitargs reads
// back as the same bytes: \\ \" \n \r \t \a \b, other bytes outside 32..126
// as \x and two lower-case hex digits.
[[nodiscard]] sds sdscatrepr(sds s, const char *p, size_t len);
// New string: the argc C strings joined by sep (none after the last); an
// empty string when argc <= 0.
sds sdsjoin(const char *const *argv, int argc, const char *sep);
// The same for sds elements and a seplen-byte separator.
sds sdsjoinsds(const sds *argv, int argc, const char *sep, size_t seplen);

// ---- Numbers -----------------------------------------------------------------

// Decimal text of value into buf (at least SDS_LLSTR_SIZE bytes), NUL
// terminated; returns the number of characters written.
int sdsll2str(char *buf, long long value);
int sdsull2str(char *buf, unsigned long long value);

// ---- In-place transformations (never move the string) -------------------------

// Removes from both ends every byte occurring in the C string cset; returns s.
sds sdstrim(sds s, const char *cset);
// Keeps the inclusive range start..end; a negative index counts from the end
// (-1 is the last byte) and is clamped at 0. start > end, or start beyond the
// string, leaves it empty; end is clamped to the last byte. Capacity kept.
void sdsrange(sds s, int start, int end);
void sdstolower(sds s);
void sdstoupper(sds s);
// Replaces each byte equal to from[i] (first such i < setlen) by to[i];
// returns s.
sds sdsmapchars(sds s, const char *from, const char *to, size_t setlen);

// ---- Comparison and splitting -----------------------------------------------------

// memcmp of the common prefix; when it is equal, the length of s1 minus the
// length of s2, clamped to int (a proper prefix sorts first). 0 only for
// equal strings.
int sdscmp(const char *s1, const char *s2);
// Splits len bytes at every occurrence of the seplen-byte separator into a
// new array of new strings, keeping empty elements (a trailing separator gives
// a final empty string). len 0 gives an empty, non-null array. Null when
// seplen < 1 or len < 0. Free with sdsfreesplitres.
[[nodiscard]] sds *sdssplitlen(const char *s, ssize_t len, const char *sep, int seplen, int *count);
// Splits a command line into arguments, with "double quotes" (escapes \xHH,
// \n \r \t \b \a, \<byte>) and 'single quotes' (only \' is an escape). A
// closing quote must be followed by a blank or the end. A line of blanks
// gives an empty, non-null array; an unbalanced quote gives null with *argc 0.
[[nodiscard]] sds *sdssplitargs(const char *line, int *argc);
// Frees count strings, last first, then the array; a null array is ignored.
void sdsfreesplitres(sds *tokens, int count);

// True for 0-9, a-f, A-F.
int is_hex_digit(char c);
// 0..15 for a hex digit of either case, 0 for anything else.
int hex_digit_to_int(char c);
