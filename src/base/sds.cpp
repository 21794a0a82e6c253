#include "sds.h"

// sdsIncrLen relies on the C library's assertion to stop the process on
// misuse; it must stay in even if a build ever defines NDEBUG.
#undef NDEBUG
#include <cassert>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>

#include "assertion.h"
#include "zmalloc.h"

// Bytes the POSIX locale's isspace accepts. Spelled out so a locale set by a
// library can never change how configuration lines and requests split.
static bool sdsIsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Writes the header of a fresh block of the given type; returns the sds.
static sds sdsInitHeader(void *block, char type, size_t len, size_t alloc) {
    sds s = static_cast<char *>(block) + sdsHdrSize(type);
    if (type == SDS_TYPE_5) {
        s[-1] = static_cast<char>(type | (len << SDS_TYPE_BITS));
    } else {
        s[-1] = type;
        sdssetlen(s, len);
        sdssetalloc(s, alloc);
    }
    return s;
}

sds sdsnewlen(const void *init, size_t initlen) {
    char type = sdsReqType(initlen);
    // An empty string is usually created to be appended to: a type-5 header
    // has no capacity field and would have to be replaced on the first append.
    if (type == SDS_TYPE_5 && initlen == 0) {
        type = SDS_TYPE_8;
    }
    size_t hdrlen = sdsHdrSize(type);
    void *sh = zmalloc(hdrlen + initlen + 1);
    if (sh == nullptr) {
        return nullptr;
    }
    sds s = sdsInitHeader(sh, type, initlen, initlen);
    if (initlen != 0) {
        if (init != nullptr) {
            memcpy(s, init, initlen);
        } else {
            memset(s, 0, initlen);
        }
    }
    s[initlen] = '\0';
    return s;
}

size_t sdsEmbeddedSize(size_t initlen) {
    return static_cast<size_t>(sdsHdrSize(sdsReqType(initlen))) + initlen + 1;
}

sds sdsnewlenAt(void *buf, const void *init, size_t initlen) {
    char type = sdsReqType(initlen);
    sds s = sdsInitHeader(buf, type, initlen, initlen);
    if (initlen != 0) {
        memcpy(s, init, initlen);
    }
    s[initlen] = '\0';
    return s;
}

sds sdsempty() {
    return sdsnewlen("", 0);
}

sds sdsnew(const char *init) {
    size_t initlen = (init == nullptr) ? 0 : strlen(init);
    return sdsnewlen(init, initlen);
}

sds sdsdup(const char *s) {
    return sdsnewlen(s, sdslen(s));
}

void sdsfree(sds s) {
    if (s == nullptr) {
        return;
    }
    zfree(s - sdsHdrSize(s[-1]));
}

sds sdsfromlonglong(long long value) {
    char buf[SDS_LLSTR_SIZE];
    int len = sdsll2str(buf, value);
    return sdsnewlen(buf, len);
}

sds sdsMakeRoomFor(sds s, size_t addlen) {
    size_t avail = sdsavail(s);
    if (avail >= addlen) {
        return s;
    }
    size_t len = sdslen(s);
    char oldtype = s[-1] & SDS_TYPE_MASK;
    void *sh = s - sdsHdrSize(oldtype);
    size_t newlen = len + addlen;
    serverAssert(newlen > len);
    // Doubling keeps appends amortised; above the limit linear steps keep a
    // large buffer from reserving as much again as it holds.
    if (newlen < SDS_MAX_PREALLOC) {
        newlen *= 2;
    } else {
        newlen += SDS_MAX_PREALLOC;
    }
    char type = sdsReqType(newlen);
    // A type-5 header cannot record free space, so a growing string never
    // takes it.
    if (type == SDS_TYPE_5) {
        type = SDS_TYPE_8;
    }
    size_t hdrlen = sdsHdrSize(type);
    if (oldtype == type) {
        void *newsh = zrealloc(sh, hdrlen + newlen + 1);
        if (newsh == nullptr) {
            return nullptr;
        }
        s = static_cast<char *>(newsh) + hdrlen;
    } else {
        // The header size changes, so the content must move: a fresh block
        // avoids copying it twice (realloc, then memmove).
        void *newsh = zmalloc(hdrlen + newlen + 1);
        if (newsh == nullptr) {
            return nullptr;
        }
        memcpy(static_cast<char *>(newsh) + hdrlen, s, len + 1);
        zfree(sh);
        s = sdsInitHeader(newsh, type, len, newlen);
    }
    sdssetalloc(s, newlen);
    return s;
}

