/*
 * Exercises the cluster bus code from the node table up to job messages, mostly by calling its
 * functions directly on the global server state. The base fixture builds an empty cluster state in
 * a temporary directory; later fixtures extend it with this node's own record, then with links
 * over socket pairs, then with jobs. Outgoing messages are checked in a link's send buffer or at
 * the far end of its pair, incoming ones by writing to that far end or handing a packet to the
 * entry point. Since server and myself are globals, set-up order matters, and what a fixture
 * allocates is released in its TearDown.
 */
#include "cluster.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ae.h"
#include "connection.h"
#include "server.h"
#include "util.h"
#include "job.h"
#include "object.h"
#include "zmalloc.h"

namespace {

// Node names are 40 hex characters. The three differ from the first character on, and the job ID
// below carries the first 8 characters of kNameA after its "T-".
const std::string kNameA = "0123456789abcdef0123456789abcdef01234567";
const std::string kNameB = "89abcdef0123456789abcdef0123456789abcdef";
const std::string kNameC = "fedcba9876543210fedcba9876543210fedcba98";
const std::string kJobID = "T-01234567-ABCDEFGHIJKLMNOPQRSTUVWX-05a1";

std::string readFile(const std::string &path) {
    // A file that cannot be opened reads as an empty string, so comparing with "" does not prove
    // that the file exists.
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void writeFile(const std::string &path, const std::string &content) {
    // trunc drops the former content, which the corrupted-file test relies on when it reuses one
    // path for many rows.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

// A set, because the order in which nodes are listed comes from the hash table. Equal lines
// collapse into one, so size() counts distinct lines.
std::set<std::string> lines(const std::string &text) {
    std::set<std::string> out;
    std::stringstream ss(text);
    std::string line;
    while (std::getline(ss, line)) {
        out.insert(line);
    }
    return out;
}

// Takes over the sds string: its bytes are copied by length and the string is freed, so the caller
// must not use s afterwards.
std::string str(sds s) {
    std::string out(s, sdslen(s));
    sdsfree(s);
    return out;
}

// A fresh, empty cluster state around a temporary directory that holds the
// node file and the log, the way start-up leaves them before loading.
class ClusterTest : public ::testing::Test {
protected:
    std::string dir;
    std::string conf;
    std::string log;

    // Fills in the server fields first and creates the cluster state last. Tests that need this
    // node's own record add it themselves, since the loader tests want an empty table.
    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/tarnex-cluster-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        conf = dir + "/nodes.conf";
        log = dir + "/test.log";
        // Duplicated with zstrdup because TearDown hands the pointer to zfree.
        server.logfile = zstrdup(log.c_str());
        // At debug level the log also holds the messages sent for each operation, which several
        // tests look for in its text.
        server.verbosity = LL_DEBUG;
        server.cluster_configfile = zstrdup(conf.c_str());
        server.cluster_node_timeout = 15000;
        server.port = 7711;
        // Set by hand, since no timer runs here; the blacklist test moves it forward to reach an
        // expiry.
        server.unixtime = time(nullptr);
        clusterCreateState();
    }

    // The state goes first, while the log and node file paths are still set. The pointers are then
    // nulled because server outlives the fixture and the next test starts from the same global.
    void TearDown() override {
        clusterFreeState();
        zfree(server.logfile);
        server.logfile = nullptr;
        zfree(server.cluster_configfile);
        server.cluster_configfile = nullptr;
        std::filesystem::remove_all(dir);
    }

    // Creates a record and puts it in the table; the name must not be taken, or clusterAddNode
    // gives C_ERR. EXPECT is used since ASSERT cannot return from a function that yields a value.
    static clusterNode *addNode(const std::string &name, int flags) {
        clusterNode *n = createClusterNode(name.c_str(), flags);
        EXPECT_EQ(clusterAddNode(n), C_OK);
        return n;
    }

    // Adds this node's own record. Both the global myself and server.cluster->myself have to point
    // at it, and the port is copied from server.port, so a test that wants another port must set
    // that first.
    static clusterNode *addMyself(const std::string &name = kNameA) {
        clusterNode *n = addNode(name, CLUSTER_NODE_MYSELF);
        n->port = server.port;
        myself = server.cluster->myself = n;
        return n;
    }

    // Reads the log again at each call, so the text holds what was written up to that moment.
    std::string logText() const { return readFile(log); }
};

using ClusterDeathTest = ClusterTest;

// ---------------------------------------------------------------------------
// Text form.

TEST(Cluster, FlagTextFollowsTableOrderAndSkipsWordlessFlags) {
    // The words come out in one fixed order, whatever the order of the flags in the expression.
    // MEET and DELETED have no word, so a record with just these two reads "noflags", and 0xff
    // gives six words for eight bits.
    struct Case {
        int flags;
        const char *text;
    } cases[] = {
        {0, "noflags"},
        {CLUSTER_NODE_MYSELF | CLUSTER_NODE_LEAVING, "myself,leaving"},
        {CLUSTER_NODE_MEET | CLUSTER_NODE_DELETED, "noflags"},
        {CLUSTER_NODE_HANDSHAKE | CLUSTER_NODE_MEET, "handshake"},
        {CLUSTER_NODE_PFAIL | CLUSTER_NODE_NOADDR, "fail?,noaddr"},
        {0xff, "myself,fail?,fail,handshake,noaddr,leaving"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        // The "x " in front shows that the text is appended to the string passed in; the returned
        // string is the one to free.
        EXPECT_EQ(str(representClusterNodeFlags(sdsnew("x "), c.flags)), std::string("x ") + c.text);
    }
}

TEST_F(ClusterTest, DescriptionLineFormat) {
    clusterNode *me = addMyself();
    clusterNode *b = addNode(kNameB, CLUSTER_NODE_PFAIL);
    strcpy(b->ip, "127.0.0.1");
    b->port = 7712;
    b->ping_sent = 1700000000123;
    b->pong_received = 456;
    clusterNode *c = addNode(kNameC, 0);
    strcpy(c->ip, "::1");
    c->port = 7713;
    // A link without a connection is enough here: the last word of the line depends on whether the
    // record has a link.
    c->link = createClusterLink(c);

    // This node's own line says connected although it has no link, and its empty address leaves
    // just ":7711".
    EXPECT_EQ(str(clusterGenNodeDescription(me)), kNameA + " :7711 myself 0 0 connected");
    EXPECT_EQ(str(clusterGenNodeDescription(b)), kNameB + " 127.0.0.1:7712 fail? 1700000000123 456 disconnected");
    // An IPv6 address is written without brackets, so a reader has to split at the last colon:
    // "::1:7713" is ::1 and 7713.
    EXPECT_EQ(str(clusterGenNodeDescription(c)), kNameC + " ::1:7713 noflags 0 0 connected");

    addNode(std::string(40, 'e'), CLUSTER_NODE_HANDSHAKE | CLUSTER_NODE_MEET);
    // The argument is a mask of flags to leave out. With 0 the four records are listed; with
    // HANDSHAKE the fourth one disappears, which is the form used for the node file.
    std::string all = str(clusterGenNodesDescription(0));
    EXPECT_EQ(lines(all).size(), 4u);
    EXPECT_EQ(all.back(), '\n');
    std::string saved = str(clusterGenNodesDescription(CLUSTER_NODE_HANDSHAKE));
    EXPECT_EQ(lines(saved),
              (std::set<std::string>{kNameA + " :7711 myself 0 0 connected",
                                     kNameB + " 127.0.0.1:7712 fail? 1700000000123 456 disconnected",
                                     kNameC + " ::1:7713 noflags 0 0 connected"}));
}

// ---------------------------------------------------------------------------
// Node table, failure reports, blacklist.

TEST_F(ClusterTest, NodesWithoutNameGetDistinctRandomHexNames) {
    // A null name asks for a generated one, which the handshake code needs while the peer's real
    // name is unknown.
    clusterNode *a = createClusterNode(nullptr, 0);
    clusterNode *b = createClusterNode(nullptr, CLUSTER_NODE_HANDSHAKE);
    // Built with an explicit length, as the name is treated as a field of CLUSTER_NAMELEN bytes
    // and not as a terminated string.
    std::string na(a->name, CLUSTER_NAMELEN);
    std::string nb(b->name, CLUSTER_NAMELEN);
    EXPECT_EQ(na.find_first_not_of("0123456789abcdef"), std::string::npos) << na;
    EXPECT_NE(na, nb);
    EXPECT_EQ(b->flags, CLUSTER_NODE_HANDSHAKE);
    EXPECT_EQ(b->ip[0], '\0');
    EXPECT_EQ(b->port, 0);
    EXPECT_EQ(b->link, nullptr);
    EXPECT_EQ(listLength(b->fail_reports), 0u);
    ASSERT_EQ(clusterAddNode(a), C_OK);
    ASSERT_EQ(clusterAddNode(b), C_OK);
}

TEST_F(ClusterTest, TableFindsRecordsByBareNameAndRenames) {
    clusterNode *a = addNode(kNameA, 0);
    clusterNode *dup = createClusterNode(kNameA.c_str(), 0);
    EXPECT_EQ(clusterAddNode(dup), C_ERR);
    // The refused record still belongs to the caller. It has no link, so releasing its report list
    // and the record itself is enough.
    listRelease(dup->fail_reports);
    zfree(dup);

    std::string bare = kNameA; // a different buffer holding the same name
    EXPECT_EQ(clusterLookupNode(bare.c_str()), a);
    EXPECT_EQ(clusterLookupNode(kNameB.c_str()), nullptr);

    // Renaming keeps the record and changes its key: the old name finds nothing, the new one gives
    // the same pointer, and the table size stays 1.
    clusterRenameNode(a, kNameB.c_str());
    EXPECT_EQ(clusterLookupNode(kNameA.c_str()), nullptr);
    EXPECT_EQ(clusterLookupNode(kNameB.c_str()), a);
    EXPECT_EQ(dictSize(server.cluster->nodes), 1u);
    EXPECT_NE(logText().find("Renaming node " + kNameA + " into " + kNameB), std::string::npos);
}

TEST_F(ClusterTest, DeletedRecordsAreKeptUnlessInHandshake) {
    addMyself();
    clusterNode *b = addNode(kNameB, CLUSTER_NODE_PFAIL);
    addNode(kNameC, CLUSTER_NODE_HANDSHAKE);

    // A record in handshake leaves no trace: it is gone from the table and is not put among the
    // deleted ones either.
    freeClusterNode(clusterLookupNode(kNameC.c_str()));
    EXPECT_EQ(dictSize(server.cluster->nodes), 2u);
    EXPECT_EQ(dictSize(server.cluster->deleted_nodes), 0u);

    freeClusterNode(b);
    EXPECT_EQ(clusterLookupNode(kNameB.c_str()), nullptr);
    // The same pointer is found in deleted_nodes, so b can still be read after freeClusterNode.
    // Its earlier flags stay and DELETED is added.
    ASSERT_EQ(dictFetchValue(server.cluster->deleted_nodes, kNameB.c_str()), b);
    EXPECT_EQ(b->flags, CLUSTER_NODE_PFAIL | CLUSTER_NODE_DELETED);
}

TEST_F(ClusterTest, DelNodeDropsTheReportsItMade) {
    addMyself();
    clusterNode *b = addNode(kNameB, 0);
    clusterNode *c = addNode(kNameC, 0);
    clusterNode *d = addNode(std::string(40, 'd'), 0);
    // d reports both b and c, and b reports c, so deleting d must empty one list and leave one
    // entry in the other.
    clusterNodeAddFailureReport(b, d);
    clusterNodeAddFailureReport(c, d);
    clusterNodeAddFailureReport(c, b);

    clusterDelNode(d);
    EXPECT_EQ(clusterNodeFailureReportsCount(b), 0);
    ASSERT_EQ(clusterNodeFailureReportsCount(c), 1);
    // The count alone could be right with the wrong report left over, so the reporter is checked
    // too.
    EXPECT_EQ(static_cast<clusterNodeFailReport *>(listNodeValue(listFirst(c->fail_reports)))->node, b);
}

TEST_F(ClusterTest, FailureReportsRefreshExpireAndDelete) {
    clusterNode *failing = addNode(kNameA, CLUSTER_NODE_PFAIL);
    clusterNode *b = addNode(kNameB, 0);
    clusterNode *c = addNode(kNameC, 0);

    // The result tells a new reporter (1) from a repeated one (0); a repeat refreshes the existing
    // report, so two reporters give a count of 2 after three calls.
    EXPECT_EQ(clusterNodeAddFailureReport(failing, b), 1);
    EXPECT_EQ(clusterNodeAddFailureReport(failing, b), 0);
    EXPECT_EQ(clusterNodeAddFailureReport(failing, c), 1);
    EXPECT_EQ(clusterNodeFailureReportsCount(failing), 2);

    // A report older than twice the node timeout no longer counts.
    auto *first = static_cast<clusterNodeFailReport *>(listNodeValue(listFirst(failing->fail_reports)));
    ASSERT_EQ(first->node, b);
    // With the timeout of 15000 ms a report lasts 30000 ms; this one is made 31000 ms old, a
    // second past the limit.
    first->time = mstime() - 2 * server.cluster_node_timeout - 1000;
    EXPECT_EQ(clusterNodeFailureReportsCount(failing), 1);

    // Counting had already dropped the expired report, so there is nothing left of b to delete,
    // while the one of c is still found.
    EXPECT_EQ(clusterNodeDelFailureReport(failing, b), 0);
    EXPECT_EQ(clusterNodeDelFailureReport(failing, c), 1);
    EXPECT_EQ(clusterNodeFailureReportsCount(failing), 0);
}

TEST_F(ClusterTest, BlacklistIgnoresCaseAndExpires) {
    clusterNode *a = addNode(kNameA, 0);
    EXPECT_EQ(clusterBlacklistExists(kNameA.c_str()), 0);
    clusterBlacklistAddNode(a);
    // Adding the node again keeps a single entry for its name.
    clusterBlacklistAddNode(a);
    EXPECT_EQ(dictSize(server.cluster->nodes_black_list), 1u);
    std::string upper = kNameA;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    EXPECT_EQ(clusterBlacklistExists(upper.c_str()), 1);

    // Five seconds on either side of the limit leave room for the clock to tick between the add
    // and the check.
    server.unixtime = time(nullptr) + CLUSTER_BLACKLIST_TTL - 5;
    EXPECT_EQ(clusterBlacklistExists(kNameA.c_str()), 1);
    server.unixtime = time(nullptr) + CLUSTER_BLACKLIST_TTL + 5;
    EXPECT_EQ(clusterBlacklistExists(kNameA.c_str()), 0);
    // The lookup that found the entry expired also removed it from the table.
    EXPECT_EQ(dictSize(server.cluster->nodes_black_list), 0u);
}

TEST_F(ClusterTest, SizeAndReachableListFollowFlags) {
    addMyself();
    // reachable says whether a record with these flags belongs on the reachable list. NOADDR does
    // not keep a node off it, and neither does a missing link, as none of these records has one.
    struct Row {
        char c;
        int flags;
        bool reachable;
    } rows[] = {
        {'1', 0, true},
        {'2', CLUSTER_NODE_NOADDR, true},
        {'3', CLUSTER_NODE_PFAIL, false},
        {'4', CLUSTER_NODE_FAIL, false},
        {'5', CLUSTER_NODE_HANDSHAKE | CLUSTER_NODE_MEET, false},
        {'6', CLUSTER_NODE_LEAVING, false},
    };
    std::set<clusterNode *> expected;
    for (const Row &r : rows) {
        clusterNode *n = addNode(std::string(40, r.c), r.flags);
        if (r.reachable) {
            expected.insert(n);
        }
    }
    // The bit is set first so that the check below can see clusterUpdateState clear it.
    clusterDoBeforeSleep(CLUSTER_TODO_UPDATE_STATE);
    clusterUpdateState();
    // Six of the seven records count, this node among them; nodes that are failing or leaving
    // still belong to the cluster size.
    EXPECT_EQ(server.cluster->size, 6); // all but the handshake record
    EXPECT_EQ(server.cluster->todo_before_sleep & CLUSTER_TODO_UPDATE_STATE, 0);

    clusterUpdateReachableNodes();
    // The list is a plain array with a separate count; a set is built from it because its order is
    // not part of the contract.
    std::set<clusterNode *> got(server.cluster->reachable_nodes,
                                server.cluster->reachable_nodes + server.cluster->reachable_nodes_count);
    EXPECT_EQ(got, expected);

    clusterShuffleReachableNodes();
    std::set<clusterNode *> shuffled(server.cluster->reachable_nodes,
                                     server.cluster->reachable_nodes + server.cluster->reachable_nodes_count);
    // Checked besides the set, since a shuffle that repeated one pointer and grew the array could
    // leave the same set.
    EXPECT_EQ(server.cluster->reachable_nodes_count, 2);
    EXPECT_EQ(shuffled, expected);
}

TEST_F(ClusterTest, HandshakeNormalisesAddressAndRefusesBadInput) {
    addMyself();
    // The rows build on each other. An accepted handshake stays in the table, so asking again for
    // the same address and port gives EAGAIN, while another port on that address is a new
    // handshake. 55535 is the highest port accepted.
    struct Case {
        const char *ip;
        int port;
        int result;
        int err;
    } cases[] = {
        {"127.0.0.1", 7712, 1, 0},
        {"127.0.0.1", 7712, 0, EAGAIN},
        {"127.0.0.1", 7713, 1, 0},
        {"0:0:0:0:0:0:0:1", 7712, 1, 0},
        {"::1", 7712, 0, EAGAIN}, // same address, other spelling
        {"localhost", 7712, 0, EINVAL},
        {"127.0.0.1", 0, 0, EINVAL},
        {"127.0.0.1", -1, 0, EINVAL},
        {"127.0.0.1", 55536, 0, EINVAL},
        {"127.0.0.1", 55535, 1, 0},
        {"", 7712, 0, EINVAL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.ip) + ":" + std::to_string(c.port));
        // Cleared so that a value left by an earlier row cannot pass for this one's.
        errno = 0;
        EXPECT_EQ(clusterStartHandshake(c.ip, c.port), c.result);
        if (c.result == 0) {
            EXPECT_EQ(errno, c.err);
        }
    }
    // This node's record plus the four accepted rows; the refused rows added nothing.
    EXPECT_EQ(dictSize(server.cluster->nodes), 5u);
    EXPECT_EQ(clusterHandshakeInProgress("::1", 7712), 1);
    // Address and port both have to match for a handshake to count as in progress.
    EXPECT_EQ(clusterHandshakeInProgress("::1", 7713), 0);

    // Leaving out records marked MYSELF keeps the handshake records alone.
    std::set<std::string> desc = lines(str(clusterGenNodesDescription(CLUSTER_NODE_MYSELF)));
    std::set<std::string> addrs;
    for (const std::string &l : desc) {
        // name, address, flags, times and link state of a fresh handshake
        ASSERT_EQ(l.size() > 41, true);
        // Handshake records carry random names, so the 40 characters of the name and the space
        // after it are cut off before comparing.
        addrs.insert(l.substr(41));
    }
    EXPECT_EQ(addrs, (std::set<std::string>{"127.0.0.1:7712 handshake 0 0 disconnected",
                                            "127.0.0.1:7713 handshake 0 0 disconnected",
                                            "::1:7712 handshake 0 0 disconnected",
                                            "127.0.0.1:55535 handshake 0 0 disconnected"}));
    // Handshake records are not part of the cluster size.
    clusterUpdateState();
    EXPECT_EQ(server.cluster->size, 1);
}

// ---------------------------------------------------------------------------
// Node configuration file.

TEST_F(ClusterTest, SavedFileLoadsBackIntoTheSameTable) {
    clusterNode *me = addMyself();
    // Flags, a pending ping, a pong time and an IPv6 address are spread over the three records, so
    // a field lost on the way through the file shows up below.
    me->flags |= CLUSTER_NODE_LEAVING;
    clusterNode *b = addNode(kNameB, CLUSTER_NODE_PFAIL);
    strcpy(b->ip, "127.0.0.1");
    b->port = 7712;
    b->ping_sent = 1234;
    clusterNode *c = addNode(kNameC, CLUSTER_NODE_FAIL | CLUSTER_NODE_NOADDR);
    strcpy(c->ip, "::1");
    c->port = 7713;
    c->pong_received = 99;
    // This record must be absent from the saved lines: records in handshake are not written.
    addNode(std::string(40, 'e'), CLUSTER_NODE_HANDSHAKE | CLUSTER_NODE_MEET);

    ASSERT_EQ(clusterSaveConfig(1), C_OK);
    EXPECT_EQ(lines(readFile(conf)),
              (std::set<std::string>{kNameA + " :7711 myself,leaving 0 0 connected",
                                     kNameB + " 127.0.0.1:7712 fail? 1234 0 disconnected",
                                     kNameC + " ::1:7713 fail,noaddr 0 99 disconnected"}));

    // A fresh state makes sure that what is found after the load came from the file and not from
    // the records built above.
    clusterFreeState();
    clusterCreateState();
    // Taken on both sides of the load, because the loader replaces stored times with its own clock
    // and the exact value cannot be known.
    mstime_t before = mstime();
    ASSERT_EQ(clusterLoadConfig(conf.c_str()), C_OK);
    mstime_t after = mstime();

    EXPECT_EQ(dictSize(server.cluster->nodes), 3u);
    ASSERT_NE(myself, nullptr);
    EXPECT_EQ(std::string(myself->name, CLUSTER_NAMELEN), kNameA);
    EXPECT_EQ(server.cluster->myself, myself);
    EXPECT_EQ(myself->flags, CLUSTER_NODE_MYSELF | CLUSTER_NODE_LEAVING);
    EXPECT_STREQ(myself->ip, "");
    EXPECT_EQ(myself->port, 7711);

    clusterNode *lb = clusterLookupNode(kNameB.c_str());
    ASSERT_NE(lb, nullptr);
    EXPECT_STREQ(lb->ip, "127.0.0.1");
    EXPECT_EQ(lb->port, 7712);
    EXPECT_EQ(lb->flags, CLUSTER_NODE_PFAIL);
    // A pending PING is kept as pending, timed from the load.
    EXPECT_GE(lb->ping_sent, before);
    EXPECT_LE(lb->ping_sent, after);
    // The stored 0 stays 0: there was no pong to give a time to.
    EXPECT_EQ(lb->pong_received, 0);

    clusterNode *lc = clusterLookupNode(kNameC.c_str());
    ASSERT_NE(lc, nullptr);
    EXPECT_STREQ(lc->ip, "::1"); // split at the last colon
    EXPECT_EQ(lc->port, 7713);
    EXPECT_EQ(lc->flags, CLUSTER_NODE_FAIL | CLUSTER_NODE_NOADDR);
    // The line format has no field for the failure time, so a node loaded as failing gets it from
    // the moment of the load.
    EXPECT_GE(lc->fail_time, before);
    // The file held 99; a pong time other than zero becomes the time of the load.
    EXPECT_GE(lc->pong_received, before);
    EXPECT_EQ(lc->ping_sent, 0);
    EXPECT_NE(logText().find("Node configuration loaded, I'm " + kNameA), std::string::npos);
}

TEST_F(ClusterTest, LoaderSkipsBlankLinesAndVarsAndMergesRepeatedNames) {
    // kNameB appears twice, with a different address and flags, and the later line wins. The
    // upper-case VARS and MYSELF and the mixed-case Leaving show that these words are matched
    // without regard to case.
    writeFile(conf, "\n"
                    "   \t \n"
                    "VARS currentEpoch 5 lastVoteEpoch 0\n" +
                        kNameB + " 10.0.0.2:7000 noflags 0 0 disconnected\n" + kNameA +
                        " :7711 MYSELF 0 0 connected\n" + kNameB +
                        " 10.0.0.3:7001 Leaving,fail? 0 0 disconnected\n"
                        "\n\n\n");
    ASSERT_EQ(clusterLoadConfig(conf.c_str()), C_OK);
    EXPECT_EQ(dictSize(server.cluster->nodes), 2u);
    clusterNode *b = clusterLookupNode(kNameB.c_str());
    ASSERT_NE(b, nullptr);
    EXPECT_STREQ(b->ip, "10.0.0.3");
    EXPECT_EQ(b->port, 7001);
    EXPECT_EQ(b->flags, CLUSTER_NODE_LEAVING | CLUSTER_NODE_PFAIL);
    // The record marked as myself in the file becomes the global one, although it is not the first
    // in the file.
    EXPECT_EQ(clusterLookupNode(kNameA.c_str()), myself);
    std::string text = logText();
    EXPECT_NE(text.find("Skipping unknown cluster config variable 'currentEpoch'"), std::string::npos);
    EXPECT_NE(text.find("Skipping unknown cluster config variable 'lastVoteEpoch'"), std::string::npos);
}

TEST_F(ClusterTest, MissingOrEmptyFileMeansNoConfiguration) {
    // An absent file and an empty one both return C_ERR to the caller instead of ending the
    // process, so start-up can go on with a new configuration.
    EXPECT_EQ(clusterLoadConfig(conf.c_str()), C_ERR);
    writeFile(conf, "");
    EXPECT_EQ(clusterLoadConfig(conf.c_str()), C_ERR);
    EXPECT_EQ(dictSize(server.cluster->nodes), 0u);
}

TEST_F(ClusterDeathTest, CorruptedFilesStopTheLoadWithTheirMessage) {
    const std::string me = kNameA + " :7711 myself 0 0 connected\n";
    const std::string corrupted = "Unrecoverable error: corrupted cluster config file.";
    // A row passes when the load exits with code 1 and each of its messages is found in the log.
    struct Case {
        const char *what;
        std::string content;
        std::vector<std::string> messages;
    } cases[] = {
        {"unbalanced quote", me + kNameB + " :7712 noflags 0 0 \"connected\n",
         {"Node file line 2 rejected: its quotes do not pair up.", corrupted}},
        {"five words", me + kNameB + " :7712 noflags 0 0\n",
         {"Node file line 2 rejected: its line does not have 6 words.", corrupted}},
        {"seven words", me + kNameB + " :7712 noflags 0 0 connected more\n",
         {"Node file line 2 rejected: its line does not have 6 words.", corrupted}},
        {"name of 39 characters", me + kNameB.substr(1) + " :7712 noflags 0 0 connected\n",
         {"Node file line 2 rejected: its name is not 40 characters long.", corrupted}},
        {"name of 41 characters", me + kNameB + "0 :7712 noflags 0 0 connected\n",
         {"Node file line 2 rejected: its name is not 40 characters long.", corrupted}},
        {"address without colon", me + kNameB + " 127.0.0.1 noflags 0 0 connected\n",
         {"Node file line 2 rejected: its address has no ':'.", corrupted}},
        {"address too long for its field",
         me + kNameB + " " + std::string(46, '1') + ":7712 noflags 0 0 connected\n",
         {"Node file line 2 rejected: its address does not fit an IP address.", corrupted}},
        {"line longer than the read buffer", me + std::string(1500, 'f') + "\n",
         {"Node file line 2 rejected: its line does not have 6 words.", corrupted}},
        {"no record marked myself", kNameB + " :7712 noflags 0 0 connected\n",
         {"Node file rejected: no record is marked myself.", corrupted}},
        {"two records marked myself", me + kNameB + " :7712 myself 0 0 connected\n",
         {"Node file line 2 rejected: its flags mark a second record as myself.", corrupted}},
        // Found by the node file fuzz target: the save leaves out records in
        // handshake, so this node's own record would vanish from the file.
        {"myself in handshake", kNameA + " :7711 handshake,myself 0 0 connected\n",
         {"Node file line 1 rejected: its flags mark myself in handshake.", corrupted}},
        {"only a vars line",
         "vars currentEpoch 1 lastVoteEpoch 2\n",
         {"Skipping unknown cluster config variable 'currentEpoch'",
          "Skipping unknown cluster config variable 'lastVoteEpoch'", corrupted}},
        {"unknown flag", me + kNameB + " :7712 noflags,bogus 0 0 connected\n",
         {"Node file line 2 rejected: its flags hold an unknown flag.",
          "Unknown flag in tarnex cluster config file"}},
        {"empty flag name", kNameA + " :7711 myself, 0 0 connected\n",
         {"Unknown flag in tarnex cluster config file"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        writeFile(conf, c.content);
        // The log is emptied for each row; otherwise the text of an earlier row could satisfy this
        // one's messages.
        writeFile(log, "");
        // The load runs in a child process that exits, so the table in this process stays empty
        // for the next row. The child writes to the same log file, which is where its messages are
        // then looked for.
        EXPECT_EXIT(clusterLoadConfig(conf.c_str()), ::testing::ExitedWithCode(1), "");
        std::string text = logText();
        for (const std::string &m : c.messages) {
            EXPECT_NE(text.find(m), std::string::npos) << "missing: " << m << "\nlog:\n" << text;
        }
    }
}

TEST_F(ClusterTest, SaveRewritesInPlaceAndLeavesOnlyTheNewContent) {
    addMyself();
    clusterNode *b = addNode(kNameB, 0);
    strcpy(b->ip, "10.1.1.1");
    b->port = 9000;
    // Ten lines of 81 bytes make 810, far longer than two node lines, so a save that did not cut
    // the file would leave old letters at its end.
    std::string old;
    for (int i = 0; i < 10; i++) {
        old += std::string(80, static_cast<char>('a' + i)) + "\n";
    }
    writeFile(conf, old);

    clusterDoBeforeSleep(CLUSTER_TODO_SAVE_CONFIG | CLUSTER_TODO_FSYNC_CONFIG);
    // With 0 the file is written and the request for an fsync stays pending; with 1 both requests
    // are settled, as the second save shows.
    ASSERT_EQ(clusterSaveConfig(0), C_OK);
    EXPECT_EQ(server.cluster->todo_before_sleep, CLUSTER_TODO_FSYNC_CONFIG);
    // The saved file is exactly the node description without handshake records.
    EXPECT_EQ(readFile(conf), str(clusterGenNodesDescription(CLUSTER_NODE_HANDSHAKE)));
    ASSERT_EQ(clusterSaveConfig(1), C_OK);
    EXPECT_EQ(server.cluster->todo_before_sleep, 0);
    EXPECT_EQ(lines(readFile(conf)).size(), 2u);
}

TEST_F(ClusterTest, SaveReportsAFileThatCannotBeOpened) {
    addMyself();
    // The old path is freed before it is replaced, since TearDown frees whatever pointer it finds
    // in the field.
    zfree(server.cluster_configfile);
    server.cluster_configfile = zstrdup((dir + "/missing/nodes.conf").c_str());
    // Reset so that ENOENT below must come from this save.
    errno = 0;
    EXPECT_EQ(clusterSaveConfig(1), C_ERR);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(ClusterTest, BeforeSleepUpdatesStateAndSavesOnce) {
    addMyself();
    addNode(kNameB, 0);
    addNode(kNameC, CLUSTER_NODE_HANDSHAKE);
    // The requests of separate calls add up; one clusterBeforeSleep then carries out the update,
    // the save and the fsync and clears the three bits.
    clusterDoBeforeSleep(CLUSTER_TODO_UPDATE_STATE);
    clusterDoBeforeSleep(CLUSTER_TODO_SAVE_CONFIG | CLUSTER_TODO_FSYNC_CONFIG);
    clusterBeforeSleep();
    // The record in handshake counts neither towards the size nor as a line in the file.
    EXPECT_EQ(server.cluster->size, 2);
    EXPECT_EQ(server.cluster->todo_before_sleep, 0);
    EXPECT_EQ(lines(readFile(conf)).size(), 2u);

    // Without work bits nothing is written.
    writeFile(conf, "untouched");
    clusterBeforeSleep();
    EXPECT_EQ(readFile(conf), "untouched");
}

TEST_F(ClusterTest, LockRefusesASecondHolder) {
    // Takes the lock and keeps it: the second attempt below can fail only because the first is
    // still in force.
    ASSERT_EQ(clusterLockConfig(conf.c_str()), C_OK);
    // The lock step creates the file, empty: "no configuration yet".
    EXPECT_EQ(readFile(conf), "");
    // flock conflicts between open file descriptions even in one process.
    EXPECT_EQ(clusterLockConfig(conf.c_str()), C_ERR);
    EXPECT_NE(logText().find("Sorry, the cluster configuration file " + conf +
                             " is already used by a different Tarnex node. Please make sure that "
                             "different nodes use different cluster configuration files."),
              std::string::npos)
        << logText();

    // The lock step creates a file but not the directories above it.
    std::string missing = dir + "/no/such/nodes.conf";
    EXPECT_EQ(clusterLockConfig(missing.c_str()), C_ERR);
    EXPECT_NE(logText().find("Can't open " + missing +
                             " in order to acquire a lock: No such file or directory"),
              std::string::npos);
}

// ---------------------------------------------------------------------------
// Message codec.

std::vector<unsigned char> encode(const clusterMsg &msg) {
    // clusterMsgEncode is given no buffer size, so totlen must be right before this is called; too
    // small a value would let it write past the end.
    std::vector<unsigned char> buf(msg.totlen);
    clusterMsgEncode(&msg, buf.data());
    return buf;
}

// Decodes from a buffer of exactly the given bytes, so that a read past the
// end is caught by the sanitizer build.
int decode(const std::vector<unsigned char> &bytes, clusterMsg *msg, decodeError *err = nullptr) {
    // malloc(0) may return a null pointer, so an empty message gets a buffer of one byte while the
    // decoder is still told that its size is 0.
    auto *copy = static_cast<unsigned char *>(malloc(bytes.empty() ? 1 : bytes.size()));
    if (!bytes.empty()) {
        memcpy(copy, bytes.data(), bytes.size());
    }
    int r = clusterMsgDecode(copy, bytes.size(), msg, err);
    // Payload pointers in msg lead into this buffer, so after the return a caller may use the
    // copied fields but must not follow those pointers.
    free(copy);
    return r;
}

// Adds a record of this node whose port and flags are not trivial, so that a header built from it
// has fields worth checking.
class ClusterMsgTest : public ClusterTest {
protected:
    void SetUp() override {
        ClusterTest::SetUp();
        // Two different bytes, so swapped byte order would show. It is set before addMyself, which
        // copies the port into the record.
        server.port = 0x1234;
        addMyself();
        myself->flags |= CLUSTER_NODE_LEAVING;
    }
};

TEST_F(ClusterMsgTest, HeaderIsBigEndianAtFixedOffsets) {
    clusterMsg msg;
    clusterBuildMessageHdr(&msg, CLUSTERMSG_TYPE_SETACK);
    // 144 bytes of header, 40 of job ID and 4 of aux.
    EXPECT_EQ(msg.totlen, 188u);
    memcpy(msg.data.jobid.id, kJobID.data(), CLUSTERMSG_JOBID_LEN);
    // Four different bytes, so their order in the encoded message can be read off directly.
    msg.data.jobid.aux = 0x01020304;
    msg.mflags[0] = CLUSTERMSG_FLAG0_NOREPLY;
    std::vector<unsigned char> b = encode(msg);
    ASSERT_EQ(b.size(), 188u);

    EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "TxkB");
    // From offset 4: total length 188, version 1 at offset 8, two zero bytes, type 8 at offset 12
    // and count 0 at offset 14, each with its high byte first.
    EXPECT_EQ(std::vector<unsigned char>(b.begin() + 4, b.begin() + 16),
              (std::vector<unsigned char>{0, 0, 0, 188, 0, 1, 0, 0, 0, 8, 0, 0}));
    EXPECT_EQ(std::string(b.begin() + 16, b.begin() + 56), kNameA);
    EXPECT_TRUE(std::all_of(b.begin() + 56, b.begin() + 136, [](unsigned char x) { return x == 0; }));
    // From offset 136: the port, the flags MYSELF and LEAVING as 0x0084, a zero byte, and the
    // first message flag byte at offset 141, an offset that the replication test also uses.
    EXPECT_EQ(std::vector<unsigned char>(b.begin() + 136, b.begin() + 144),
              (std::vector<unsigned char>{0x12, 0x34, 0x00, 0x84, 0, CLUSTERMSG_FLAG0_NOREPLY, 0, 0}));
    EXPECT_EQ(std::string(b.begin() + 144, b.begin() + 184), kJobID);
    EXPECT_EQ(std::vector<unsigned char>(b.begin() + 184, b.end()), (std::vector<unsigned char>{1, 2, 3, 4}));
}

TEST_F(ClusterMsgTest, BuiltHeadersPresetTheFixedLengths) {
    // The length is preset where the type alone fixes it, 184 for FAIL and 188 for messages made
    // of a job ID and aux. Types with a variable part, and the unknown type 20, get 0, and the
    // sender has to fill it in.
    struct Case {
        int type;
        uint32_t totlen;
    } cases[] = {
        {CLUSTERMSG_TYPE_PING, 0},       {CLUSTERMSG_TYPE_MEET, 0},     {CLUSTERMSG_TYPE_FAIL, 184},
        {CLUSTERMSG_TYPE_REPLJOB, 0},    {CLUSTERMSG_TYPE_GOTJOB, 188}, {CLUSTERMSG_TYPE_DELJOB, 188},
        {CLUSTERMSG_TYPE_NEEDJOBS, 0},   {CLUSTERMSG_TYPE_YOURJOBS, 0}, {CLUSTERMSG_TYPE_WORKING, 188},
        {CLUSTERMSG_TYPE_PAUSE, 0},      {20, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.type);
        clusterMsg msg;
        clusterBuildMessageHdr(&msg, c.type);
        EXPECT_EQ(msg.totlen, c.totlen);
        EXPECT_EQ(msg.ver, 1);
        EXPECT_EQ(msg.port, 0x1234);
        EXPECT_EQ(msg.flags, CLUSTER_NODE_MYSELF | CLUSTER_NODE_LEAVING);
        EXPECT_EQ(msg.count, 0);
        EXPECT_EQ(msg.mflags[0], 0);
    }
}

TEST_F(ClusterMsgTest, EveryShapeSurvivesARoundTrip) {
    std::string jobs(300, 'j');
    std::string qname = "myqueue";
    // Gossip entries are encoded one by one into a buffer of their own, since the message holds
    // just a pointer to the encoded entries.
    std::vector<unsigned char> gossip(2 * CLUSTERMSG_GOSSIP_SIZE);
    clusterMsgDataGossip g1 = {};
    memcpy(g1.nodename, kNameB.data(), CLUSTER_NAMELEN);
    g1.ping_sent = 0xdeadbeef;
    g1.pong_received = 7;
    strcpy(g1.ip, "192.168.1.20");
    g1.port = 7712;
    g1.flags = CLUSTER_NODE_PFAIL;
    // Starts as a copy, so g2 differs from g1 in name, address and flags while port and times stay
    // the same.
    clusterMsgDataGossip g2 = g1;
    memcpy(g2.nodename, kNameC.data(), CLUSTER_NAMELEN);
    strcpy(g2.ip, "fe80::1");
    g2.flags = CLUSTER_NODE_NOADDR | CLUSTER_NODE_LEAVING;
    clusterMsgEncodeGossip(gossip.data(), &g1);
    clusterMsgEncodeGossip(gossip.data() + CLUSTERMSG_GOSSIP_SIZE, &g2);

    // Runs past CLUSTERMSG_TYPE_COUNT up to 20, so unknown types are taken through the same steps.
    for (int type = 0; type <= 20; type++) {
        SCOPED_TRACE(type);
        clusterMsg msg;
        clusterBuildMessageHdr(&msg, type);
        // The length of a bare header, which stands for the types that carry no payload known
        // here.
        uint32_t want = 144;
        switch (type) {
        case CLUSTERMSG_TYPE_PING:
        case CLUSTERMSG_TYPE_PONG:
        case CLUSTERMSG_TYPE_MEET:
            msg.count = 2;
            msg.data.ping.gossip = gossip.data();
            // Two entries of 104 bytes after the header: 144 + 208 = 352.
            want = 144 + 2 * 104;
            break;
        case CLUSTERMSG_TYPE_FAIL:
            memcpy(msg.data.fail.nodename, kNameC.data(), CLUSTER_NAMELEN);
            want = 184;
            break;
        case CLUSTERMSG_TYPE_REPLJOB:
        case CLUSTERMSG_TYPE_YOURJOBS:
            msg.data.jobs.numjobs = 3;
            msg.data.jobs.datasize = static_cast<uint32_t>(jobs.size());
            msg.data.jobs.jobs_data = reinterpret_cast<const unsigned char *>(jobs.data());
            // numjobs and datasize take 8 bytes after the header, so the data starts at 152 and
            // the 300 bytes end at 452.
            want = static_cast<uint32_t>(152 + jobs.size());
            break;
        case CLUSTERMSG_TYPE_NEEDJOBS:
        case CLUSTERMSG_TYPE_PAUSE:
            msg.data.queueop.aux = 77;
            msg.data.queueop.qnamelen = static_cast<uint32_t>(qname.size());
            msg.data.queueop.qname = reinterpret_cast<const unsigned char *>(qname.data());
            // aux and the name length take 8 bytes, then the name follows: 152 + 7 = 159.
            want = static_cast<uint32_t>(152 + qname.size());
            break;
        default:
            if (type < CLUSTERMSG_TYPE_COUNT) {
                memcpy(msg.data.jobid.id, kJobID.data(), CLUSTERMSG_JOBID_LEN);
                // A value with its top bit set, which would come back changed if it passed through
                // a signed number of the wrong width.
                msg.data.jobid.aux = 0xfffffffe;
                msg.mflags[0] = CLUSTERMSG_FLAG0_INCR_DELIV;
                want = 188;
            }
            break;
        }
        // Set before encoding, since encode sizes its buffer from it; clusterMsgLength must work
        // out the same number from the type and the counts.
        msg.totlen = want;
        ASSERT_EQ(clusterMsgLength(&msg), want);
        std::vector<unsigned char> bytes = encode(msg);

        clusterMsg out;
        ASSERT_EQ(decode(bytes, &out), C_OK);
        EXPECT_EQ(out.totlen, want);
        EXPECT_EQ(out.type, type);
        EXPECT_EQ(out.port, 0x1234);
        EXPECT_EQ(out.flags, CLUSTER_NODE_MYSELF | CLUSTER_NODE_LEAVING);
        EXPECT_EQ(out.mflags[0], msg.mflags[0]);
        EXPECT_EQ(std::string(out.sender, CLUSTER_NAMELEN), kNameA);
        // Payload pointers point into the decoded buffer, so compare against
        // the encoded bytes rather than the freed copy.
        std::vector<unsigned char> again(out.totlen);
        // With the original payload put back, the second encoding tests the decoded header: a
        // header field that was lost would change the bytes.
        out.data = msg.data;
        clusterMsgEncode(&out, again.data());
        EXPECT_EQ(again, bytes);

        // Decoded a second time straight from bytes, which stays alive, so the payload pointers
        // can be followed in the checks below.
        ASSERT_EQ(clusterMsgDecode(bytes.data(), bytes.size(), &out), C_OK);
        switch (type) {
        case CLUSTERMSG_TYPE_PING:
        case CLUSTERMSG_TYPE_PONG:
        case CLUSTERMSG_TYPE_MEET: {
            clusterMsgDataGossip e;
            ASSERT_EQ(clusterMsgDecodeGossip(&out, 1, &e), C_OK);
            EXPECT_EQ(std::string(e.nodename, CLUSTER_NAMELEN), kNameC);
            EXPECT_STREQ(e.ip, "fe80::1");
            EXPECT_EQ(e.port, 7712);
            EXPECT_EQ(e.flags, CLUSTER_NODE_NOADDR | CLUSTER_NODE_LEAVING);
            EXPECT_EQ(e.ping_sent, 0xdeadbeefu);
            // The count is 2, so index 2 is the first one past the end and has to be refused.
            EXPECT_EQ(clusterMsgDecodeGossip(&out, 2, &e), C_ERR);
            break;
        }
        case CLUSTERMSG_TYPE_FAIL:
            EXPECT_EQ(std::string(out.data.fail.nodename, CLUSTER_NAMELEN), kNameC);
            break;
        case CLUSTERMSG_TYPE_REPLJOB:
        case CLUSTERMSG_TYPE_YOURJOBS:
            EXPECT_EQ(out.data.jobs.numjobs, 3u);
            ASSERT_EQ(out.data.jobs.datasize, jobs.size());
            EXPECT_EQ(std::string(reinterpret_cast<const char *>(out.data.jobs.jobs_data), jobs.size()), jobs);
            break;
        case CLUSTERMSG_TYPE_NEEDJOBS:
        case CLUSTERMSG_TYPE_PAUSE:
            EXPECT_EQ(out.data.queueop.aux, 77u);
            EXPECT_EQ(std::string(reinterpret_cast<const char *>(out.data.queueop.qname), out.data.queueop.qnamelen),
                      qname);
            break;
        default:
            if (type < CLUSTERMSG_TYPE_COUNT) {
                EXPECT_EQ(std::string(out.data.jobid.id, CLUSTERMSG_JOBID_LEN), kJobID);
                EXPECT_EQ(out.data.jobid.aux, 0xfffffffeu);
            }
            break;
        }
    }
}

TEST_F(ClusterMsgTest, PingWithoutGossipIsAHeaderAlone) {
    clusterMsg msg;
    clusterBuildMessageHdr(&msg, CLUSTERMSG_TYPE_PONG);
    // The count is 0, so the length comes to the 144 bytes of the header.
    msg.totlen = static_cast<uint32_t>(clusterMsgLength(&msg));
    std::vector<unsigned char> bytes = encode(msg);
    EXPECT_EQ(bytes.size(), 144u);
    clusterMsg out;
    ASSERT_EQ(decode(bytes, &out), C_OK);
    clusterMsgDataGossip e;
    // Index 0 is already past the end when there are no entries.
    EXPECT_EQ(clusterMsgDecodeGossip(&out, 0, &e), C_ERR);
}

// Builds a message of one type and lets a case damage it.
std::vector<unsigned char> sample(int type, uint32_t varlen = 16) {
    // Static, as the message keeps a pointer to it and encode reads it at the end of the function.
    // varlen must not exceed its 4096 bytes.
    static const std::string filler(4096, 'q');
    clusterMsg msg;
    clusterBuildMessageHdr(&msg, type);
    // PING, PONG and MEET have the lowest type numbers, so one comparison picks out the types with
    // gossip. Their three entries give 144 + 3 * 104 = 456 bytes.
    if (type <= CLUSTERMSG_TYPE_MEET) {
        static std::vector<unsigned char> gossip(CLUSTERMSG_GOSSIP_SIZE * 3);
        msg.count = 3;
        msg.data.ping.gossip = gossip.data();
    } else if (type == CLUSTERMSG_TYPE_REPLJOB || type == CLUSTERMSG_TYPE_YOURJOBS) {
        msg.data.jobs.numjobs = 1;
        msg.data.jobs.datasize = varlen;
        msg.data.jobs.jobs_data = reinterpret_cast<const unsigned char *>(filler.data());
    } else if (type == CLUSTERMSG_TYPE_NEEDJOBS || type == CLUSTERMSG_TYPE_PAUSE) {
        msg.data.queueop.qnamelen = varlen;
        msg.data.queueop.qname = reinterpret_cast<const unsigned char *>(filler.data());
    }
    // The sample leaves here consistent, so a decode error in a case comes from the damage that
    // case does.
    msg.totlen = static_cast<uint32_t>(clusterMsgLength(&msg));
    return encode(msg);
}

void setTotlen(std::vector<unsigned char> &b, uint32_t v) {
    // The total length sits at offset 4, right after the signature. Cases that resize a buffer set
    // it as well when the size check alone should not catch them.
    writeU32BE(b.data() + 4, v);
}

TEST_F(ClusterMsgTest, DecoderRejectsMalformedMessagesAndNamesTheField) {
    // field is the name the decoder must give for the place where it stopped, so a message refused
    // for a different reason fails the test.
    struct Case {
        const char *what;
        std::vector<unsigned char> bytes;
        const char *field;
    };
    std::vector<Case> cases;
    auto add = [&](const char *what, std::vector<unsigned char> b, const char *field) {
        cases.push_back({what, std::move(b), field});
    };

    add("empty", {}, "signature");
    {
        auto b = sample(CLUSTERMSG_TYPE_PING);
        // Length and buffer agree on 143, so the check of the total length passes and the decoder
        // runs out of bytes in the last header field.
        b.resize(143);
        setTotlen(b, 143);
        add("shorter than a header", b, "message flags");
    }
    {
        auto b = sample(CLUSTERMSG_TYPE_DELJOB);
        b[3] = 'b';
        add("wrong signature", b, "signature");
    }
    {
        auto b = sample(CLUSTERMSG_TYPE_DELJOB);
        // The stored length still says 188 while 150 bytes are given; the next case is the
        // opposite, one byte more than the length says.
        b.resize(150);
        add("truncated: fewer bytes than totlen", b, "total length");
    }
    {
        auto b = sample(CLUSTERMSG_TYPE_DELJOB);
        b.push_back(0);
        add("trailing byte after totlen", b, "total length");
    }
    {
        auto b = sample(CLUSTERMSG_TYPE_GOTJOB);
        writeU16BE(b.data() + 8, 2);
        add("version 2", b, "version");
    }
    {
        auto b = sample(CLUSTERMSG_TYPE_FAIL);
        // The length is consistent, but FAIL is exactly 184 bytes, so 4 bytes remain after the
        // name.
        b.resize(188);
        setTotlen(b, 188);
        add("FAIL of 188 bytes", b, "total length");
    }
    {
        auto b = sample(CLUSTERMSG_TYPE_WORKING);
        // One byte short of the end of aux, with the stored length adjusted to match.
        b.resize(187);
        setTotlen(b, 187);
        add("job ID message of 187 bytes", b, "aux");
    }
    {
        auto b = sample(CLUSTERMSG_TYPE_ENQUEUE);
        b.resize(192);
        setTotlen(b, 192);
        add("job ID message with extra bytes", b, "total length");
    }
    {
        auto b = sample(CLUSTERMSG_TYPE_PING);
        // Four entries would need 144 + 416 = 560 bytes, and the sample has 456.
        writeU16BE(b.data() + 14, 4);
        add("gossip count past the end", b, "gossip");
    }
    {
        auto b = sample(CLUSTERMSG_TYPE_MEET);
        // The largest count the 16-bit field can hold asks for 6815640 bytes of gossip; the size
        // must not be worked out in a type too narrow for it.
        writeU16BE(b.data() + 14, 65535);
        add("gossip count at its maximum", b, "gossip");
    }
    {
        auto b = sample(CLUSTERMSG_TYPE_PONG);
        // Two entries end at 352, so the third is left over, and the message is refused for its
        // length and not for its gossip.
        writeU16BE(b.data() + 14, 2);
        add("gossip count short of the data", b, "total length");
    }
    {
        auto b = sample(CLUSTERMSG_TYPE_REPLJOB, 0);
        // Cut in the middle of datasize, which lies at offsets 148 to 151.
        b.resize(150);
        setTotlen(b, 150);
        add("REPLJOB too short for numjobs and datasize", b, "jobs size");
    }
    {
        auto b = sample(CLUSTERMSG_TYPE_YOURJOBS, 40);
        // One more than the 40 bytes that are there.
        writeU32BE(b.data() + 148, 41);
        add("datasize past the end", b, "jobs");
    }
    {
        auto b = sample(CLUSTERMSG_TYPE_REPLJOB, 40);
        // In 32 bits 152 + 0xffffffff wraps to 151, which would look like a message that fits; the
        // comparison has to hold without wrapping.
        writeU32BE(b.data() + 148, 0xffffffff);
        add("datasize wrapping 32 bits", b, "jobs");
    }
    {
        auto b = sample(CLUSTERMSG_TYPE_NEEDJOBS, 10);
        b.resize(151);
        setTotlen(b, 151);
        add("NEEDJOBS shorter than 152", b, "queue name length");
    }
    {
        auto b = sample(CLUSTERMSG_TYPE_PAUSE, 10);
        writeU32BE(b.data() + 148, 0xfffffff8); // 152 + this wraps to 144
        add("qnamelen wrapping 32 bits", b, "queue name");
    }
    {
        auto b = sample(CLUSTERMSG_TYPE_NEEDJOBS, 10);
        // Nine of the ten name bytes are claimed, so one byte is left after the name.
        writeU32BE(b.data() + 148, 9);
        add("qnamelen short of the data", b, "total length");
    }

    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        clusterMsg out;
        decodeError err;
        EXPECT_EQ(decode(c.bytes, &out, &err), C_ERR);
        EXPECT_STREQ(err.field, c.field);
    }
}

TEST_F(ClusterMsgTest, UnknownTypesPassWithAnyLength) {
    // A message of an unknown type is accepted as long as its header is valid and its length
    // matches the buffer, so a node can read past types it does not know.
    auto b = sample(20);
    b.resize(1000, 0xaa);
    setTotlen(b, 1000);
    clusterMsg out;
    ASSERT_EQ(decode(b, &out), C_OK);
    EXPECT_EQ(out.type, 20);
}

TEST_F(ClusterMsgTest, DecodedGossipAddressIsAlwaysTerminated) {
    auto b = sample(CLUSTERMSG_TYPE_PING);
    // The header takes 144 bytes and the address starts 48 bytes into an entry. Filling the whole
    // field leaves no zero byte in it.
    memset(b.data() + 144 + 48, 'x', NET_IP_STR_LEN); // entry 0, whole ip field
    clusterMsg out;
    ASSERT_EQ(clusterMsgDecode(b.data(), b.size(), &out), C_OK);
    clusterMsgDataGossip e;
    ASSERT_EQ(clusterMsgDecodeGossip(&out, 0, &e), C_OK);
    // The decoder gives up the last character to make room for the terminator, so strlen on the
    // result stays within the field.
    EXPECT_EQ(strlen(e.ip), NET_IP_STR_LEN - 1);
    // The index is signed, so a negative one has to be refused as well as one past the count.
    EXPECT_EQ(clusterMsgDecodeGossip(&out, -1, &e), C_ERR);

    auto d = sample(CLUSTERMSG_TYPE_DELJOB);
    writeU16BE(d.data() + 14, 1); // a count in a type without gossip
    ASSERT_EQ(clusterMsgDecode(d.data(), d.size(), &out), C_OK);
    EXPECT_EQ(clusterMsgDecodeGossip(&out, 0, &e), C_ERR);
}

TEST(Cluster, FrameStartNeedsSignatureAndSaneLength) {
    // The check needs the first 8 bytes, the signature and the length. A length from 144 up to
    // 2^30 is accepted, and one byte more than 2^30 is refused.
    struct Case {
        const char *what;
        std::vector<unsigned char> bytes;
        int result;
        uint32_t totlen;
    } cases[] = {
        {"header alone", {'T', 'x', 'k', 'B', 0, 0, 0, 144}, C_OK, 144},
        {"large job", {'T', 'x', 'k', 'B', 0x01, 0x00, 0x00, 0x00}, C_OK, 1u << 24},
        {"at the bound", {'T', 'x', 'k', 'B', 0x40, 0x00, 0x00, 0x00}, C_OK, 1u << 30},
        {"past the bound", {'T', 'x', 'k', 'B', 0x40, 0x00, 0x00, 0x01}, C_ERR, 0},
        {"143 bytes", {'T', 'x', 'k', 'B', 0, 0, 0, 143}, C_ERR, 0},
        {"zero", {'T', 'x', 'k', 'B', 0, 0, 0, 0}, C_ERR, 0},
        {"bad signature", {'T', 'x', 'k', 'b', 0, 0, 0, 144}, C_ERR, 0},
        {"seven bytes", {'T', 'x', 'k', 'B', 0, 0, 0}, C_ERR, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Starts at 0, so the refused rows also show that totlen is left alone on C_ERR.
        uint32_t totlen = 0;
        EXPECT_EQ(clusterMsgCheckFrameStart(c.bytes.data(), c.bytes.size(), &totlen), c.result);
        EXPECT_EQ(totlen, c.totlen);
    }
}

// ---------------------------------------------------------------------------
// Links and the send side.

// Nodes with links over socket pairs: the far end of each pair plays the
// peer, so what a node would receive can be read and decoded.
class ClusterSendTest : public ClusterTest {
protected:
    // The far ends, in the order in which link was called: 0 is a, 1 is h and 2 is this node's own
    // record. The tests pick them by index.
    std::vector<int> peers;
    clusterNode *a = nullptr; // linked
    clusterNode *b = nullptr; // no link
    clusterNode *h = nullptr; // in handshake, linked

    void SetUp() override {
        ClusterTest::SetUp();
        // Writing to a closed pair would otherwise raise SIGPIPE and end the process before the
        // write error could be seen.
        signal(SIGPIPE, SIG_IGN);
        // The loop has to exist before the links do, as a link may register events on it.
        server.el = aeCreateEventLoop(1024);
        ASSERT_NE(server.el, nullptr);
        addMyself();
        a = addNode(kNameB, 0);
        b = addNode(kNameC, 0);
        h = addNode(std::string(40, 'e'), CLUSTER_NODE_HANDSHAKE | CLUSTER_NODE_MEET);
        link(a);
        link(h);
        // A record of this node never has a link; give it one so that the
        // targeting rules are seen to skip it.
        link(myself);
    }

    void TearDown() override {
        ClusterTest::TearDown(); // frees the links before the loop goes
        aeDeleteEventLoop(server.el);
        server.el = nullptr;
        // One test closes a far end itself and leaves -1 in its place; close just fails on that.
        for (int fd : peers) {
            close(fd);
        }
    }

    // The first descriptor goes to the link's connection and is closed along with the link; the
    // second stays with peers and is closed in TearDown.
    void link(clusterNode *n) {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        n->link = createClusterLink(n);
        n->link->conn = connCreateSocket(sv[0]);
        anetNonBlock(nullptr, sv[0]); // as every bus socket is
        peers.push_back(sv[1]);
    }

    // A copy of the bytes waiting in the send buffer of n. A node without a link gives an empty
    // result too, so emptiness means that nothing was queued, for either reason.
    static std::vector<unsigned char> pending(clusterNode *n) {
        if (n->link == nullptr) {
            return {};
        }
        return std::vector<unsigned char>(n->link->sndbuf, n->link->sndbuf + sdslen(n->link->sndbuf));
    }

    // Expects exactly one message in bytes. The payload pointers of the result lead into bytes, so
    // a caller that follows them has to keep the vector alive.
    static clusterMsg decodeOne(const std::vector<unsigned char> &bytes) {
        clusterMsg msg;
        EXPECT_EQ(clusterMsgDecode(bytes.data(), bytes.size(), &msg), C_OK);
        return msg;
    }
};

TEST_F(ClusterSendTest, JobIDBroadcastSkipsMyselfAndNodesWithoutLink) {
    dict *set = dictCreate(&clusterNodesDictType, nullptr);
    for (clusterNode *n : {myself, a, b, h}) {
        // Each record serves as both key and value of the set.
        dictAdd(set, n, n);
    }
    clusterBroadcastJobIDMessage(set, kJobID.c_str(), CLUSTERMSG_TYPE_QUEUED, 0, CLUSTERMSG_FLAG0_INCR_NACKS);
    dictRelease(set);

    EXPECT_TRUE(pending(myself).empty());
    EXPECT_TRUE(pending(b).empty());
    // The node-set rule does not look at the handshake flag.
    EXPECT_EQ(pending(h), pending(a));
    std::vector<unsigned char> bytes = pending(a);
    ASSERT_EQ(bytes.size(), 188u);
    clusterMsg msg = decodeOne(bytes);
    EXPECT_EQ(msg.type, CLUSTERMSG_TYPE_QUEUED);
    EXPECT_EQ(std::string(msg.data.jobid.id, CLUSTERMSG_JOBID_LEN), kJobID);
    EXPECT_EQ(msg.data.jobid.aux, 0u);
    EXPECT_EQ(msg.mflags[0], CLUSTERMSG_FLAG0_INCR_NACKS);
    EXPECT_EQ(std::string(msg.sender, CLUSTER_NAMELEN), kNameA);
    // Two of the four nodes were sent to: a and h.
    EXPECT_EQ(server.cluster->stats_bus_messages_sent, 2);
}

TEST_F(ClusterSendTest, OneNodeMessagesNeedALink) {
    // b has no link, so the message is dropped without being counted as sent.
    clusterSendGotAck(b, kJobID.c_str(), 1);
    EXPECT_EQ(server.cluster->stats_bus_messages_sent, 0);
    clusterSendGotAck(a, kJobID.c_str(), 5);
    clusterMsg msg = decodeOne(pending(a));
    EXPECT_EQ(msg.type, CLUSTERMSG_TYPE_GOTACK);
    // The argument was 5: any value but zero has to travel as 1.
    EXPECT_EQ(msg.data.jobid.aux, 1u);
    EXPECT_EQ(msg.mflags[0], 0);
}

TEST_F(ClusterSendTest, QueueOperationsGoToLinkedNodesOutsideHandshake) {
    struct Case {
        size_t namelen;
        bool pause;
    } cases[] = {{5, false}, {5, true}, {300, false}}; // 300: more than one record
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.namelen) + (c.pause ? " PAUSE" : " NEEDJOBS"));
        // The 300-character name makes a message of 452 bytes, so the length check below covers a
        // name longer than one small buffer too.
        std::string name(c.namelen, 'n');
        robj *qname = createStringObject(name.data(), name.size());
        if (c.pause) {
            clusterBroadcastPause(qname, 3);
        } else {
            clusterSendNeedJobs(qname, 42, server.cluster->nodes);
        }
        decrRefCount(qname);

        // Here the handshake flag matters, unlike in the broadcast to a set of nodes: h has a link
        // and still gets nothing.
        EXPECT_TRUE(pending(h).empty());
        EXPECT_TRUE(pending(myself).empty());
        std::vector<unsigned char> bytes = pending(a);
        ASSERT_EQ(bytes.size(), 152 + c.namelen);
        clusterMsg msg = decodeOne(bytes);
        EXPECT_EQ(msg.type, c.pause ? CLUSTERMSG_TYPE_PAUSE : CLUSTERMSG_TYPE_NEEDJOBS);
        EXPECT_EQ(msg.data.queueop.aux, c.pause ? 3u : 42u);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(msg.data.queueop.qname), msg.data.queueop.qnamelen),
                  name);
        // Emptied for the next row, as two messages in the buffer would not decode as one.
        sdsclear(a->link->sndbuf);
    }
    std::string text = logText();
    // The logged number is the size of the whole table, with this node, b and h in it, although a
    // alone received the message.
    EXPECT_NE(text.find("Sending NEEDJOBS for nnnnn 42, 4 nodes"), std::string::npos);
    EXPECT_NE(text.find("Sending PAUSE for nnnnn flags=3, 4 nodes"), std::string::npos);
}

