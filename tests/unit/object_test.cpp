/*
 * Checks string value objects: how they are created, reference counted, re-encoded, compared and
 * read as integers. Most tests build a value with makeStr or makeInt, pass it to the function
 * under test, and look at the encoding, text and reference count of the result before releasing
 * it. Several also compare zmalloc_used_memory before and after, so a missed free shows up as a
 * changed total. That only works if the shared integers already exist when the first total is
 * taken, which is why the fixture creates them for the whole suite.
 */
#include "object.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>

#include "zmalloc.h"

namespace {

std::string text(const robj *o) {
    return std::string(static_cast<const char *>(o->ptr), sdslen(static_cast<const char *>(o->ptr)));
}

// An int-encoded value keeps the number in the pointer field itself, so ptr must be converted here
// and not dereferenced.
long long intOf(const robj *o) {
    return static_cast<long long>(reinterpret_cast<intptr_t>(o->ptr));
}

// The number goes into ptr without any allocation. The encoding has to be changed by hand
// afterwards, because createObject yields a raw string, and code such as text() would then take
// the number for an address.
robj *makeInt(long long v) {
    robj *o = createObject(OBJ_STRING, reinterpret_cast<void *>(static_cast<intptr_t>(v)));
    o->encoding = OBJ_ENCODING_INT;
    return o;
}

// The length decides the encoding: up to 44 bytes give an embedded string, 45 or more a raw one.
robj *makeStr(const std::string &s) {
    return createStringObject(s.data(), s.size());
}

class Object : public testing::Test {
protected:
    // Runs once before the first test of the suite. If the integers were created later, their
    // memory would land between two samples and break the equality checks.
    static void SetUpTestSuite() {
        createSharedIntegers();
    }
};

} // namespace

TEST_F(Object, StringObjectIsEmbeddedUpToTheLimit) {
    // The sizes below depend on this: 16 bytes of record, 3 of header, 44 of text and 1 NUL make
    // 64.
    static_assert(sizeof(robj) == 16);
    std::string t44(44, 'e');
    std::string t45(45, 'r');
    size_t before = zmalloc_used_memory();
    robj *emb = makeStr(t44);
    EXPECT_EQ(emb->type, OBJ_STRING);
    EXPECT_EQ(emb->encoding, OBJ_ENCODING_EMBSTR);
    EXPECT_EQ(emb->refcount, 1);
    EXPECT_EQ(emb->notused, 0u);
    // One block: the record, a 3-byte header, 44 bytes and the NUL.
    EXPECT_EQ(emb->ptr, reinterpret_cast<char *>(emb) + sizeof(robj) + 3);
    // The growth equals the size of this one block, so the text has no allocation of its own.
    EXPECT_EQ(zmalloc_used_memory() - before, zmalloc_size(emb));
    EXPECT_GE(zmalloc_size(emb), sizeof(robj) + 48);
    sds s = static_cast<sds>(emb->ptr);
    // The byte just before the text holds the sds type. Type 8 is the one with the 3-byte header
    // assumed above.
    EXPECT_EQ(s[-1] & SDS_TYPE_MASK, SDS_TYPE_8);
    EXPECT_EQ(sdsavail(s), 0u);
    EXPECT_EQ(text(emb), t44);
    EXPECT_EQ(s[44], '\0');
    decrRefCount(emb);
    EXPECT_EQ(zmalloc_used_memory(), before);

    robj *raw = makeStr(t45);
    EXPECT_EQ(raw->encoding, OBJ_ENCODING_RAW);
    EXPECT_EQ(text(raw), t45);
    // One byte more and the text no longer sits directly behind the record.
    EXPECT_NE(raw->ptr, reinterpret_cast<char *>(raw) + sizeof(robj) + 3);
    decrRefCount(raw);
    EXPECT_EQ(zmalloc_used_memory(), before);

    // A null source with a length gives that many zero bytes, not uninitialised memory.
    robj *zero = createEmbeddedStringObject(nullptr, 4);
    EXPECT_EQ(text(zero), std::string(4, '\0'));
    decrRefCount(zero);
    EXPECT_STREQ(strEncoding(OBJ_ENCODING_RAW), "raw");
    EXPECT_STREQ(strEncoding(OBJ_ENCODING_INT), "int");
    EXPECT_STREQ(strEncoding(OBJ_ENCODING_EMBSTR), "embstr");
}