sds sdsRemoveFreeSpace(sds s) {
    char oldtype = s[-1] & SDS_TYPE_MASK;
    size_t oldhdrlen = sdsHdrSize(oldtype);
    size_t len = sdslen(s);
    void *sh = s - oldhdrlen;
    char type = sdsReqType(len);
    size_t hdrlen = sdsHdrSize(type);
    if (oldtype == type) {
        void *newsh = zrealloc(sh, hdrlen + len + 1);
        if (newsh == nullptr) {
            return nullptr;
        }
        s = static_cast<char *>(newsh) + hdrlen;
        sdssetalloc(s, len);
        return s;
    }
    void *newsh = zmalloc(hdrlen + len + 1);
    if (newsh == nullptr) {
        return nullptr;
    }
    memcpy(static_cast<char *>(newsh) + hdrlen, s, len + 1);
    zfree(sh);
    return sdsInitHeader(newsh, type, len, len);
}

size_t sdsAllocSize(const char *s) {
    return sdsHdrSize(s[-1]) + sdsalloc(s) + 1;
}

void *sdsAllocPtr(const char *s) {
    return const_cast<char *>(s) - sdsHdrSize(s[-1]);
}

void sdsIncrLen(sds s, ssize_t incr) {
    size_t len = sdslen(s);
    size_t avail = sdsavail(s);
    // The magnitude of a negative incr, computed without negating it (which
    // would overflow for the most negative value).
    size_t drop = (incr < 0) ? static_cast<size_t>(0) - static_cast<size_t>(incr) : 0;
    assert((incr >= 0 && static_cast<size_t>(incr) <= avail) || (incr < 0 && drop <= len));
    size_t newlen = (incr >= 0) ? len + static_cast<size_t>(incr) : len - drop;
    sdssetlen(s, newlen);
    s[newlen] = '\0';
}

void sdsupdatelen(sds s) {
    sdssetlen(s, strlen(s));
}

void sdsclear(sds s) {
    sdssetlen(s, 0);
    s[0] = '\0';
}

sds sdsgrowzero(sds s, size_t len) {
    size_t curlen = sdslen(s);
    if (len <= curlen) {
        return s;
    }
    s = sdsMakeRoomFor(s, len - curlen);
    if (s == nullptr) {
        return nullptr;
    }
    memset(s + curlen, 0, len - curlen + 1);
    sdssetlen(s, len);
    return s;
}

sds sdscatlen(sds s, const void *t, size_t len) {
    size_t curlen = sdslen(s);
    // Most appends fit the free space: skip the call in that case.
    if (sdsavail(s) < len) {
        s = sdsMakeRoomFor(s, len);
        if (s == nullptr) {
            return nullptr;
        }
    }
    if (len != 0) {
        memcpy(s + curlen, t, len);
    }
    sdssetlen(s, curlen + len);
    s[curlen + len] = '\0';
    return s;
}

sds sdscat(sds s, const char *t) {
    return sdscatlen(s, t, strlen(t));
}

sds sdscatsds(sds s, const char *t) {
    return sdscatlen(s, t, sdslen(t));
}

