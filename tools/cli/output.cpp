#include "output.h"

#include <nlohmann/json.hpp>
#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace cli {

namespace {

using tarnex::Reply;
using tarnex::ReplyType;
using Json = nlohmann::ordered_json;

bool wordIs(const std::vector<std::string> &words, size_t i, const char *name) {
    return words.size() > i && strcasecmp(words[i].c_str(), name) == 0;
}

// ---------------------------------------------------------------------------
// Human and terminal forms

std::string quotedText(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 32 || c >= 127) {
            char buf[8];
            snprintf(buf, sizeof(buf), "\\x%02x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

void human(const Reply &r, const std::string &indent, std::string &out) {
    switch (r.type) {
    case ReplyType::Status:
        out += r.str + "\n";
        break;
    case ReplyType::Error:
        out += "(error) " + r.str + "\n";
        break;
    case ReplyType::Integer:
        out += "(integer) " + std::to_string(r.integer) + "\n";
        break;
    case ReplyType::Bulk:
        out += quotedText(r.str) + "\n";
        break;
    case ReplyType::Nil:
        out += "(nil)\n";
        break;
    case ReplyType::Array: {
        if (r.elements.empty()) {
            out += "(empty array)\n";
            break;
        }
        size_t width = std::to_string(r.elements.size()).size();
        for (size_t i = 0; i < r.elements.size(); i++) {
            std::string num = std::to_string(i + 1);
            std::string label = std::string(width - num.size(), ' ') + num + ") ";
            if (i > 0) {
                out += indent;
            }
            out += label;
            human(r.elements[i], indent + std::string(label.size(), ' '), out);
        }
        break;
    }
    }
}

// Text of several lines that a terminal shows as they are: valid UTF-8 with
// no control characters but tabs and line ends.
bool multiLineText(std::string_view s) {
    if (s.find('\n') == std::string_view::npos || !validUtf8(s)) {
        return false;
    }
    for (unsigned char c : s) {
        if (c < 32 && c != '\n' && c != '\r' && c != '\t') {
            return false;
        }
        if (c == 127) {
            return false;
        }
    }
    return true;
}

// The lines of s with "\r\n" ends made "\n", ending in one newline.
std::string asLines(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 1);
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') {
            continue;
        }
        out += s[i];
    }
    while (!out.empty() && out.back() == '\n') {
        out.pop_back();
    }
    return out + "\n";
}

void raw(const Reply &r, std::string &out) {
    switch (r.type) {
    case ReplyType::Status:
    case ReplyType::Error:
    case ReplyType::Bulk:
        out += r.str + "\n";
        break;
    case ReplyType::Integer:
        out += std::to_string(r.integer) + "\n";
        break;
    case ReplyType::Nil:
        out += "\n";
        break;
    case ReplyType::Array:
        for (const Reply &e : r.elements) {
            raw(e, out);
        }
        break;
    }
}

// ---------------------------------------------------------------------------
// JSON