TEST_F(ClusterSendTest, MessagesOfAnIterationLeaveTogetherBeforeSleep) {
    clusterSendJobIDMessage(CLUSTERMSG_TYPE_DELJOB, a, kJobID.c_str(), 0);
    clusterSendJobIDMessage(CLUSTERMSG_TYPE_WORKING, a, kJobID.c_str(), 0);
    int fd = a->link->conn->fd;
    // Nothing is written, and no event armed, until the loop is about to
    // sleep.
    EXPECT_EQ(aeGetFileEvents(server.el, fd), 0);
    // Both messages wait in one buffer, one behind the other.
    EXPECT_EQ(sdslen(a->link->sndbuf), 2 * 188u);
    char c;
    // The other end of a has nothing to read yet.
    EXPECT_EQ(recv(peers[0], &c, 1, MSG_DONTWAIT), -1);

    // The result is the number of links written: one now, and none at the second call, because
    // nothing is pending any more.
    EXPECT_EQ(clusterFlushLinks(), 1);
    EXPECT_EQ(sdslen(a->link->sndbuf), 0u);
    EXPECT_EQ(aeGetFileEvents(server.el, fd), 0);
    EXPECT_EQ(clusterFlushLinks(), 0);

    // One byte more than expected, so a surplus byte would show up in the count that read returns.
    std::vector<unsigned char> got(2 * 188 + 1);
    ssize_t n = read(peers[0], got.data(), got.size());
    ASSERT_EQ(n, 2 * 188);
    EXPECT_EQ(decodeOne({got.begin(), got.begin() + 188}).type, CLUSTERMSG_TYPE_DELJOB);
    EXPECT_EQ(decodeOne({got.begin() + 188, got.begin() + 376}).type, CLUSTERMSG_TYPE_WORKING);
}