// Creation counts as the first reference, so two increments make 3. Memory is given back only by
// the third decrement, whichever of the two decrement functions made the earlier ones.
TEST_F(Object, LastReferenceFreesTheValue) {
    size_t before = zmalloc_used_memory();
    robj *o = createRawStringObject("shared name", 11);
    incrRefCount(o);
    incrRefCount(o);
    EXPECT_EQ(o->refcount, 3);
    decrRefCount(o);
    decrRefCountVoid(o);
    EXPECT_EQ(o->refcount, 1);
    EXPECT_GT(zmalloc_used_memory(), before);
    decrRefCount(o);
    EXPECT_EQ(zmalloc_used_memory(), before);
}

// Each EXPECT_DEATH statement runs in a child process, so the object survives here with its
// damaged fields. They are altered one after another to reach a particular check and must be valid
// again before the real release at the end.
TEST_F(Object, BrokenReferencesStopTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    robj *o = makeStr("x");
    o->refcount = 0;
    EXPECT_DEATH(decrRefCount(o), "\"decrRefCount against refcount <= 0\"");
    // With a valid count, decrRefCount gets past its first check and reaches the one on the type.
    o->refcount = 1;
    o->type = 7;
    EXPECT_DEATH(decrRefCount(o), "\"Unknown object type\"");
    EXPECT_DEATH((void)tryObjectEncoding(o), "o->type == OBJ_STRING");
    o->type = OBJ_STRING;
    o->encoding = 9;
    EXPECT_DEATH(getDecodedObject(o), "\"Unknown encoding type\"");
    EXPECT_DEATH(getLongLongFromObject(o, nullptr), "\"Unknown string encoding\"");
    // This is the encoding makeStr gave the one-byte text, so the last release frees it the way it
    // was allocated.
    o->encoding = OBJ_ENCODING_EMBSTR;
    decrRefCount(o);
}

// The shared range is 0 to 9999. A second creation call must neither allocate nor replace the
// objects, since pointers to them may be held already.
TEST_F(Object, SharedIntegersAreCreatedOnce) {
    robj *zero = sharedInteger(0);
    robj *last = sharedInteger(OBJ_SHARED_INTEGERS - 1);
    EXPECT_EQ(zero->encoding, OBJ_ENCODING_INT);
    EXPECT_EQ(zero->type, OBJ_STRING);
    EXPECT_EQ(intOf(zero), 0);
    EXPECT_EQ(intOf(last), 9999);
    EXPECT_GE(last->refcount, 1);
    size_t before = zmalloc_used_memory();
    createSharedIntegers();
    EXPECT_EQ(zmalloc_used_memory(), before);
    EXPECT_EQ(sharedInteger(0), zero);
}

TEST_F(Object, SharedIntegerOutOfRangeStopsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(sharedInteger(OBJ_SHARED_INTEGERS), "value < OBJ_SHARED_INTEGERS");
    EXPECT_DEATH(sharedInteger(-1), "value >= 0");
}

