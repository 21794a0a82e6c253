// The dashboard's web files, built into the binary at build time.
#pragma once

#include <cstddef>
#include <span>

namespace dash {

struct Asset {
    const char *name;  // base name: "index.html", "app.js", ...
    const char *data;
    size_t size;
    const char *mime;
};

std::span<const Asset> assets();

}  // namespace dash
