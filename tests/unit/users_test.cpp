/*
 * Exercises named users from their textual specification to login, rights and the pacing of failed
 * logins. The tests work on process-wide state that is initialised once before the first of them,
 * and users added by one test stay for the next. Each test therefore uses its own names and
 * compares counts with the current total, not with a fixed number. Small helpers turn the
 * sds-based interface into std::string values and free what it returns.
 */
#include "users.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sds.h"
#include "server.h"

namespace {

class UsersEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        initServerConfig();
        server.clients = listCreate();
    }
};
// Initialising this variable registers the environment before the tests are run; googletest takes
// ownership of the object and deletes it.
const auto *const users_env = ::testing::AddGlobalTestEnvironment(new UsersEnvironment);

// usersSet over words split at spaces; "" when accepted.
std::string set(const std::string &name, const std::string &fields) {
    int argc = 0;
    sds *argv = sdssplitargs(fields.c_str(), &argc);
    sds n = sdsnew(name.c_str());
    const char *err = usersSet(n, argc, argv);
    // The message is copied before the words and the name are freed, so the result does not depend
    // on their lifetime.
    std::string out = err != nullptr ? err : "";
    sdsfreesplitres(argv, argc);
    sdsfree(n);
    return out;
}

serverUser *auth(const std::string &name, const std::string &pass) {
    return usersAuthenticate(name.data(), name.size(), pass.data(), pass.size());
}

// Takes ownership of s: the caller must not use or free it afterwards. The copy goes by sdslen, so
// embedded zero bytes survive.
std::string owned(sds s) {
    std::string out(s, sdslen(s));
    sdsfree(s);
    return out;
}

// The description (or with line, the configuration line) of the named user.
std::string find(const std::string &name, bool line = false) {
    for (size_t i = 0; i < usersCount(); i++) {
        std::string d = owned(usersDescribe(i));
        // The match is anchored at position 0, and the added space keeps "bob" from finding
        // "bobby". The same index then serves for the configuration line, so both calls must
        // number the users alike.
        if (d.rfind(name + " ", 0) == 0) {
            return line ? owned(usersConfigLine(i)) : d;
        }
    }
    return "";
}

TEST(Users, StoredHashLogsInWithTheSamePasswordAndNeverTheClearOne) {
    ASSERT_EQ(set("alice", "password open-sesame groups produce,consume queues a.* b"), "");
    EXPECT_NE(auth("alice", "open-sesame"), nullptr);
    EXPECT_EQ(auth("alice", "open-sesamE"), nullptr);
    EXPECT_EQ(auth("nobody", "open-sesame"), nullptr);
    // Twice: the second success comes from the remembered digest.
    EXPECT_NE(auth("alice", "open-sesame"), nullptr);

    std::string line = find("alice", true);
    EXPECT_EQ(line.find("open-sesame"), std::string::npos);
    ASSERT_EQ(line.rfind("user alice hash pbkdf2-sha256$", 0), 0u) << line;
    // The hash runs from the end of the 16-character prefix up to " groups", so its length is that
    // position minus 16.
    std::string stored = line.substr(strlen("user alice hash "), line.find(" groups") - strlen("user alice hash "));
    EXPECT_EQ(line.substr(line.find(" groups")), " groups produce,consume queues a.* b");

    // The written line loads back as another user with the same password.
    ASSERT_EQ(set("bob", "hash " + stored + " groups inspect"), "");
    EXPECT_NE(auth("bob", "open-sesame"), nullptr);
    // No queues were given for bob, and the description shows the pattern that covers every queue.
    EXPECT_EQ(find("bob"), "bob groups=inspect queues=*");
    EXPECT_EQ(server.named_users, usersCount());
}