// A text value comes back as itself with one more reference, an integer as a new text object.
// Either way the caller owns one reference to the result and releases it.
TEST_F(Object, DecodedObjectHasTheText) {
    robj *s = makeStr("text");
    robj *d = getDecodedObject(s);
    EXPECT_EQ(d, s);
    EXPECT_EQ(s->refcount, 2);
    decrRefCount(d);
    decrRefCount(s);

    // LLONG_MIN is included because it has no positive counterpart in long long, so printing it by
    // negating first would overflow.
    for (long long v : {-123LL, 0LL, LLONG_MIN, LLONG_MAX}) {
        SCOPED_TRACE(v);
        robj *i = makeInt(v);
        robj *di = getDecodedObject(i);
        EXPECT_NE(di, i);
        EXPECT_TRUE(sdsEncodedObject(di));
        EXPECT_EQ(text(di), std::to_string(v));
        EXPECT_EQ(i->refcount, 1);
        decrRefCount(di);
        decrRefCount(i);
    }
}

TEST_F(Object, TryObjectEncodingCompactsSoleOwnerStrings) {
    // SHARED means the shared integer replaces the value, INT_SAME that the same record now holds
    // the number, EMBSTR_NEW that an embedded string comes back for a raw one, and SAME that
    // nothing changes.
    enum Want { SHARED, INT_SAME, EMBSTR_NEW, SAME };
    struct Case {
        std::string in;
        bool raw; // created raw regardless of length
        Want want;
        // Read only for SHARED and INT_SAME; the other cases leave it 0. A text becomes a number
        // only if the number prints back identically: "012" would return as "12", so it stays
        // text.
        long long value;
    } cases[] = {
        {"1234", true, SHARED, 1234},
        {"0", false, SHARED, 0},
        {"9999", false, SHARED, 9999},
        {"10000", false, INT_SAME, 10000},
        {"12345", true, INT_SAME, 12345},
        {"12345", false, INT_SAME, 12345},
        {"-1", false, INT_SAME, -1},
        {"9223372036854775807", true, INT_SAME, LLONG_MAX},
        {"-9223372036854775808", true, INT_SAME, LLONG_MIN},
        {"9223372036854775808", true, EMBSTR_NEW, 0}, // overflows: stays text
        {"012", true, EMBSTR_NEW, 0},
        {"-0", true, EMBSTR_NEW, 0},
        {"+5", true, EMBSTR_NEW, 0},
        {" 1", true, EMBSTR_NEW, 0},
        {"1 ", false, SAME, 0},
        {"", true, EMBSTR_NEW, 0},
        {std::string(44, 'a'), true, EMBSTR_NEW, 0},
        {std::string(45, 'a'), true, SAME, 0},
        {"00000000000000000000001", true, EMBSTR_NEW, 0}, // longer than 21 bytes
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.in);
        size_t before = zmalloc_used_memory();
        robj *o = c.raw ? createRawStringObject(c.in.data(), c.in.size()) : makeStr(c.in);
        // Taken before the call, which adds a reference. sharedInteger stops the process outside
        // its range, so it is asked only for SHARED cases; -1, for example, must not get there.
        int shared_refs = (c.want == SHARED) ? sharedInteger(c.value)->refcount : 0;
        robj *r = tryObjectEncoding(o);
        switch (c.want) {
        case SHARED:
            EXPECT_EQ(r, sharedInteger(c.value));
            EXPECT_EQ(r->refcount, shared_refs + 1);
            EXPECT_EQ(zmalloc_used_memory(), before); // the text value was freed
            break;
        case INT_SAME:
            EXPECT_EQ(r, o);
            EXPECT_EQ(r->encoding, OBJ_ENCODING_INT);
            EXPECT_EQ(intOf(r), c.value);
            break;
        case EMBSTR_NEW:
            EXPECT_EQ(r->encoding, OBJ_ENCODING_EMBSTR);
            EXPECT_EQ(text(r), c.in);
            break;
        case SAME:
            EXPECT_EQ(r, o);
            EXPECT_EQ(text(r), c.in);
            break;
        }
        EXPECT_EQ(r->refcount, c.want == SHARED ? shared_refs + 1 : 1);
        decrRefCount(r);
        // Holds for every outcome: a shared integer merely loses the added reference, anything
        // else is freed.
        EXPECT_EQ(zmalloc_used_memory(), before);
    }
}