TEST_F(ClusterSendTest, AFullSocketArmsTheWritableEventUntilDrained) {
    // Far more than the socket pair buffers: the threshold writes fill the
    // socket, the rest waits for writability, and every byte arrives in order.
    const int count = 20000;
    // 20000 messages of 188 bytes are 3760000 bytes. aux holds the index of each message, which is
    // how the order is checked at the end.
    for (int i = 0; i < count; i++) {
        clusterSendJobIDMessage(CLUSTERMSG_TYPE_SETACK, a, kJobID.c_str(), static_cast<uint32_t>(i));
    }
    EXPECT_EQ(server.cluster->stats_bus_messages_sent, count);
    clusterFlushLinks();
    int fd = a->link->conn->fd;
    // The socket took part of the output and the rest is still here, so the writable event has to
    // be armed to carry on.
    ASSERT_GT(sdslen(a->link->sndbuf), 0u);
    EXPECT_EQ(aeGetFileEvents(server.el, fd) & AE_WRITABLE, AE_WRITABLE);
    // More output while the event is armed goes to the same buffer, behind.
    clusterSendJobIDMessage(CLUSTERMSG_TYPE_DELJOB, a, kJobID.c_str(), 0);
    // A link that waits for the writable event is no longer on the list that a flush goes through,
    // so the flush has nothing to do.
    EXPECT_EQ(clusterFlushLinks(), 0);

    std::vector<unsigned char> got;
    unsigned char chunk[65536];
    // The far end is drained and the loop run in turn. The limit on spins turns a stall into a
    // failed size check instead of a hang.
    for (int spins = 0; got.size() < (count + 1) * 188u && spins < 100000; spins++) {
        ssize_t n = recv(peers[0], chunk, sizeof(chunk), MSG_DONTWAIT);
        if (n > 0) {
            got.insert(got.end(), chunk, chunk + n);
        }
        aeProcessEvents(server.el, AE_FILE_EVENTS | AE_DONT_WAIT);
    }
    ASSERT_EQ(got.size(), (count + 1) * 188u);
    // The first two, the middle and the last message are enough: a lost or misplaced byte before
    // them would shift these offsets.
    for (int i : {0, 1, count / 2, count - 1}) {
        SCOPED_TRACE(i);
        clusterMsg msg = decodeOne({got.begin() + i * 188, got.begin() + (i + 1) * 188});
        EXPECT_EQ(msg.type, CLUSTERMSG_TYPE_SETACK);
        EXPECT_EQ(msg.data.jobid.aux, static_cast<uint32_t>(i));
    }
    EXPECT_EQ(decodeOne({got.end() - 188, got.end()}).type, CLUSTERMSG_TYPE_DELJOB);
    EXPECT_EQ(sdslen(a->link->sndbuf), 0u);
    // Once the buffer is empty the event must be disarmed, or a writable socket would wake the
    // loop again and again.
    EXPECT_EQ(aeGetFileEvents(server.el, fd) & AE_WRITABLE, 0);
}

