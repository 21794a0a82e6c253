#include "object.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "assertion.h"
#include "util.h"
#include "zmalloc.h"

// Result codes of getLongLongFromObject: the values of C_OK and C_ERR, which
// the server header defines on top of this module.
static constexpr int OBJ_RESULT_OK = 0;
static constexpr int OBJ_RESULT_ERR = -1;

static robj *shared_integers[OBJ_SHARED_INTEGERS];
static bool shared_integers_created = false;

static long long intValue(const robj *o) {
    return static_cast<long long>(reinterpret_cast<intptr_t>(o->ptr));
}

static void *intPtr(long long value) {
    return reinterpret_cast<void *>(static_cast<intptr_t>(value));
}

const char *strEncoding(int encoding) {
    switch (encoding) {
    case OBJ_ENCODING_RAW:
        return "raw";
    case OBJ_ENCODING_INT:
        return "int";
    case OBJ_ENCODING_EMBSTR:
        return "embstr";
    }
    return "unknown";
}

robj *createObject(int type, void *ptr) {
    robj *o = static_cast<robj *>(zmalloc(sizeof(*o)));
    o->type = static_cast<unsigned>(type);
    o->encoding = OBJ_ENCODING_RAW;
    o->notused = 0;
    o->refcount = 1;
    o->ptr = ptr;
    return o;
}

robj *createRawStringObject(const char *ptr, size_t len) {
    return createObject(OBJ_STRING, sdsnewlen(ptr, len));
}

robj *createEmbeddedStringObject(const char *ptr, size_t len) {
    serverAssert(len < 255);
    robj *o = static_cast<robj *>(zmalloc(sizeof(robj) + sizeof(sdshdr8) + len + 1));
    sdshdr8 *sh = reinterpret_cast<sdshdr8 *>(o + 1);
    o->type = OBJ_STRING;
    o->encoding = OBJ_ENCODING_EMBSTR;
    o->notused = 0;
    o->refcount = 1;
    o->ptr = sh->buf;
    sh->len = static_cast<uint8_t>(len);
    sh->alloc = static_cast<uint8_t>(len);
    sh->flags = SDS_TYPE_8;
    if (ptr != nullptr) {
        memcpy(sh->buf, ptr, len);
    } else {
        memset(sh->buf, 0, len);
    }
    sh->buf[len] = '\0';
    return o;
}

robj *createStringObject(const char *ptr, size_t len) {
    // One allocation for a short value: it also lands in a single cache line
    // for the common argument sizes.
    if (len <= OBJ_ENCODING_EMBSTR_SIZE_LIMIT) {
        return createEmbeddedStringObject(ptr, len);
    }
    return createRawStringObject(ptr, len);
}

void incrRefCount(robj *o) {
    o->refcount++;
}

void decrRefCount(robj *o) {
    if (o->refcount <= 0) {
        serverPanic("\"decrRefCount against refcount <= 0\"");
    }
    if (o->refcount == 1) {
        if (o->type != OBJ_STRING) {
            serverPanic("\"Unknown object type\"");
        }
        if (o->encoding == OBJ_ENCODING_RAW) {
            sdsfree(objectSds(o));
        }
        zfree(o);
        return;
    }
    o->refcount--;
}

void decrRefCountVoid(void *o) {
    decrRefCount(static_cast<robj *>(o));
}

void createSharedIntegers() {
    if (shared_integers_created) {
        return;
    }
    for (long long j = 0; j < OBJ_SHARED_INTEGERS; j++) {
        robj *o = createObject(OBJ_STRING, intPtr(j));
        o->encoding = OBJ_ENCODING_INT;
        shared_integers[j] = o;
    }
    shared_integers_created = true;
}

robj *sharedInteger(long long value) {
    serverAssert(shared_integers_created);
    serverAssert(value >= 0 && value < OBJ_SHARED_INTEGERS);
    return shared_integers[value];
}

robj *getDecodedObject(robj *o) {
    if (sdsEncodedObject(o)) {
        incrRefCount(o);
        return o;
    }
    if (o->type == OBJ_STRING && o->encoding == OBJ_ENCODING_INT) {
        char buf[SDS_LLSTR_SIZE];
        int len = sdsll2str(buf, intValue(o));
        return createStringObject(buf, static_cast<size_t>(len));
    }
    serverPanic("\"Unknown encoding type\"");
}