std::string base64(std::string_view s) {
    static const char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((s.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 2 < s.size(); i += 3) {
        uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(s[i])) << 16 |
                     static_cast<uint32_t>(static_cast<unsigned char>(s[i + 1])) << 8 |
                     static_cast<unsigned char>(s[i + 2]);
        out += table[v >> 18];
        out += table[(v >> 12) & 63];
        out += table[(v >> 6) & 63];
        out += table[v & 63];
    }
    if (i < s.size()) {
        uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(s[i])) << 16;
        if (i + 1 < s.size()) {
            v |= static_cast<uint32_t>(static_cast<unsigned char>(s[i + 1])) << 8;
        }
        out += table[v >> 18];
        out += table[(v >> 12) & 63];
        out += i + 1 < s.size() ? table[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

Json text(std::string_view s) {
    if (validUtf8(s)) {
        return Json(std::string(s));
    }
    return Json{{"base64", base64(s)}};
}

// A field value of a text report: a number when the whole value is one.
Json reportValue(const std::string &v) {
    if (v.empty() || v.size() > 30) {
        return text(v);
    }
    char *end = nullptr;
    errno = 0;
    long long n = strtoll(v.c_str(), &end, 10);
    if (errno == 0 && *end == '\0' && (isdigit(static_cast<unsigned char>(v[0])) || v[0] == '-')) {
        return Json(n);
    }
    bool decimal = v.find_first_not_of("-.0123456789") == std::string::npos && v.find('.') != std::string::npos;
    if (decimal) {
        double d = strtod(v.c_str(), &end);
        if (*end == '\0') {
            return Json(d);
        }
    }
    return text(v);
}

Json generic(const Reply &r) {
    switch (r.type) {
    case ReplyType::Status:
    case ReplyType::Bulk:
        return text(r.str);
    case ReplyType::Error:
        return Json{{"error", text(r.str)}};
    case ReplyType::Integer:
        return Json(r.integer);
    case ReplyType::Nil:
        return Json(nullptr);
    case ReplyType::Array: {
        Json a = Json::array();
        for (const Reply &e : r.elements) {
            a.push_back(generic(e));
        }
        return a;
    }
    }
    return Json(nullptr);
}

// [name, value, name, value, ...] as an object; any other shape as an array.
Json pairs(const Reply &r) {
    if (r.type != ReplyType::Array || r.elements.size() % 2 != 0) {
        return generic(r);
    }
    for (size_t i = 0; i < r.elements.size(); i += 2) {
        const Reply &k = r.elements[i];
        if ((k.type != ReplyType::Bulk && k.type != ReplyType::Status) || !validUtf8(k.str)) {
            return generic(r);
        }
    }
    Json o = Json::object();
    for (size_t i = 0; i < r.elements.size(); i += 2) {
        o[r.elements[i].str] = generic(r.elements[i + 1]);
    }
    return o;
}

// The lines of a text reply without their "\r\n" or "\n" ends, the empty
// ones left out.
std::vector<std::string_view> textLines(std::string_view s) {
    std::vector<std::string_view> out;
    while (!s.empty()) {
        size_t eol = s.find('\n');
        std::string_view line = s.substr(0, eol);
        s = eol == std::string_view::npos ? std::string_view() : s.substr(eol + 1);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        if (!line.empty()) {
            out.push_back(line);
        }
    }
    return out;
}

// "# Section" headers and "name:value" lines (INFO, CLUSTER INFO) as one
// flat object.
Json report(const Reply &r) {
    if (r.type != ReplyType::Bulk && r.type != ReplyType::Status) {
        return generic(r);
    }
    Json o = Json::object();
    for (std::string_view line : textLines(r.str)) {
        size_t colon = line.find(':');
        if (line[0] == '#' || colon == std::string_view::npos) {
            continue;
        }
        o[std::string(line.substr(0, colon))] = reportValue(std::string(line.substr(colon + 1)));
    }
    return o;
}

// CLIENT LIST: one "name=value name=value" line a client, as an array of
// objects.
Json clientList(const Reply &r) {
    if (r.type != ReplyType::Bulk && r.type != ReplyType::Status) {
        return generic(r);
    }
    Json a = Json::array();
    for (std::string_view line : textLines(r.str)) {
        Json o = Json::object();
        while (!line.empty()) {
            size_t sp = line.find(' ');
            std::string_view field = line.substr(0, sp);
            line = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
            size_t eq = field.find('=');
            if (eq != std::string_view::npos) {
                o[std::string(field.substr(0, eq))] = reportValue(std::string(field.substr(eq + 1)));
            }
        }
        a.push_back(std::move(o));
    }
    return a;
}

Json shaped(const Reply &r, const std::vector<std::string> &words) {
    if (r.type == ReplyType::Error) {
        return generic(r);
    }
    if (wordIs(words, 0, "QSTAT") || wordIs(words, 0, "SHOW") || (wordIs(words, 0, "CONFIG") && wordIs(words, 1, "GET"))) {
        return pairs(r);
    }
    if (wordIs(words, 0, "INFO") || (wordIs(words, 0, "CLUSTER") && wordIs(words, 1, "INFO"))) {
        return report(r);
    }
    if (wordIs(words, 0, "CLIENT") && wordIs(words, 1, "LIST")) {
        return clientList(r);
    }
    if (wordIs(words, 0, "JSCAN") && r.type == ReplyType::Array && r.elements.size() == 2 &&
        r.elements[1].type == ReplyType::Array) {
        bool all = false;
        for (size_t i = 1; i + 1 < words.size(); i++) {
            all = all || (wordIs(words, i, "REPLY") && wordIs(words, i + 1, "ALL"));
        }
        if (all) {
            Json jobs = Json::array();
            for (const Reply &j : r.elements[1].elements) {
                jobs.push_back(pairs(j));
            }
            return Json::array({generic(r.elements[0]), std::move(jobs)});
        }
    }
    return generic(r);
}

}  // namespace

bool validUtf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            i++;
            continue;
        }
        size_t n;
        uint32_t cp;
        if ((c & 0xe0) == 0xc0) {
            n = 1;
            cp = c & 0x1f;
        } else if ((c & 0xf0) == 0xe0) {
            n = 2;
            cp = c & 0x0f;
        } else if ((c & 0xf8) == 0xf0) {
            n = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        // The lead byte and its n continuation bytes must all be there.
        if (s.size() - i <= n) {
            return false;
        }
        for (size_t k = 1; k <= n; k++) {
            unsigned char cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xc0) != 0x80) {
                return false;
            }
            cp = cp << 6 | (cc & 0x3f);
        }
        static const uint32_t least[] = {0, 0x80, 0x800, 0x10000};
        if (cp < least[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
            return false;
        }
        i += n + 1;
    }
    return true;
}

std::string formatReply(const Reply &r, Output mode, const std::vector<std::string> &words) {
    std::string out;
    switch (mode) {
    case Output::Raw:
        raw(r, out);
        break;
    case Output::Json:
        out = shaped(r, words).dump() + "\n";
        break;
    case Output::Terminal:
        if ((r.type == ReplyType::Bulk || r.type == ReplyType::Status) && multiLineText(r.str)) {
            out = asLines(r.str);
            break;
        }
        human(r, "", out);
        break;
    case Output::Human:
        human(r, "", out);
        break;
    }
    return out;
}

}  // namespace cli
