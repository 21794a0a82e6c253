#include "namecache.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct record {
    int id;
};

TEST(NameCache, ShortNamesHitOnlyOnTheSameBytes) {
    nameCache<record, 8> cache;
    record a{1};
    cache.remember("jobs", &a);
    EXPECT_EQ(cache.find("jobs").record, &a);
    EXPECT_FALSE(cache.find("jobs").needs_check);
    // Same slot or not, other bytes never hit: case, length, a prefix.
    for (const char *other : {"JOBS", "job", "jobs2", ""}) {
        EXPECT_EQ(cache.find(other).record, nullptr) << other;
    }
}

TEST(NameCache, LongNamesAreLeftToTheCallerToCompare) {
    nameCache<record, 8> cache;
    record a{1};
    std::string name(NAMECACHE_SHORT_MAX + 1, 'q');
    cache.remember(name, &a);
    auto hit = cache.find(name);
    EXPECT_EQ(hit.record, &a);
    EXPECT_TRUE(hit.needs_check);
    // Once cleared, the mark is gone too.
    cache.clear();
    EXPECT_EQ(cache.find(name).record, nullptr);
}

TEST(NameCache, ForgottenAndDisplacedRecordsAreNotFound) {
    // More names than slots: each slot keeps its last name, a forgotten
    // record is gone from every slot it held, and nothing else is lost.
    nameCache<record, 4> cache;
    std::vector<record> recs(32);
    std::vector<std::string> names;
    for (int i = 0; i < 32; i++) {
        recs[i].id = i;
        names.push_back("queue:" + std::to_string(i));
        cache.remember(names[i], &recs[i]);
    }
    int found = 0;
    for (int i = 0; i < 32; i++) {
        record *r = cache.find(names[i]).record;
        if (r != nullptr) {
            EXPECT_EQ(r, &recs[i]);
            found++;
        }
    }
    EXPECT_GE(found, 1);
    EXPECT_LE(found, 4);
    for (int i = 0; i < 32; i++) {
        cache.forget(&recs[i]);
        EXPECT_EQ(cache.find(names[i]).record, nullptr);
    }
}

} // namespace