TEST_F(ClusterSendTest, WriteErrorClosesTheLinkBeforeSleep) {
    clusterSendJobIDMessage(CLUSTERMSG_TYPE_DELJOB, a, kJobID.c_str(), 0);
    close(peers[0]);
    // Forgotten at once, so that TearDown does not close a descriptor number that has been handed
    // out again.
    peers[0] = -1;
    EXPECT_NE(a->link, nullptr); // never closed under the sender
    // The write fails here, at a point where no sender is still using the link, and the link is
    // closed.
    clusterFlushLinks();
    EXPECT_EQ(a->link, nullptr);
    EXPECT_NE(logText().find("I/O error writing to node link: Broken pipe"), std::string::npos);
}

TEST_F(ClusterSendTest, ALinkClosedWithOutputPendingLeavesTheWriteList) {
    clusterSendJobIDMessage(CLUSTERMSG_TYPE_DELJOB, a, kJobID.c_str(), 0);
    clusterSendJobIDMessage(CLUSTERMSG_TYPE_DELJOB, h, kJobID.c_str(), 0);
    // The link is still on the list of pending writes when it is freed, so it has to be taken off,
    // or the flush would touch freed memory.
    freeClusterLink(a->link);
    EXPECT_EQ(clusterFlushLinks(), 1); // h only; a's bytes died with it
    char c;
    // 0 is the end of the stream: the link was closed without writing its 188 bytes.
    EXPECT_EQ(read(peers[0], &c, 1), 0);
    std::vector<unsigned char> got(189);
    // h still got its message, so the removal of a left the other entry in place.
    EXPECT_EQ(read(peers[1], got.data(), got.size()), 188);
}