sds sdscpylen(sds s, const char *t, size_t len) {
    if (sdsalloc(s) < len) {
        s = sdsMakeRoomFor(s, len - sdslen(s));
        if (s == nullptr) {
            return nullptr;
        }
    }
    if (len != 0) {
        memmove(s, t, len);
    }
    s[len] = '\0';
    sdssetlen(s, len);
    return s;
}

sds sdscpy(sds s, const char *t) {
    return sdscpylen(s, t, strlen(t));
}

sds sdscatvprintf(sds s, const char *fmt, va_list ap) {
    char staticbuf[1024];
    char *buf = staticbuf;
    size_t buflen = strlen(fmt) * 2;
    // Most texts fit the stack buffer; a long format is a hint that the
    // output will not, so start on the heap with room for twice the format.
    if (buflen > sizeof(staticbuf)) {
        buf = static_cast<char *>(zmalloc(buflen));
        if (buf == nullptr) {
            return nullptr;
        }
    } else {
        buflen = sizeof(staticbuf);
    }
    // A non-NUL byte at buflen - 2 after formatting means the output may have
    // been cut: retry with twice the room.
    for (;;) {
        buf[buflen - 2] = '\0';
        va_list cpy;
        va_copy(cpy, ap);
        vsnprintf(buf, buflen, fmt, cpy);
        va_end(cpy);
        if (buf[buflen - 2] == '\0') {
            break;
        }
        if (buf != staticbuf) {
            zfree(buf);
        }
        buflen *= 2;
        buf = static_cast<char *>(zmalloc(buflen));
        if (buf == nullptr) {
            return nullptr;
        }
    }
    sds t = sdscat(s, buf);
    if (buf != staticbuf) {
        zfree(buf);
    }
    return t;
}

sds sdscatprintf(sds s, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    sds t = sdscatvprintf(s, fmt, ap);
    va_end(ap);
    return t;
}

sds sdscatfmt(sds s, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    // Length and free space are kept in locals and written back to the
    // header only around growth: this runs once per reply header.
    size_t len = sdslen(s);
    size_t avail = sdsavail(s);
    auto makeRoom = [&](size_t need) {
        sdssetlen(s, len);
        s = sdsMakeRoomFor(s, need);
        avail = sdsavail(s);
    };
    auto append = [&](const char *p, size_t n) {
        if (avail < n) {
            makeRoom(n);
        }
        memcpy(s + len, p, n);
        len += n;
        avail -= n;
    };
    const char *f = fmt;
    while (*f != '\0') {
        // One byte of room per step keeps plain bytes cheap; strings and
        // numbers make their own room.
        if (avail == 0) {
            makeRoom(1);
        }
        char c = *f;
        if (c != '%') {
            s[len++] = c;
            avail--;
            f++;
            continue;
        }
        char next = f[1];
        if (next == '\0') {
            s[len++] = '%';
            avail--;
            break;
        }
        char nbuf[SDS_LLSTR_SIZE];
        switch (next) {
        case 's': {
            const char *str = va_arg(ap, const char *);
            append(str, strlen(str));
            break;
        }
        case 'S': {
            const char *str = va_arg(ap, const char *);
            append(str, sdslen(str));
            break;
        }
        case 'i':
        case 'I': {
            long long num = (next == 'i') ? va_arg(ap, int) : va_arg(ap, long long);
            append(nbuf, static_cast<size_t>(sdsll2str(nbuf, num)));
            break;
        }
        case 'u':
        case 'U': {
            unsigned long long unum = (next == 'u') ? va_arg(ap, unsigned int) : va_arg(ap, unsigned long long);
            append(nbuf, static_cast<size_t>(sdsull2str(nbuf, unum)));
            break;
        }
        default:
            // %% and any unknown verb: the byte itself, the % dropped.
            s[len++] = next;
            avail--;
            break;
        }
        f += 2;
    }
    va_end(ap);
    sdssetlen(s, len);
    s[len] = '\0';
    return s;
}

