#pragma once
// Reference-counted string values. Command arguments, queue names, shared
// reply texts and AOF command vectors travel as robj. A value is shared by
// reference: whoever keeps a pointer holds one reference and drops it with
// decrRefCount; the last drop frees the value.
//
// The module also owns the shared integer values 0..OBJ_SHARED_INTEGERS-1,
// handed out instead of allocating a value for a small number.
//
// Thread safety: none; main thread only.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sds.h"

// Value types: strings are the only kind.
enum : uint8_t {
    OBJ_STRING = 0,
};

// Encodings of a string value.
enum : uint8_t {
    OBJ_ENCODING_RAW = 0,    // ptr is an sds allocated separately
    OBJ_ENCODING_INT = 1,    // ptr holds the signed 64-bit value itself
    OBJ_ENCODING_EMBSTR = 2, // ptr is an sds inside the object's own block
};

// Strings up to this length are created embedded (one allocation).
inline constexpr int OBJ_ENCODING_EMBSTR_SIZE_LIMIT = 44;
// Shared integer values cover 0 .. OBJ_SHARED_INTEGERS - 1.
inline constexpr int OBJ_SHARED_INTEGERS = 10000;
// Comparison flag: byte-wise.
inline constexpr int STRING_COMPARE_BINARY = 1;

// In-memory record only (never serialized), so bitfields are fine.
//
// An embstr value is one block: this record, then an sdshdr8 whose len and
// alloc equal the string length, the content and a NUL; ptr points at the
// content. It is a valid sds for reading but must never be reallocated or
// freed on its own.
struct tarnexObject {
    unsigned type : 4;     // OBJ_STRING
    unsigned encoding : 4; // OBJ_ENCODING_*
    unsigned notused : 24; // always 0
    int refcount;          // a new value has 1
    void *ptr;             // sds, or the integer for OBJ_ENCODING_INT
};
typedef struct tarnexObject robj;

// True for the encodings whose ptr is an sds (raw and embstr).
inline bool sdsEncodedObject(const robj *o) {
    return o->encoding == OBJ_ENCODING_RAW || o->encoding == OBJ_ENCODING_EMBSTR;
}

// "raw", "int", "embstr", or "unknown".
const char *strEncoding(int encoding);

// ---- Creation and references ---------------------------------------------------

// New value of that type, raw encoding, one reference, taking ownership of ptr.
robj *createObject(int type, void *ptr);
// Raw value holding sdsnewlen(ptr, len).
robj *createRawStringObject(const char *ptr, size_t len);
// Embstr value in one block of sizeof(robj) + 3 + len + 1 bytes; the content
// is copied from ptr, or zero-filled when ptr is null.
// REQUIRES: len fits an 8-bit sds header (below 255).
robj *createEmbeddedStringObject(const char *ptr, size_t len);
// Embstr when len <= OBJ_ENCODING_EMBSTR_SIZE_LIMIT, raw otherwise.
robj *createStringObject(const char *ptr, size_t len);

void incrRefCount(robj *o);
// Drops one reference; the last one frees the value (and a raw value's sds).
// Dropping a value with no references left stops the process.
void decrRefCount(robj *o);
// decrRefCount for callback slots that take a void pointer (list and dict
// destructors).
void decrRefCountVoid(void *o);

// ---- Shared integers --------------------------------------------------------------

// Creates the int-encoded values 0 .. OBJ_SHARED_INTEGERS - 1 on the first
// call; later calls do nothing. The table holds one reference to each.
void createSharedIntegers();
// The shared value for 0 <= value < OBJ_SHARED_INTEGERS, without adding a
// reference. REQUIRES: createSharedIntegers() has run, value in range.
robj *sharedInteger(long long value);

// ---- Encodings ----------------------------------------------------------------------

// An sds-encoded value with the same text: the value itself with one more
// reference when already sds-encoded, else a new string value with the
// decimal text. Release the result with decrRefCount.
robj *getDecodedObject(robj *o);
// Returns a possibly more compact value with the same text, which replaces o
// (o may have been released). Only sole-owner sds-encoded values change: a
// strict integer text becomes a shared integer (0..9999) or int encoding, a
// short raw string becomes embstr, a long raw string gives back spare room.
[[nodiscard]] robj *tryObjectEncoding(robj *o);

// ---- Text of arguments and names -------------------------------------------------------
// Request arguments and names arrive as text values (raw or embstr); the
// one set of accessors every command reads them through.

// True when o is a value whose ptr is an sds; null is not.
[[nodiscard]] inline bool objectIsText(const robj *o) {
    return o != nullptr && sdsEncodedObject(o);
}
// The sds of a text value. REQUIRES: objectIsText(o).
[[nodiscard]] inline sds objectSds(const robj *o) {
    return static_cast<sds>(o->ptr);
}
// The bytes of a text value. REQUIRES: objectIsText(o).
[[nodiscard]] inline std::string_view objectText(const robj *o) {
    return {objectSds(o), sdslen(objectSds(o))};
}
// True when o is text equal to name ignoring letter case, all of it: an
// option word or a subcommand. False for null and int-encoded values.
[[nodiscard]] bool argIs(const robj *o, const char *name);

// ---- Comparison and numbers ------------------------------------------------------------

// Byte-wise comparison of the texts (an int-encoded value by its decimal
// text): memcmp of the common prefix, then the length difference. Identical
// objects give 0. Only STRING_COMPARE_BINARY is defined.
int compareStringObjectsWithFlags(robj *a, robj *b, int flags);
// True when both hold the same text (int-encoded values by their numbers).
bool equalStringObjects(robj *a, robj *b);
// Reads a signed 64-bit number: a null value gives 0; a text goes through
// strtoll and fails on leading white space, any byte after the number, or
// overflow; an int-encoded value gives its number. Stores it into *target
// (when not null) and returns C_OK (0), or returns C_ERR (-1).
int getLongLongFromObject(robj *o, long long *target);