// The read side: bytes written by the peer end, read by the link's handler.
// Messages of an unknown type are read whole, counted and ignored, so the
// received counter shows how many were framed.
class ClusterReadTest : public ClusterSendTest {
protected:
    // A message with a valid signature, length and version, of type 20, sent in the name of
    // kNameC, which is a known node here. totlen must be at least 144 for the frame check to pass.
    static std::vector<unsigned char> unknownMessage(uint32_t totlen) {
        std::vector<unsigned char> m(totlen, 0);
        memcpy(m.data(), "TxkB", 4);
        writeU32BE(m.data() + 4, totlen);
        writeU16BE(m.data() + 8, CLUSTER_PROTO_VER);
        writeU16BE(m.data() + 12, 20);
        memcpy(m.data() + 16, kNameC.data(), CLUSTER_NAMELEN);
        return m;
    }

    static std::vector<unsigned char> repeat(const std::vector<unsigned char> &m, int n) {
        std::vector<unsigned char> out;
        for (int i = 0; i < n; i++) {
            out.insert(out.end(), m.begin(), m.end());
        }
        return out;
    }

    void peerWrites(const std::vector<unsigned char> &bytes) {
        size_t off = 0;
        while (off < bytes.size()) {
            // A write may take part of the bytes, so the rest is offered again. This end blocks
            // when the socket is full, so large inputs must be written from another thread.
            ssize_t n = write(peers[0], bytes.data() + off, bytes.size() - off);
            ASSERT_GT(n, 0);
            off += static_cast<size_t>(n);
        }
    }