sds sdscatrepr(sds s, const char *p, size_t len) {
    static const char hexdigits[] = "0123456789abcdef";
    s = sdscatlen(s, "\"", 1);
    for (size_t i = 0; i < len; i++) {
        unsigned char c = static_cast<unsigned char>(p[i]);
        switch (c) {
        case '\\':
        case '"': {
            char esc[2] = {'\\', static_cast<char>(c)};
            s = sdscatlen(s, esc, 2);
            break;
        }
        case '\n':
            s = sdscatlen(s, "\\n", 2);
            break;
        case '\r':
            s = sdscatlen(s, "\\r", 2);
            break;
        case '\t':
            s = sdscatlen(s, "\\t", 2);
            break;
        case '\a':
            s = sdscatlen(s, "\\a", 2);
            break;
        case '\b':
            s = sdscatlen(s, "\\b", 2);
            break;
        default:
            if (c >= 32 && c <= 126) {
                s = sdscatlen(s, p + i, 1);
            } else {
                char esc[4] = {'\\', 'x', hexdigits[c >> 4], hexdigits[c & 0xf]};
                s = sdscatlen(s, esc, 4);
            }
            break;
        }
    }
    return sdscatlen(s, "\"", 1);
}

sds sdsjoin(const char *const *argv, int argc, const char *sep) {
    sds join = sdsempty();
    for (int j = 0; j < argc; j++) {
        join = sdscat(join, argv[j]);
        if (j != argc - 1) {
            join = sdscat(join, sep);
        }
    }
    return join;
}

sds sdsjoinsds(const sds *argv, int argc, const char *sep, size_t seplen) {
    sds join = sdsempty();
    for (int j = 0; j < argc; j++) {
        join = sdscatsds(join, argv[j]);
        if (j != argc - 1) {
            join = sdscatlen(join, sep, seplen);
        }
    }
    return join;
}

static void sdsReverse(char *begin, char *end) {
    while (begin < end) {
        char aux = *begin;
        *begin = *end;
        *end = aux;
        begin++;
        end--;
    }
}

int sdsull2str(char *buf, unsigned long long value) {
    char *p = buf;
    do {
        *p++ = static_cast<char>('0' + (value % 10));
        value /= 10;
    } while (value != 0);
    int len = static_cast<int>(p - buf);
    *p = '\0';
    sdsReverse(buf, p - 1);
    return len;
}

int sdsll2str(char *buf, long long value) {
    // The magnitude as unsigned: negating LLONG_MIN as a signed value would
    // overflow.
    unsigned long long v = (value < 0) ? 0ULL - static_cast<unsigned long long>(value)
                                       : static_cast<unsigned long long>(value);
    char *p = buf;
    do {
        *p++ = static_cast<char>('0' + (v % 10));
        v /= 10;
    } while (v != 0);
    if (value < 0) {
        *p++ = '-';
    }
    int len = static_cast<int>(p - buf);
    *p = '\0';
    sdsReverse(buf, p - 1);
    return len;
}

// True when c occurs in the C string cset. The terminator is not part of the
// set (strchr would report it), so content NUL bytes are never trimmed.
static bool sdsInSet(const char *cset, char c) {
    return c != '\0' && strchr(cset, c) != nullptr;
}

sds sdstrim(sds s, const char *cset) {
    size_t len = sdslen(s);
    size_t sp = 0;
    while (sp < len && sdsInSet(cset, s[sp])) {
        sp++;
    }
    size_t ep = len; // one past the last kept byte
    while (ep > sp && sdsInSet(cset, s[ep - 1])) {
        ep--;
    }
    size_t newlen = ep - sp;
    if (sp != 0 && newlen != 0) {
        memmove(s, s + sp, newlen);
    }
    s[newlen] = '\0';
    sdssetlen(s, newlen);
    return s;
}