// Spare room is cut only when it exceeds a tenth of the length. Every text here is longer than 44
// bytes, so embedding cannot hide the effect.
TEST_F(Object, TryObjectEncodingTrimsOnlyLargeSpareRoom) {
    struct Case {
        size_t created; // bytes at creation, then grown by one byte of room
        size_t spare;   // spare room left after filling the rest
        bool trimmed;
    } cases[] = {
        {100, 122, true}, // capacity 202, 80 bytes
        {100, 20, true},  // 182 bytes: 20 > 18
        {200, 36, false}, // 366 bytes: 36 is exactly a tenth, kept
        {200, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.created << "/" << c.spare);
        sds s = sdsnewlen(nullptr, c.created);
        // Growing doubles the needed length: (100 + 1) * 2 = 202 bytes, of which 102 are spare.
        s = sdsMakeRoomFor(s, 1);
        // The step may be negative. For a wanted spare of 122 it is 102 - 122 = -20, which
        // shortens the text from 100 to 80 bytes.
        sdsIncrLen(s, static_cast<ssize_t>(sdsavail(s)) - static_cast<ssize_t>(c.spare));
        ASSERT_EQ(sdsavail(s), c.spare);
        size_t len = sdslen(s);
        robj *o = createObject(OBJ_STRING, s);
        robj *r = tryObjectEncoding(o);
        EXPECT_EQ(r, o);
        EXPECT_EQ(r->encoding, OBJ_ENCODING_RAW);
        EXPECT_EQ(sdslen(static_cast<sds>(r->ptr)), len);
        EXPECT_EQ(sdsavail(static_cast<sds>(r->ptr)), c.trimmed ? 0u : c.spare);
        decrRefCount(r);
    }
}

// A second holder may rely on the current form, so a value with two references is returned
// untouched even though "1234" would fit a shared integer.
TEST_F(Object, TryObjectEncodingLeavesSharedAndIntValues) {
    robj *o = createRawStringObject("1234", 4);
    incrRefCount(o);
    EXPECT_EQ(tryObjectEncoding(o), o);
    EXPECT_EQ(o->encoding, OBJ_ENCODING_RAW);
    decrRefCount(o);
    decrRefCount(o);

    robj *i = makeInt(5);
    EXPECT_EQ(tryObjectEncoding(i), i);
    EXPECT_EQ(intOf(i), 5);
    decrRefCount(i);
}

// Integers take part as their decimal text, and lengths are explicit, so bytes after an embedded
// NUL still count.
TEST_F(Object, CompareUsesBytesThenLength) {
    struct Operand {
        bool is_int;
        long long v;
        std::string s;
    };
    struct Case {
        Operand a;
        Operand b;
        int sign;
    } cases[] = {
        {{false, 0, "abc"}, {false, 0, "abcd"}, -1},
        {{false, 0, "abd"}, {false, 0, "abcd"}, 1},
        {{false, 0, "same"}, {false, 0, "same"}, 0},
        {{true, 10, ""}, {false, 0, "10"}, 0},
        {{true, 10, ""}, {true, 9, ""}, -1}, // by text: "10" < "9"
        {{true, -5, ""}, {false, 0, "-5"}, 0},
        {{false, 0, std::string("a\0b", 3)}, {false, 0, std::string("a\0c", 3)}, -1},
        {{false, 0, std::string("a\0", 2)}, {false, 0, "a"}, 1},
        {{true, LLONG_MIN, ""}, {false, 0, "-9223372036854775808"}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.a.s << c.a.v << " vs " << c.b.s << c.b.v);
        robj *a = c.a.is_int ? makeInt(c.a.v) : makeStr(c.a.s);
        robj *b = c.b.is_int ? makeInt(c.b.v) : makeStr(c.b.s);
        int cmp = compareStringObjectsWithFlags(a, b, STRING_COMPARE_BINARY);
        // Only the sign is checked; the size of the result is not part of the expectation.
        // Swapping the operands must flip it.
        EXPECT_EQ((cmp > 0) - (cmp < 0), c.sign);
        int rev = compareStringObjectsWithFlags(b, a, STRING_COMPARE_BINARY);
        EXPECT_EQ((rev > 0) - (rev < 0), -c.sign);
        EXPECT_EQ(equalStringObjects(a, b), c.sign == 0);
        decrRefCount(a);
        decrRefCount(b);
    }
    robj *x = makeStr("x");
    EXPECT_EQ(compareStringObjectsWithFlags(x, x, STRING_COMPARE_BINARY), 0);
    decrRefCount(x);
    EXPECT_TRUE(equalStringObjects(sharedInteger(7), sharedInteger(7)));
    EXPECT_FALSE(equalStringObjects(sharedInteger(7), sharedInteger(8)));
}