    // One readable event, once the socket is readable (generous deadline).
    void readEvent() {
        // Waits up to ten seconds for data, so the handler does not run on an empty socket.
        pollfd p = {.fd = a->link->conn->fd, .events = POLLIN, .revents = 0};
        ASSERT_EQ(poll(&p, 1, 10000), 1);
        // Calls the handler directly, so a single call is a single event. It reads a->link, so it
        // must not be used once the link has been closed.
        clusterReadHandler(server.el, a->link->conn->fd, a->link, AE_READABLE);
    }

    static long long received() { return server.cluster->stats_bus_messages_received; }
};

TEST_F(ClusterReadTest, EveryCompleteMessageOfOneReadIsProcessed) {
    // 18800 bytes, which fit into one read.
    peerWrites(repeat(unknownMessage(188), 100));
    readEvent();
    EXPECT_EQ(received(), 100);
    EXPECT_EQ(sdslen(a->link->rcvbuf), 0u);
}

TEST_F(ClusterReadTest, AMessageSplitAcrossReadsIsProcessedOnceWhole) {
    // Splits inside the first 8 bytes, inside the header, inside the body.
    for (size_t cut : {3u, 8u, 100u, 187u}) {
        SCOPED_TRACE(cut);
        // The counter runs on from one row to the next, so the checks are relative to its value
        // here.
        long long before = received();
        std::vector<unsigned char> two = repeat(unknownMessage(188), 2);
        // The first message whole and cut bytes of the second. The first must be processed without
        // waiting for the rest.
        peerWrites({two.begin(), two.begin() + 188 + cut});
        readEvent();
        EXPECT_EQ(received(), before + 1);
        // Exactly the unfinished part is kept for the next read.
        EXPECT_EQ(sdslen(a->link->rcvbuf), cut);
        peerWrites({two.begin() + 188 + cut, two.end()});
        readEvent();
        EXPECT_EQ(received(), before + 2);
        EXPECT_EQ(sdslen(a->link->rcvbuf), 0u);
    }
}

TEST_F(ClusterReadTest, OneEventReadsABoundedAmount) {
    const int count = 600; // 112800 bytes, several reads' worth
    peerWrites(repeat(unknownMessage(188), count));
    readEvent();
    // One event reads at most CLUSTER_LINK_READ_LEN bytes, and the whole messages among them are
    // processed. The cap keeps one busy link from holding up the loop.
    EXPECT_EQ(received(), static_cast<long long>(CLUSTER_LINK_READ_LEN / 188));
    // More rounds than needed; the limit keeps the test from running on if messages stop arriving.
    for (int i = 0; i < 20 && received() < count; i++) {
        readEvent();
    }
    EXPECT_EQ(received(), count);
}

TEST_F(ClusterReadTest, AMessageLargerThanTheReadSizeArrivesInPieces) {
    std::vector<unsigned char> big = unknownMessage(300000);
    std::vector<unsigned char> bytes = big;
    std::vector<unsigned char> small = unknownMessage(188);
    bytes.insert(bytes.end(), small.begin(), small.end());
    // 300188 bytes may not fit into the socket, so the write would block for good if the same
    // thread had to read.
    std::thread writer([&] { peerWrites(bytes); });
    for (int i = 0; i < 1000 && received() < 2; i++) {
        readEvent();
    }
    writer.join();
    EXPECT_EQ(received(), 2);
    // The buffer did not keep the large message's size.
    EXPECT_LE(sdsalloc(a->link->rcvbuf), 2 * CLUSTER_LINK_READ_LEN);
}

TEST_F(ClusterReadTest, ABrokenFrameClosesTheLinkAfterTheMessagesBeforeIt) {
    std::vector<unsigned char> bytes = repeat(unknownMessage(188), 3);
    std::vector<unsigned char> bad = unknownMessage(188);
    // Length, version and type stay valid, so the signature alone is what breaks the fourth frame.
    bad[0] = 'X';
    bytes.insert(bytes.end(), bad.begin(), bad.end());
    peerWrites(bytes);
    readEvent();
    // The whole messages in front of the broken one count. After it the start of a next frame
    // cannot be found, so the link is closed.
    EXPECT_EQ(received(), 3);
    EXPECT_EQ(a->link, nullptr);
    EXPECT_NE(logText().find("Bad message length or signature received from Cluster bus."), std::string::npos);
}

TEST_F(ClusterSendTest, DeletingANodeClosesItsLink) {
    freeClusterNode(a);
    // a can still be read: a record that is not in handshake is kept among the deleted ones.
    EXPECT_EQ(a->link, nullptr);
    // The far end sees the close.
    char c;
    EXPECT_EQ(read(peers[0], &c, 1), 0);
}

// Jobs held here and, through the node set, by the linked and unlinked
// nodes of the fixture.
class ClusterJobSendTest : public ClusterSendTest {
protected:
    job *j = nullptr;

    void SetUp() override {
        ClusterSendTest::SetUp();
        // The cached clock in milliseconds is set by hand, as no timer does it here.
        server.mstime = mstime();
        j = makeJob(kJobID);
        clusterUpdateReachableNodes(); // a and b; h is in handshake
    }

    void TearDown() override {
        // The jobs are released before the base fixture takes down the cluster state and its
        // nodes.
        for (job *x : made) {
            freeJob(x);
        }
        ClusterSendTest::TearDown();
    }

    // The jobs to free at the end, both those built by makeJob and those decoded from messages. A
    // test that gets a new pointer for a job has to replace it here.
    std::vector<job *> made;

    // Builds a job that is not in the registry and has this node as its one holder. The times are
    // small distinct numbers; delay is the value the ENQUEUE row expects back.
    job *makeJob(const std::string &id) {
        job *x = createJob(id.c_str(), JOB_STATE_ACTIVE, 0, 0);
        x->etime = static_cast<uint32_t>(server.unixtime + 100);
        x->retry = 30;
        x->delay = 7;
        x->queue = createStringObject("jobs-queue", 10);
        // jobSetBody may move the job, so its result replaces x before the pointer is stored
        // anywhere.
        x = jobSetBody(x, "the body", 8);
        nodeSetAdd(&x->nodes_delivered, myself);
        made.push_back(x);
        return x;
    }

    // Decodes the single REPLJOB or YOURJOBS pending for n and the jobs it
    // carries.
    std::vector<job *> receivedJobs(clusterNode *n, int type, clusterMsg *out) {
        // A local copy: once this returns, the payload pointer in out no longer leads anywhere, so
        // callers may use the header and numjobs only.
        std::vector<unsigned char> bytes = pending(n);
        EXPECT_EQ(clusterMsgDecode(bytes.data(), bytes.size(), out), C_OK);
        EXPECT_EQ(out->type, type);
        std::vector<job *> jobs;
        const unsigned char *p = out->data.jobs.jobs_data;
        const unsigned char *end = p + out->data.jobs.datasize;
        while (p < end) {
            const unsigned char *next = end;
            // Reads one job and sets next to the byte after it, so the loop walks through jobs
            // that are packed without separators.
            job *x = deserializeJob(p, static_cast<size_t>(end - p), &next, SER_MESSAGE);
            EXPECT_NE(x, nullptr);
            // On a broken record next cannot be relied on, so the walk stops there.
            if (x == nullptr) {
                break;
            }
            jobs.push_back(x);
            made.push_back(x);
            p = next;
        }
        return jobs;
    }

    // Drops the output waiting on each link, so that the next check sees just what was sent after
    // it.
    static void clearPending() {
        dictIterator *di = dictGetIterator(server.cluster->nodes);
        dictEntry *de;
        while ((de = dictNext(di)) != nullptr) {
            auto *n = static_cast<clusterNode *>(dictGetVal(de));
            if (n->link != nullptr) {
                sdsclear(n->link->sndbuf);
            }
        }
        dictReleaseIterator(di);
    }
};