void sdsrange(sds s, int start, int end) {
    size_t len = sdslen(s);
    if (len == 0) {
        return;
    }
    // Wide signed arithmetic: a string may be longer than any int index.
    long long slen = static_cast<long long>(len);
    long long st = start;
    long long en = end;
    if (st < 0) {
        st += slen;
        if (st < 0) {
            st = 0;
        }
    }
    if (en < 0) {
        en += slen;
        if (en < 0) {
            en = 0;
        }
    }
    long long newlen = (st > en) ? 0 : (en - st) + 1;
    if (newlen != 0) {
        if (st >= slen) {
            newlen = 0;
        } else if (en >= slen) {
            en = slen - 1;
            newlen = (en - st) + 1;
        }
    }
    if (st != 0 && newlen != 0) {
        memmove(s, s + st, static_cast<size_t>(newlen));
    }
    s[newlen] = '\0';
    sdssetlen(s, static_cast<size_t>(newlen));
}

void sdstolower(sds s) {
    size_t len = sdslen(s);
    for (size_t j = 0; j < len; j++) {
        s[j] = static_cast<char>(tolower(static_cast<unsigned char>(s[j])));
    }
}

void sdstoupper(sds s) {
    size_t len = sdslen(s);
    for (size_t j = 0; j < len; j++) {
        s[j] = static_cast<char>(toupper(static_cast<unsigned char>(s[j])));
    }
}

sds sdsmapchars(sds s, const char *from, const char *to, size_t setlen) {
    size_t len = sdslen(s);
    for (size_t j = 0; j < len; j++) {
        for (size_t i = 0; i < setlen; i++) {
            if (s[j] == from[i]) {
                s[j] = to[i];
                break;
            }
        }
    }
    return s;
}

int sdscmp(const char *s1, const char *s2) {
    size_t l1 = sdslen(s1);
    size_t l2 = sdslen(s2);
    size_t minlen = (l1 < l2) ? l1 : l2;
    int cmp = memcmp(s1, s2, minlen);
    if (cmp != 0) {
        return cmp;
    }
    // The length difference, clamped so that huge strings keep its sign.
    if (l1 >= l2) {
        size_t d = l1 - l2;
        return (d > static_cast<size_t>(INT_MAX)) ? INT_MAX : static_cast<int>(d);
    }
    size_t d = l2 - l1;
    return (d > static_cast<size_t>(INT_MAX)) ? INT_MIN : -static_cast<int>(d);
}

void sdsfreesplitres(sds *tokens, int count) {
    if (tokens == nullptr) {
        return;
    }
    while (count-- > 0) {
        sdsfree(tokens[count]);
    }
    zfree(tokens);
}

sds *sdssplitlen(const char *s, ssize_t len, const char *sep, int seplen, int *count) {
    if (seplen < 1 || len < 0) {
        return nullptr;
    }
    int slots = 5;
    int elements = 0;
    sds *tokens = static_cast<sds *>(zmalloc(sizeof(sds) * slots));
    if (tokens == nullptr) {
        return nullptr;
    }
    if (len == 0) {
        *count = 0;
        return tokens;
    }
    ssize_t start = 0;
    for (ssize_t j = 0; j <= len - seplen; j++) {
        // Room for this element and for the final one after the loop.
        if (slots < elements + 2) {
            slots *= 2;
            sds *newtokens = static_cast<sds *>(zrealloc(tokens, sizeof(sds) * slots));
            if (newtokens == nullptr) {
                goto cleanup;
            }
            tokens = newtokens;
        }
        if ((seplen == 1) ? (s[j] == sep[0]) : (memcmp(s + j, sep, seplen) == 0)) {
            tokens[elements] = sdsnewlen(s + start, j - start);
            if (tokens[elements] == nullptr) {
                goto cleanup;
            }
            elements++;
            start = j + seplen;
            j = j + seplen - 1; // the loop's increment skips the rest of the separator
        }
    }
    tokens[elements] = sdsnewlen(s + start, len - start);
    if (tokens[elements] == nullptr) {
        goto cleanup;
    }
    elements++;
    *count = elements;
    return tokens;

cleanup:
    sdsfreesplitres(tokens, elements);
    *count = 0;
    return nullptr;
}