TEST(Users, BadSpecsAreRefusedAndChangeNothing) {
    ASSERT_EQ(set("carol", "password first groups consume queues q"), "");
    size_t count = usersCount();
    struct Case {
        std::string name, fields, error;
    };
    // Most entries break one rule at a time: the sha1 entry has salt and hash of the usual
    // lengths, so only the scheme is wrong, and 513 characters is one above the limit. carol
    // already has a password, while dave is new and so must bring one.
    const std::vector<Case> cases = {
        {"carol", "groups produce,bogus", "unknown group in 'produce,bogus' (produce, consume, inspect, "
                                          "administer, dangerous, all, none)"},
        {"carol", "password", "syntax error near 'password' (password, hash, groups or queues expected)"},
        {"carol", "password a hash b", "give one password or one hash"},
        {"carol", "hash pbkdf2-sha256$0$00$00", "invalid hash (expected pbkdf2-sha256$<iterations>$<salt hex>"
                                                "$<hash hex>)"},
        {"carol", "hash sha1$1$" + std::string(32, 'a') + "$" + std::string(64, 'b'),
         "invalid hash (expected pbkdf2-sha256$<iterations>$<salt hex>$<hash hex>)"},
        {"carol", "hash pbkdf2-sha256$99999999999$" + std::string(32, 'a') + "$" + std::string(64, 'b'),
         "invalid hash (expected pbkdf2-sha256$<iterations>$<salt hex>$<hash hex>)"},
        {"carol", "password " + std::string(513, 'x'), "the password must be 1 to 512 bytes"},
        {"dave", "groups all", "a new user needs a password or a hash"},
        {"default", "password x", "invalid user name (1 to 128 bytes without spaces or control characters; "
                                  "'default' is reserved)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fields);
        EXPECT_EQ(set(c.name, c.fields), c.error);
    }
    // Several refused specs carried a new password or new groups, so the old login and description
    // prove that nothing was applied in part.
    EXPECT_NE(auth("carol", "first"), nullptr);
    EXPECT_EQ(find("carol"), "carol groups=consume queues=q");
    EXPECT_EQ(usersCount(), count);
}

TEST(Users, RightsFollowGroupsAndPatterns) {
    ASSERT_EQ(set("erin", "password p groups consume,inspect queues orders.* mail"), "");
    serverUser *u = usersLookup("erin", 4);
    ASSERT_NE(u, nullptr);
    EXPECT_TRUE(userHasGroup(u, CMD_GROUP_CONSUME));
    // This group holds although the specification did not list it, while CMD_GROUP_ALL below fails
    // because having some groups is not enough.
    EXPECT_TRUE(userHasGroup(u, CMD_GROUP_ALWAYS));
    EXPECT_FALSE(userHasGroup(u, CMD_GROUP_PRODUCE));
    EXPECT_FALSE(userHasGroup(u, CMD_GROUP_ALL));
    EXPECT_TRUE(userMayUseQueue(u, "orders.eu", 9));
    EXPECT_TRUE(userMayUseQueue(u, "mail", 4));
    EXPECT_FALSE(userMayUseQueue(u, "mailbox", 7));
    EXPECT_FALSE(userMayUseEveryQueue(u));
    // Naming only the queues leaves the groups as they were, which the last check confirms; an
    // existing user needs no password here.
    ASSERT_EQ(set("erin", "queues *"), "");
    EXPECT_TRUE(userMayUseEveryQueue(u));
    EXPECT_TRUE(userHasGroup(u, CMD_GROUP_CONSUME));
}

TEST(Users, GuessesFromOneAddressTakeTurnsAtAGrowingPace) {
    // Time is passed in as an argument, so the test sets the clock itself and never sleeps.
    const long long t = 1000000;
    EXPECT_EQ(authThrottleReserve("10.0.0.1", t), 0);
    authThrottleFailed("10.0.0.1", t);
    // Three connections asking at once are given consecutive turns.
    long long first = authThrottleReserve("10.0.0.1", t);
    // A reservation uses up a turn, so the same call at the same time answers 25, then 50, then
    // 75.
    long long second = authThrottleReserve("10.0.0.1", t);
    long long third = authThrottleReserve("10.0.0.1", t);
    EXPECT_EQ(first, 25);
    EXPECT_EQ(second, 50);
    EXPECT_EQ(third, 75);
    // Another address is not slowed.
    EXPECT_EQ(authThrottleReserve("10.0.0.2", t), 0);
    for (int j = 0; j < 10; j++) {
        authThrottleFailed("10.0.0.1", t);
    }
    // At the pace of 1 s a turn the queue fills up; then attempts are refused.
    long long wait = 0;
    int granted = 0;
    // Refused attempts are not counted in granted. The bound of 100 ends the loop even if no
    // refusal ever comes, and the check for -1 then fails.
    while ((wait = authThrottleReserve("10.0.0.1", t)) >= 0 && granted < 100) {
        granted++;
    }
    EXPECT_EQ(wait, -1);
    EXPECT_GE(granted, 5);
    EXPECT_LE(granted, 12);
    // The addresses of one IPv6 /64 are one; the next /64 is another.
    authThrottleFailed("2001:db8:0:1::1", t);
    EXPECT_EQ(authThrottleReserve("2001:db8:0:1:ffff:2:3:4", t), 25);
    EXPECT_EQ(authThrottleReserve("2001:db8:0:2::1", t), 0);
    // A quiet minute later the address starts afresh.
    EXPECT_EQ(authThrottleReserve("10.0.0.1", t + 120000), 0);
}

} // namespace