// Empty text reads as 0, and a plus sign and leading zeros are accepted. White space on either
// side, trailing bytes and values outside long long are refused.
TEST_F(Object, GetLongLongAcceptsWhatStrtollAccepts) {
    struct Case {
        std::string in;
        bool ok;
        long long v;
    } cases[] = {
        {"", true, 0},
        {"42", true, 42},
        {"+5", true, 5},
        {"007", true, 7},
        {"0", true, 0},
        {"999999999999999999", true, 999999999999999999LL},
        {"1000000000000000000", true, 1000000000000000000LL},
        {"0000000000000000000042", true, 42},
        {"-9223372036854775808", true, LLONG_MIN},
        {"9223372036854775807", true, LLONG_MAX},
        {"9223372036854775808", false, 0},
        {"-9223372036854775809", false, 0},
        {"12abc", false, 0},
        {" 1", false, 0},
        {"\t1", false, 0},
        {"1 ", false, 0},
        {std::string("12\0", 3), false, 0}, // bytes after an embedded NUL
        {"0x10", false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.in);
        robj *o = makeStr(c.in);
        // A marker value: a failed call must leave the output as it was.
        long long v = 12345;
        EXPECT_EQ(getLongLongFromObject(o, &v), c.ok ? 0 : -1);
        EXPECT_EQ(v, c.ok ? c.v : 12345);
        EXPECT_EQ(getLongLongFromObject(o, nullptr), c.ok ? 0 : -1);
        decrRefCount(o);
    }
    long long v = 1;
    // A null object succeeds as 0 and overwrites the output, here 1.
    EXPECT_EQ(getLongLongFromObject(nullptr, &v), 0);
    EXPECT_EQ(v, 0);
    robj *i = makeInt(-77);
    EXPECT_EQ(getLongLongFromObject(i, &v), 0);
    EXPECT_EQ(v, -77);
    decrRefCount(i);
}

// The whole length is compared. The six bytes "with", NUL, "x" must not match "with", as a
// comparison that stops at the NUL would claim.
TEST_F(Object, ArgIsMatchesTheWholeTextIgnoringCase) {
    struct Case {
        std::string text;
        const char *name;
        bool match;
    } cases[] = {
        {"withcounters", "WITHCOUNTERS", true},
        {"WithCounters", "withcounters", true},
        {"with", "withcounters", false},
        {"withcountersx", "withcounters", false},
        {std::string("with\0x", 6), "with", false},
        {"", "", true},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.text);
        robj *o = createStringObject(tc.text.data(), tc.text.size());
        EXPECT_EQ(argIs(o, tc.name), tc.match);
        EXPECT_EQ(objectText(o), std::string_view(tc.text));
        decrRefCount(o);
    }
    EXPECT_FALSE(argIs(nullptr, "x"));
    // An int-encoded value has no text to compare, so it does not match even its own digits.
    robj *number = makeInt(12);
    EXPECT_FALSE(objectIsText(number));
    EXPECT_FALSE(argIs(number, "12"));
    decrRefCount(number);
}