int is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int hex_digit_to_int(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return 0;
}

// Reads one argument starting at *pp (not a blank). On success stores it in
// *out, leaves *pp after it (and after a terminating blank) and returns true;
// on an unbalanced quote frees what it built and returns false.
static bool sdsSplitOneArg(const char **pp, sds *out) {
    const char *p = *pp;
    bool inq = false;  // inside "double quotes"
    bool insq = false; // inside 'single quotes'
    sds current = sdsempty();
    for (;;) {
        if (inq) {
            if (*p == '\0') {
                sdsfree(current);
                return false;
            }
            if (p[0] == '\\' && p[1] == 'x' && is_hex_digit(p[2]) && is_hex_digit(p[3])) {
                char byte = static_cast<char>(hex_digit_to_int(p[2]) * 16 + hex_digit_to_int(p[3]));
                current = sdscatlen(current, &byte, 1);
                p += 3;
            } else if (p[0] == '\\' && p[1] != '\0') {
                char c;
                p++;
                switch (*p) {
                case 'n':
                    c = '\n';
                    break;
                case 'r':
                    c = '\r';
                    break;
                case 't':
                    c = '\t';
                    break;
                case 'b':
                    c = '\b';
                    break;
                case 'a':
                    c = '\a';
                    break;
                default:
                    c = *p;
                    break;
                }
                current = sdscatlen(current, &c, 1);
            } else if (*p == '"') {
                // A closing quote glued to more text is ambiguous: refuse it.
                if (p[1] != '\0' && !sdsIsBlank(p[1])) {
                    sdsfree(current);
                    return false;
                }
                p++;
                break;
            } else {
                current = sdscatlen(current, p, 1);
            }
        } else if (insq) {
            if (*p == '\0') {
                sdsfree(current);
                return false;
            }
            if (p[0] == '\\' && p[1] == '\'') {
                p++;
                current = sdscatlen(current, "'", 1);
            } else if (*p == '\'') {
                if (p[1] != '\0' && !sdsIsBlank(p[1])) {
                    sdsfree(current);
                    return false;
                }
                p++;
                break;
            } else {
                current = sdscatlen(current, p, 1);
            }
        } else {
            bool done = false;
            switch (*p) {
            case ' ':
            case '\n':
            case '\r':
            case '\t':
                p++; // the terminating blank is consumed
                done = true;
                break;
            case '\0':
                done = true;
                break;
            case '"':
                inq = true;
                break;
            case '\'':
                insq = true;
                break;
            default:
                current = sdscatlen(current, p, 1);
                break;
            }
            if (done) {
                break;
            }
        }
        p++;
    }
    *pp = p;
    *out = current;
    return true;
}

sds *sdssplitargs(const char *line, int *argc) {
    const char *p = line;
    sds *vector = nullptr;
    *argc = 0;
    for (;;) {
        while (*p != '\0' && sdsIsBlank(*p)) {
            p++;
        }
        if (*p == '\0') {
            // Even without arguments the caller gets an array to free.
            if (vector == nullptr) {
                vector = static_cast<sds *>(zmalloc(sizeof(sds)));
            }
            return vector;
        }
        sds current;
        if (!sdsSplitOneArg(&p, &current)) {
            sdsfreesplitres(vector, *argc);
            *argc = 0;
            return nullptr;
        }
        sds *newvector = static_cast<sds *>(zrealloc(vector, (*argc + 1) * sizeof(sds)));
        if (newvector == nullptr) {
            sdsfree(current);
            sdsfreesplitres(vector, *argc);
            *argc = 0;
            return nullptr;
        }
        vector = newvector;
        vector[*argc] = current;
        (*argc)++;
    }
}