TEST_F(ClusterJobSendTest, ReplicationAddsOnlyLinkedReachableNodes) {
    // Zero or a negative number of copies asks for nothing, and nothing is sent.
    EXPECT_EQ(clusterReplicateJob(j, 0, 0), 0);
    EXPECT_EQ(clusterReplicateJob(j, -1, 0), 0);
    EXPECT_EQ(server.cluster->stats_bus_messages_sent, 0);

    // Two wanted, but b has no link and h is not reachable.
    EXPECT_EQ(clusterReplicateJob(j, 2, 0), 1);
    // This node, put there by makeJob, and a.
    EXPECT_EQ(nodeSetSize(&j->nodes_delivered), 2u);
    EXPECT_NE(nodeSetFind(&j->nodes_delivered, a->name), nullptr);
    EXPECT_TRUE(pending(b).empty());
    EXPECT_TRUE(pending(h).empty());
    EXPECT_TRUE(pending(myself).empty());

    clusterMsg msg;
    std::vector<job *> got = receivedJobs(a, CLUSTERMSG_TYPE_REPLJOB, &msg);
    EXPECT_EQ(msg.data.jobs.numjobs, 1u);
    EXPECT_EQ(msg.mflags[0], 0);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(std::string(jobGetId(got[0]).s, JOB_ID_LEN), kJobID);
    EXPECT_EQ(std::string(jobBody(got[0]), jobBodyLen(got[0])), "the body");
    // The copy carries the extended node set.
    EXPECT_EQ(nodeSetSize(&got[0]->nodes_delivered), 2u);
    EXPECT_NE(nodeSetFind(&got[0]->nodes_delivered, a->name), nullptr);
}

TEST_F(ClusterJobSendTest, ReplicationResendsOnlyToUnconfirmedHoldersUnlessTheSetGrew) {
    ASSERT_EQ(clusterReplicateJob(j, 1, 0), 1);
    clearPending();

    // Nothing to add: the unconfirmed holder gets the job again.
    EXPECT_EQ(clusterReplicateJob(j, 1, 0), 0);
    EXPECT_EQ(sdslen(a->link->sndbuf) > 0, true);
    clearPending();

    // The job starts without a set of confirmations, so the test creates one and marks a as
    // confirmed.
    j->nodes_confirmed = nodeSetCreate();
    nodeSetAdd(j->nodes_confirmed, a);
    EXPECT_EQ(clusterReplicateJob(j, 1, 0), 0);
    // a has confirmed and the set has not changed, so there is nothing new to tell it.
    EXPECT_TRUE(pending(a).empty());

    // A new node joins the set: the confirmed holder learns it, silently.
    clusterNode *c = addNode(std::string(40, '9'), 0);
    link(c);
    // Without this the new node would not be on the reachable list, from which replication picks
    // its targets.
    clusterUpdateReachableNodes();
    EXPECT_EQ(clusterReplicateJob(j, 1, 0), 1);
    // One serialization for both holders: the bytes differ only in the
    // first flags byte of the header.
    std::vector<unsigned char> bytes_a = pending(a);
    std::vector<unsigned char> bytes_c = pending(c);
    ASSERT_EQ(bytes_a.size(), bytes_c.size());
    ASSERT_GT(bytes_a.size(), 141u);
    // Offset 141 is the first message flag byte. a already has the job and must not confirm again,
    // so it gets NOREPLY; c is new and has to answer.
    EXPECT_EQ(bytes_a[141], CLUSTERMSG_FLAG0_NOREPLY);
    EXPECT_EQ(bytes_c[141], 0);
    // With that byte made equal, the rest of the two messages can be compared in one step.
    bytes_c[141] = bytes_a[141];
    EXPECT_EQ(bytes_a, bytes_c);
    clusterMsg ma;
    clusterMsg mc;
    ASSERT_EQ(receivedJobs(a, CLUSTERMSG_TYPE_REPLJOB, &ma).size(), 1u);
    ASSERT_EQ(receivedJobs(c, CLUSTERMSG_TYPE_REPLJOB, &mc).size(), 1u);
    EXPECT_EQ(ma.mflags[0], CLUSTERMSG_FLAG0_NOREPLY);
    EXPECT_EQ(mc.mflags[0], 0);
    clearPending();

    // With noreply nobody answers.
    nodeSetRemove(j->nodes_confirmed, a);
    EXPECT_EQ(clusterReplicateJob(j, 1, 1), 0);
    ASSERT_EQ(receivedJobs(a, CLUSTERMSG_TYPE_REPLJOB, &ma).size(), 1u);
    EXPECT_EQ(ma.mflags[0], CLUSTERMSG_FLAG0_NOREPLY);
}

TEST_F(ClusterJobSendTest, ReplicatingAQueuedJobFindsNoConfirmationsInItsQueueLinks) {
    // ADDJOB ASYNC replicates a job it has just queued: linked between two
    // neighbours, whose records its link bytes point at.
    job *neighbour = makeJob("T-01234567-BBCDEFGHIJKLMNOPQRSTUVWX-05a1");
    j->state = JOB_STATE_QUEUED;
    // Both links are set so that replication has something other than null to misread as
    // confirmations.
    j->queue_prev = neighbour;
    j->queue_next = neighbour;
    EXPECT_EQ(clusterReplicateJob(j, 1, 0), 1);
    // Cleared again, as the neighbour is a job of its own that TearDown frees separately.
    j->queue_prev = j->queue_next = nullptr;
    // The new holder is asked to confirm its copy.
    clusterNode *holder = pending(a).empty() ? b : a;
    clusterMsg msg;
    ASSERT_EQ(receivedJobs(holder, CLUSTERMSG_TYPE_REPLJOB, &msg).size(), 1u);
    // A holder taken for confirmed would have been sent NOREPLY, and its copy would then go
    // unconfirmed.
    EXPECT_EQ(msg.mflags[0], 0);
}

TEST_F(ClusterJobSendTest, EachReplicatedJobCarriesOnlyItsOwnBytes) {
    // A long body, then a short one through the same message buffer: the
    // second message ends with its own job.
    std::string big(5000, 'x');
    // The longer body may move the job in memory. Both made and j have to take the new pointer, or
    // TearDown would free a stale one.
    job *moved = jobSetBody(j, big.data(), big.size());
    std::replace(made.begin(), made.end(), j, moved);
    j = moved;
    ASSERT_EQ(clusterReplicateJob(j, 1, 0), 1);
    clearPending();
    job *second = makeJob("T-01234567-BBBBBBBBBBBBBBBBBBBBBBBB-05a1");
    ASSERT_EQ(clusterReplicateJob(second, 1, 0), 1);
    clusterMsg msg;
    std::vector<job *> got = receivedJobs(a, CLUSTERMSG_TYPE_REPLJOB, &msg);
    // Bytes left over from the 5000-character body would be read as a second job or break the
    // walk.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(std::string(jobGetId(got[0]).s, JOB_ID_LEN), std::string(jobGetId(second).s, JOB_ID_LEN));
    EXPECT_EQ(std::string(jobBody(got[0]), jobBodyLen(got[0])), "the body");
}

TEST_F(ClusterJobSendTest, YourJobsCarriesEveryJobInOneMessage) {
    job *second = makeJob("T-01234567-BBBBBBBBBBBBBBBBBBBBBBBB-05a1");
    job *jobs[] = {j, second};
    clusterSendYourJobs(b, jobs, 2); // no link: nothing
    EXPECT_EQ(server.cluster->stats_bus_messages_sent, 0);

    clusterSendYourJobs(a, jobs, 2);
    // Two jobs and a single message, with numjobs telling the receiver how many follow.
    EXPECT_EQ(server.cluster->stats_bus_messages_sent, 1);
    clusterMsg msg;
    std::vector<job *> got = receivedJobs(a, CLUSTERMSG_TYPE_YOURJOBS, &msg);
    EXPECT_EQ(msg.data.jobs.numjobs, 2u);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(std::string(jobGetId(got[0]).s, JOB_ID_LEN), kJobID);
    EXPECT_EQ(std::string(jobGetId(got[1]).s, JOB_ID_LEN), std::string(jobGetId(second).s, JOB_ID_LEN));
    EXPECT_NE(logText().find("Sending 2 jobs to " + kNameB), std::string::npos);
}

TEST_F(ClusterJobSendTest, JobMessagesGoToTheJobsNodeSet) {
    for (clusterNode *n : {a, b, h}) {
        // This makes four holders with this node: one is skipped as the sender, and b is skipped
        // because it has no link.
        nodeSetAdd(&j->nodes_delivered, n);
    }
    struct Case {
        const char *what;
        // A plain function pointer, so the calls with the same signature can be listed directly,
        // and the one that takes flags is wrapped in a lambda without captures.
        void (*send)(job *);
        int type;
        unsigned char mflags;
        const char *log;
    } cases[] = {
        {"queued", [](job *x) { clusterBroadcastQueued(x, CLUSTERMSG_FLAG0_INCR_DELIV); },
         CLUSTERMSG_TYPE_QUEUED, CLUSTERMSG_FLAG0_INCR_DELIV, "BCAST QUEUED: "},
        {"working", clusterBroadcastWorking, CLUSTERMSG_TYPE_WORKING, 0, "BCAST WORKING: "},
        {"deljob", clusterBroadcastDelJob, CLUSTERMSG_TYPE_DELJOB, 0, "BCAST DELJOB: "},
        {"willqueue", clusterSendWillQueue, CLUSTERMSG_TYPE_WILLQUEUE, 0, "BCAST WILLQUEUE: "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        c.send(j);
        EXPECT_TRUE(pending(myself).empty());
        // The handshake flag of h is not looked at when the targets come from a job's node set.
        EXPECT_EQ(pending(h), pending(a));
        clusterMsg msg = decodeOne(pending(a));
        EXPECT_EQ(msg.type, c.type);
        EXPECT_EQ(msg.mflags[0], c.mflags);
        EXPECT_EQ(msg.data.jobid.aux, 0u);
        EXPECT_EQ(std::string(msg.data.jobid.id, JOB_ID_LEN), kJobID);
        EXPECT_NE(logText().find(c.log + kJobID), std::string::npos);
        clearPending();
    }
}

TEST_F(ClusterJobSendTest, OneNodeJobMessagesCarryTheirArgument) {
    nodeSetAdd(&j->nodes_delivered, a);
    nodeSetAdd(&j->nodes_delivered, b);
    struct Case {
        const char *what;
        // The same row drives a send to b, which must do nothing, and one to a, whose aux is then
        // checked.
        void (*send)(clusterNode *, job *);
        int type;
        uint32_t aux;
    } cases[] = {
        {"gotjob", clusterSendGotJob, CLUSTERMSG_TYPE_GOTJOB, 0},
        {"enqueue", [](clusterNode *n, job *x) { clusterSendEnqueue(n, x, x->delay); }, CLUSTERMSG_TYPE_ENQUEUE, 7},
        {"setack", clusterSendSetAck, CLUSTERMSG_TYPE_SETACK, 3}, // myself, a, b
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        c.send(b, j); // no link
        EXPECT_EQ(server.cluster->stats_bus_messages_sent, 0);
        c.send(a, j);
        clusterMsg msg = decodeOne(pending(a));
        EXPECT_EQ(msg.type, c.type);
        EXPECT_EQ(msg.data.jobid.aux, c.aux);
        clearPending();
        // Reset so that the next row can again compare with 0 after its send to b.
        server.cluster->stats_bus_messages_sent = 0;
    }
}


// ---------------------------------------------------------------------------
// Heartbeats and failure detection.

class ClusterGossipTest : public ClusterSendTest {
protected:
    void SetUp() override {
        // Calls the base set-up and not that of ClusterSendTest, so a, b and h stay null and the
        // table starts with this node alone; the sizes in these tests depend on that. The
        // inherited TearDown still closes the links and the loop.
        ClusterTest::SetUp();
        signal(SIGPIPE, SIG_IGN);
        server.el = aeCreateEventLoop(1024);
        ASSERT_NE(server.el, nullptr);
        addMyself();
    }

    // A linked record with a name made from i.
    clusterNode *addLinked(int i, int flags = 0) {
        char name[CLUSTER_NAMELEN + 1];
        // i + 1 padded to 40 hex digits gives a distinct name for each i and keeps the all-zero
        // name unused.
        snprintf(name, sizeof(name), "%040x", i + 1);
        clusterNode *n = addNode(name, flags);
        snprintf(n->ip, sizeof(n->ip), "127.0.0.%d", i % 250 + 1);
        n->port = 7000 + i;
        link(n);
        return n;
    }

    // The gossip entries of the heartbeat pending on n, by name.
    std::vector<std::string> gossipOf(clusterLink *l) {
        // The buffer must hold one heartbeat and nothing else, so callers empty it before they
        // send.
        std::vector<unsigned char> bytes(l->sndbuf, l->sndbuf + sdslen(l->sndbuf));
        clusterMsg msg = decodeOne(bytes);
        std::vector<std::string> names;
        for (int i = 0; i < msg.count; i++) {
            clusterMsgDataGossip g;
            EXPECT_EQ(clusterMsgDecodeGossip(&msg, i, &g), C_OK);
            names.emplace_back(g.nodename, CLUSTER_NAMELEN);
        }
        return names;
    }
};

TEST_F(ClusterGossipTest, WantedEntriesFollowTheTableSize) {
    const struct {
        int nodes;
        int wanted;
    } cases[] = {{1, 0}, {2, 0}, {3, 1}, {5, 3}, {29, 3}, {40, 4}, {100, 10}};
    // The numbers fit a tenth of the table but at least 3, and no more than the nodes other than
    // this one and the receiver: 40 gives 4, 29 gives 3, and 3 gives 1.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.nodes);
        EXPECT_EQ(clusterGossipWanted(c.nodes), c.wanted);
    }
}

