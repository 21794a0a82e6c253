#pragma once

// Bounds-checked reading of bytes that came from outside the process: bus
// messages, job records, append-only file records, node file lines. Every
// read names the field it reads; the first read that does not fit (or the
// first fail() of a decoder that found a bad value) marks the reader failed,
// and from then on every read fails and returns zero or no bytes, so a
// decoder reads its fields straight through and checks once at the end. The
// failed field and the reason stay for the log line that rejects the input.
//
// The reader never owns the bytes; the span must outlive it. Integers are
// read one shifted byte at a time in the named order (util.h).

#include <cstddef>
#include <cstdint>
#include <span>

#include "util.h"

// What a decoder reports about input it rejected: the field and why, both
// static texts. Null fields while nothing was rejected.
struct decodeError {
    const char *field = nullptr;
    const char *reason = nullptr;
};

class ByteReader {
public:
    explicit ByteReader(std::span<const unsigned char> in) : in_(in) {}

    [[nodiscard]] uint8_t readU8(const char *field) {
        const unsigned char *p = take(1, field);
        return p != nullptr ? p[0] : 0;
    }
    [[nodiscard]] uint16_t readU16LE(const char *field) {
        const unsigned char *p = take(2, field);
        return p != nullptr ? ::readU16LE(p) : 0;
    }
    [[nodiscard]] uint16_t readU16BE(const char *field) {
        const unsigned char *p = take(2, field);
        return p != nullptr ? ::readU16BE(p) : 0;
    }
    [[nodiscard]] uint32_t readU32LE(const char *field) {
        const unsigned char *p = take(4, field);
        return p != nullptr ? ::readU32LE(p) : 0;
    }
    [[nodiscard]] uint32_t readU32BE(const char *field) {
        const unsigned char *p = take(4, field);
        return p != nullptr ? ::readU32BE(p) : 0;
    }
    [[nodiscard]] uint64_t readU64LE(const char *field) {
        const unsigned char *p = take(8, field);
        return p != nullptr ? ::readU64LE(p) : 0;
    }
    [[nodiscard]] uint64_t readU64BE(const char *field) {
        const unsigned char *p = take(8, field);
        return p != nullptr ? ::readU64BE(p) : 0;
    }
    // The next n bytes; empty (and failed) when fewer remain.
    [[nodiscard]] std::span<const unsigned char> readBytes(uint64_t n, const char *field) {
        const unsigned char *p = take(n, field);
        return p != nullptr ? std::span<const unsigned char>(p, static_cast<size_t>(n))
                            : std::span<const unsigned char>();
    }
    // count items of size bytes each, compared as a count so that a count
    // from outside cannot wrap the product. REQUIRES: size > 0.
    [[nodiscard]] std::span<const unsigned char> readArray(uint64_t count, size_t size, const char *field) {
        if (ok() && remaining() / size < count) {
            fail(field, "truncated");
        }
        return readBytes(count * size, field);
    }
    // The next n bytes as a reader of their own; its failures are its own.
    // A reader made after a failure starts failed with the same field.
    [[nodiscard]] ByteReader readSub(uint64_t n, const char *field) {
        ByteReader sub(readBytes(n, field));
        if (!ok()) {
            sub.fail(field_, why_);
        }
        return sub;
    }

    // Marks the reader failed at field, for a value the decoder refuses. The
    // first failure is the one kept.
    void fail(const char *field, const char *why) {
        if (field_ == nullptr) {
            field_ = field;
            why_ = why;
        }
    }

    [[nodiscard]] bool ok() const { return field_ == nullptr; }
    // Bytes not read yet (0 once failed).
    [[nodiscard]] size_t remaining() const { return ok() ? in_.size() - pos_ : 0; }
    // Bytes read so far.
    [[nodiscard]] size_t offset() const { return pos_; }
    // The field and reason of the first failure; null while ok.
    [[nodiscard]] const char *failedField() const { return field_; }
    [[nodiscard]] const char *failedReason() const { return why_; }
    // Copies the failure into err (ignored when null).
    void report(decodeError *err) const {
        if (err != nullptr) {
            err->field = field_;
            err->reason = why_;
        }
    }

private:
    // Checks before advancing: n is compared with what remains, never added
    // to a pointer first.
    const unsigned char *take(uint64_t n, const char *field) {
        if (!ok()) {
            return nullptr;
        }
        if (n > in_.size() - pos_) {
            fail(field, "truncated");
            return nullptr;
        }
        const unsigned char *p = in_.data() + pos_;
        pos_ += static_cast<size_t>(n);
        return p;
    }

    std::span<const unsigned char> in_;
    size_t pos_ = 0;
    const char *field_ = nullptr;
    const char *why_ = nullptr;
};