robj *tryObjectEncoding(robj *o) {
    serverAssert(o->type == OBJ_STRING);
    // Only a text can be made more compact, and a value others hold must not
    // change under them.
    if (!sdsEncodedObject(o) || o->refcount > 1) {
        return o;
    }
    sds s = objectSds(o);
    size_t len = sdslen(s);
    long value;
    // 21 bytes hold any 64-bit number with its sign.
    if (len <= 21 && string2l(s, len, &value)) {
        if (value >= 0 && value < OBJ_SHARED_INTEGERS) {
            decrRefCount(o);
            robj *shared_value = sharedInteger(value);
            incrRefCount(shared_value);
            return shared_value;
        }
        if (o->encoding == OBJ_ENCODING_RAW) {
            sdsfree(s);
        }
        // An embstr block is kept as it is: the string bytes become unused
        // tail room, freed with the block.
        o->encoding = OBJ_ENCODING_INT;
        o->ptr = intPtr(value);
        return o;
    }
    if (len <= OBJ_ENCODING_EMBSTR_SIZE_LIMIT) {
        if (o->encoding == OBJ_ENCODING_EMBSTR) {
            return o;
        }
        robj *emb = createEmbeddedStringObject(s, len);
        decrRefCount(o);
        return emb;
    }
    // Long-lived values should not keep a growth reserve they will not use.
    if (o->encoding == OBJ_ENCODING_RAW && sdsavail(s) > len / 10) {
        o->ptr = sdsRemoveFreeSpace(s);
    }
    return o;
}

// Points *p / *len at the text of a string value; an int-encoded value is
// formatted into buf (bufsize bytes).
static void stringObjectBytes(robj *o, char *buf, size_t bufsize, const char **p, size_t *len) {
    if (sdsEncodedObject(o)) {
        *p = objectSds(o);
        *len = sdslen(objectSds(o));
        return;
    }
    if (o->encoding == OBJ_ENCODING_INT) {
        serverAssert(bufsize >= static_cast<size_t>(SDS_LLSTR_SIZE));
        *len = static_cast<size_t>(sdsll2str(buf, intValue(o)));
        *p = buf;
        return;
    }
    serverPanic("\"Unknown encoding type\"");
}

bool argIs(const robj *o, const char *name) {
    if (!objectIsText(o)) {
        return false;
    }
    std::string_view text = objectText(o);
    size_t len = strlen(name);
    return text.size() == len && strncasecmp(text.data(), name, len) == 0;
}

int compareStringObjectsWithFlags(robj *a, robj *b, int /*flags*/) {
    serverAssert(a->type == OBJ_STRING && b->type == OBJ_STRING);
    if (a == b) {
        return 0;
    }
    char bufa[128];
    char bufb[128];
    const char *astr;
    const char *bstr;
    size_t alen;
    size_t blen;
    stringObjectBytes(a, bufa, sizeof(bufa), &astr, &alen);
    stringObjectBytes(b, bufb, sizeof(bufb), &bstr, &blen);
    size_t minlen = (alen < blen) ? alen : blen;
    int cmp = memcmp(astr, bstr, minlen);
    if (cmp != 0) {
        return cmp;
    }
    // The length difference, clamped so that huge values keep its sign.
    if (alen >= blen) {
        size_t d = alen - blen;
        return (d > static_cast<size_t>(INT_MAX)) ? INT_MAX : static_cast<int>(d);
    }
    size_t d = blen - alen;
    return (d > static_cast<size_t>(INT_MAX)) ? INT_MIN : -static_cast<int>(d);
}

bool equalStringObjects(robj *a, robj *b) {
    if (a->encoding == OBJ_ENCODING_INT && b->encoding == OBJ_ENCODING_INT) {
        return a->ptr == b->ptr;
    }
    return compareStringObjectsWithFlags(a, b, STRING_COMPARE_BINARY) == 0;
}

int getLongLongFromObject(robj *o, long long *target) {
    long long value;
    if (o == nullptr) {
        value = 0;
    } else {
        serverAssert(o->type == OBJ_STRING);
        if (sdsEncodedObject(o)) {
            const char *s = objectSds(o);
            size_t len = sdslen(s);
            // Plain digits, the usual argument, are read here; eighteen
            // cannot overflow. Anything else (a sign, more digits, other
            // bytes, the empty text) goes to strtoll, which reads plain
            // digits to the same value.
            size_t i = 0;
            long long v = 0;
            while (i < len && i < 18 && static_cast<unsigned>(s[i] - '0') <= 9) {
                v = v * 10 + (s[i] - '0');
                i++;
            }
            if (i == len && len != 0) {
                if (target != nullptr) {
                    *target = v;
                }
                return OBJ_RESULT_OK;
            }
            if (isspace(static_cast<unsigned char>(s[0]))) {
                return OBJ_RESULT_ERR;
            }
            char *eptr;
            errno = 0;
            value = strtoll(s, &eptr, 10);
            // The end is checked against the length, not a NUL, so text
            // after an embedded NUL byte is refused too.
            if (eptr != s + len || errno == ERANGE) {
                return OBJ_RESULT_ERR;
            }
        } else if (o->encoding == OBJ_ENCODING_INT) {
            value = intValue(o);
        } else {
            serverPanic("\"Unknown string encoding\"");
        }
    }
    if (target != nullptr) {
        *target = value;
    }
    return OBJ_RESULT_OK;
}