TEST_F(ClusterGossipTest, HeartbeatsCarryAtMostTheWantedDistinctEligibleNodes) {
    // Alone: an inbound link gets a PONG without gossip.
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    peers.push_back(sv[1]);
    // An inbound link has no node yet, so the send must not expect a record behind it.
    clusterLink *in = createClusterLink(nullptr);
    in->conn = connCreateSocket(sv[0]);
    clusterSendPing(in, CLUSTERMSG_TYPE_PONG);
    EXPECT_TRUE(gossipOf(in).empty());
    EXPECT_EQ(sdslen(in->sndbuf), CLUSTERMSG_HDR_SIZE);
    // Freed by hand, as no node record owns this link.
    freeClusterLink(in);

    std::vector<clusterNode *> nodes;
    // With this node the table holds 40 records, for which 4 entries are wanted; that is the limit
    // checked below.
    for (int i = 0; i < 39; i++) {
        nodes.push_back(addLinked(i));
    }
    // Never gossiped: records in handshake, without address, without link.
    nodes[1]->flags |= CLUSTER_NODE_HANDSHAKE;
    nodes[2]->flags |= CLUSTER_NODE_NOADDR;
    // The record stays in the table and just loses its link.
    freeClusterLink(nodes[3]->link);
    std::set<std::string> excluded = {std::string(myself->name, CLUSTER_NAMELEN),
                                      std::string(nodes[1]->name, CLUSTER_NAMELEN),
                                      std::string(nodes[2]->name, CLUSTER_NAMELEN),
                                      std::string(nodes[3]->name, CLUSTER_NAMELEN)};
    // The choice of entries can differ from one heartbeat to the next, so many rounds are checked
    // against the same rules.
    for (int round = 0; round < 50; round++) {
        sdsclear(nodes[0]->link->sndbuf);
        // Reset so that the value seen afterwards was set by this very send.
        nodes[0]->ping_sent = 0;
        clusterSendPing(nodes[0]->link, CLUSTERMSG_TYPE_PING);
        EXPECT_NE(nodes[0]->ping_sent, 0); // a PING starts the wait for a PONG
        std::vector<std::string> names = gossipOf(nodes[0]->link);
        EXPECT_LE(names.size(), 4U);
        // A set of the names is as large as the list only if no node is mentioned twice.
        EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());
        for (const std::string &n : names) {
            EXPECT_EQ(excluded.count(n), 0U) << n;
        }
    }
    // A PONG leaves the wait alone.
    nodes[5]->ping_sent = 0;
    clusterSendPing(nodes[5]->link, CLUSTERMSG_TYPE_PONG);
    EXPECT_EQ(nodes[5]->ping_sent, 0);
}

TEST_F(ClusterGossipTest, ThreeNodesGossipAtMostOneEntry) {
    clusterNode *b = addLinked(0);
    clusterNode *c = addLinked(1);
    std::set<std::string> seen;
    for (int round = 0; round < 50; round++) {
        sdsclear(b->link->sndbuf);
        clusterSendPing(b->link, CLUSTERMSG_TYPE_PING);
        std::vector<std::string> names = gossipOf(b->link);
        ASSERT_LE(names.size(), 1U);
        // Collected over the rounds, since one heartbeat shows at most one of the two candidates.
        seen.insert(names.begin(), names.end());
    }
    // Either linked node may be the entry, the receiver included; never
    // this node itself.
    EXPECT_FALSE(seen.empty());
    EXPECT_EQ(seen.count(std::string(myself->name, CLUSTER_NAMELEN)), 0U);
    for (const std::string &n : seen) {
        EXPECT_TRUE(n == std::string(b->name, CLUSTER_NAMELEN) || n == std::string(c->name, CLUSTER_NAMELEN));
    }
}

TEST_F(ClusterGossipTest, ValidReportsFromHalfTheClusterPromoteToFail) {
    clusterNode *failing = addLinked(0, CLUSTER_NODE_PFAIL);
    clusterNode *r1 = addLinked(1);
    clusterNode *r2 = addLinked(2);
    clusterNode *r3 = addLinked(3);
    clusterUpdateState();
    // This node, the failing one and three reporters. The number of reports needed is derived from
    // this size, so it is pinned first.
    ASSERT_EQ(server.cluster->size, 5);
    server.cluster_node_timeout = 1000;

    // One report of two needed; an expired one does not count.
    clusterNodeAddFailureReport(failing, r1);
    clusterNodeAddFailureReport(failing, r2);
    auto *old = static_cast<clusterNodeFailReport *>(listNodeValue(listLast(failing->fail_reports)));
    // With the shorter timeout a report lasts 2000 ms; this one from r2 is moved back by 2100.
    old->time -= 2 * server.cluster_node_timeout + 100;
    markNodeAsFailingIfNeeded(failing);
    EXPECT_EQ(failing->flags & (CLUSTER_NODE_PFAIL | CLUSTER_NODE_FAIL), CLUSTER_NODE_PFAIL);
    // The check removed the expired report from the list and did not merely skip it.
    EXPECT_EQ(listLength(failing->fail_reports), 1U);
    EXPECT_EQ(sdslen(r3->link->sndbuf), 0U);

    // The second valid report, together with the one from r1, is enough in a cluster of 5.
    clusterNodeAddFailureReport(failing, r3);
    markNodeAsFailingIfNeeded(failing);
    // FAIL replaces PFAIL; the two are not set together.
    EXPECT_EQ(failing->flags & (CLUSTER_NODE_PFAIL | CLUSTER_NODE_FAIL), CLUSTER_NODE_FAIL);
    EXPECT_NE(failing->fail_time, 0);
    EXPECT_TRUE(server.cluster->todo_before_sleep & CLUSTER_TODO_SAVE_CONFIG);
    // Every linked node hears about it.
    for (clusterNode *n : {failing, r1, r2, r3}) {
        std::vector<unsigned char> bytes(n->link->sndbuf, n->link->sndbuf + sdslen(n->link->sndbuf));
        clusterMsg msg = decodeOne(bytes);
        EXPECT_EQ(msg.type, CLUSTERMSG_TYPE_FAIL);
        EXPECT_EQ(std::string(msg.data.fail.nodename, CLUSTER_NAMELEN),
                  std::string(failing->name, CLUSTER_NAMELEN));
    }
    // Already failing: nothing more is sent.
    size_t before = sdslen(r1->link->sndbuf);
    markNodeAsFailingIfNeeded(failing);
    EXPECT_EQ(sdslen(r1->link->sndbuf), before);

    clearNodeFailureIfNeeded(failing);
    EXPECT_EQ(failing->flags & CLUSTER_NODE_FAIL, 0);
}

// A node with the whole server state (initServerState) and one linked peer,
// receiving REPLJOB from it through the packet entry point.
class ClusterReceiveTest : public ::testing::Test {
protected:
    clusterNode *peer = nullptr;
    int far_end = -1;

    void SetUp() override {
        signal(SIGPIPE, SIG_IGN);
        // One above the highest level used for warnings, so the tests print no log output.
        server.verbosity = LL_WARNING + 1;
        server.aof_state = AOF_OFF;
        server.maxmemory = 0;
        // Creates the whole state, the event loop and registry included, so it has to come before
        // any node or link is made. This fixture does not use the temporary directory of the
        // others.
        initServerState(1024);
        clusterNode *me = createClusterNode(kNameA.c_str(), CLUSTER_NODE_MYSELF);
        ASSERT_EQ(clusterAddNode(me), C_OK);
        myself = server.cluster->myself = me;
        peer = createClusterNode(kNameB.c_str(), 0);
        ASSERT_EQ(clusterAddNode(peer), C_OK);
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        peer->link = createClusterLink(peer);
        peer->link->conn = connCreateSocket(sv[0]);
        far_end = sv[1];
    }

    void TearDown() override {
        // This also releases the near end of the socket pair; the far end belongs to the fixture
        // and is closed after it.
        freeServerState();
        close(far_end);
    }

    // Processes a REPLJOB from the peer carrying a copy of a job with this
    // ID, as the peer's replication would send it.
    void receiveReplica(const std::string &id) {
        job *j = createJob(id.c_str(), JOB_STATE_ACTIVE, 0, 0);
        j->etime = static_cast<uint32_t>(server.unixtime + 100);
        j->retry = 30;
        j->queue = createStringObject("q", 1);
        // Both ends are in the set, as they would be after the peer had chosen this node as a
        // holder.
        nodeSetAdd(&j->nodes_delivered, peer);
        nodeSetAdd(&j->nodes_delivered, myself);
        sds record = serializeJob(sdsempty(), j, SER_MESSAGE);
        freeJob(j);
        clusterMsg msg;
        clusterBuildMessageHdr(&msg, CLUSTERMSG_TYPE_REPLJOB);
        // The header was built with this node's name as sender; the peer's name is put over it, so
        // that the packet is handled as coming from a known other node.
        memcpy(msg.sender, peer->name, CLUSTER_NAMELEN);
        msg.data.jobs.numjobs = 1;
        msg.data.jobs.datasize = static_cast<uint32_t>(sdslen(record));
        msg.data.jobs.jobs_data = reinterpret_cast<const unsigned char *>(record);
        msg.totlen = CLUSTERMSG_VAR_MIN_LEN + msg.data.jobs.datasize;
        std::vector<unsigned char> bytes(msg.totlen);
        clusterMsgEncode(&msg, bytes.data());
        // The record has to live until the encoding above has copied it into bytes.
        sdsfree(record);
        // 1 means that the link is still usable after the packet.
        EXPECT_EQ(clusterProcessPacket(peer->link, bytes.data(), bytes.size()), 1);
    }

    // The types of the messages this node queued for the peer, then forgets them.
    std::vector<int> sentTypes() {
        std::vector<int> types;
        const unsigned char *p = reinterpret_cast<const unsigned char *>(peer->link->sndbuf);
        size_t left = sdslen(peer->link->sndbuf);
        // Steps from frame to frame by the length at offset 4 and takes the type from offset 12.
        // It relies on this node having queued whole messages.
        while (left >= CLUSTERMSG_HDR_SIZE) {
            uint32_t totlen = readU32BE(p + 4);
            types.push_back(readU16BE(p + 12));
            p += totlen;
            left -= totlen;
        }
        sdsclear(peer->link->sndbuf);
        return types;
    }

    static std::string idNumber(int i) {
        // 24 digits and the terminator. The fixed width keeps the ID at 40 characters for any i
        // used here.
        char tail[25];
        snprintf(tail, sizeof(tail), "%024d", i);
        return "T-01234567-" + std::string(tail) + "-05a1";
    }
};

// With one hash for each key the jobs all compete for the same place, which is how the registry
// can be brought to refuse one.
static uint32_t oneHashForAll(const void * /*key*/) {
    return 7;
}

TEST_F(ClusterReceiveTest, AReplicaIsConfirmedOnlyWhenKeptHere) {
    receiveReplica(kJobID);
    EXPECT_NE(lookupJob(kJobID.c_str()), nullptr);
    EXPECT_EQ(sentTypes(), std::vector<int>{CLUSTERMSG_TYPE_GOTJOB});
    // A second copy merges into the job and is confirmed again.
    receiveReplica(kJobID);
    // The second copy did not create a second job, yet it is confirmed, since a sender that
    // repeats itself may have lost the first answer.
    EXPECT_EQ(registrySize(server.jobs), 1u);
    EXPECT_EQ(sentTypes(), std::vector<int>{CLUSTERMSG_TYPE_GOTJOB});

    // A copy whose ID the registry refuses (every key made to share one
    // hash) is not kept, so the sender must not count this node.
    struct HashSwap {
        // Keeps the real hash function, so the destructor can put it back even when an ASSERT
        // leaves the test early.
        decltype(jobsDictType.hashFunction) honest = jobsDictType.hashFunction;
        HashSwap() { jobsDictType.hashFunction = oneHashForAll; }
        ~HashSwap() {
            // The jobs were stored under the common hash, so they are removed while it is still in
            // force; with the real one they could not be found at their places.
            flushAllJobs();
            jobsDictType.hashFunction = honest;
        }
    };
    // The job from the first part was stored under the real hash, so the registry is emptied
    // before the function is exchanged.
    flushAllJobs();
    HashSwap swap;
    int n = 0;
    for (;; n++) {
        job *j = createJob(idNumber(n).c_str(), JOB_STATE_ACTIVE, 0, 0);
        j->etime = static_cast<uint32_t>(server.unixtime + 100);
        if (registerJob(j) != C_OK) {
            // A job that was refused is not owned by the registry and has to be freed here.
            freeJob(j);
            break;
        }
        // Ends the test if the registry never refuses, instead of looping without limit.
        ASSERT_LT(n, 5000);
    }
    ASSERT_GT(n, 1000); // refused for its distance, not for anything else
    // An ID that was not tried before, so a failure to find it cannot be a leftover of the loop
    // above.
    receiveReplica(idNumber(n + 1));
    EXPECT_EQ(lookupJob(idNumber(n + 1).c_str()), nullptr);
    // No GOTJOB: a confirmation here would let the sender count a copy that does not exist.
    EXPECT_EQ(sentTypes(), std::vector<int>{});
}

} // namespace
