/*
 * Drives configuration handling through the global server struct and compares error texts, stored
 * fields, file contents and exit reports with exact expectations. Single directives go through
 * apply(), which splits a line and returns the error text; whole texts and files go through the
 * load functions, and failures that end the process run in death tests. The rewrite tests read an
 * old file into a state object, replace lines in it and compare the resulting text. The last group
 * compares the directive table with the defaults and the generated sample. Because tests in one
 * process share server, a value set by one is visible to the next unless it is put back.
 */
#include "config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "adlist.h"
#include "dict.h"
#include "server.h"
#include "zmalloc.h"

namespace {

// The defaults and the command tables exist once per process, as in the
// server; tests change fields and restore what later tests rely on.
class ConfigEnvironment : public ::testing::Environment {
  public:
    // Runs once, before the first test starts, so tests find server filled with defaults and the
    // command tables ready.
    void SetUp() override { initServerConfig(); }
};
// The variable exists for its initializer, which registers the environment during static
// initialization, before main runs. googletest takes ownership of the object, so nothing here
// deletes it.
const auto *const config_env = ::testing::AddGlobalTestEnvironment(new ConfigEnvironment);

// Splits one line the way the loader does and applies it. Returns the error
// text, or "" when the directive was accepted.
std::string apply(const std::string &line) {
    int argc = 0;
    sds *argv = sdssplitargs(line.c_str(), &argc);
    // Null means the quotes do not balance, and zero words means a blank line. Either is a mistake
    // in the test row itself, so it is reported as such and not passed on as a directive.
    if (argv == nullptr || argc == 0) {
        ADD_FAILURE() << "test line does not split: " << line;
        sdsfreesplitres(argv, argc);
        // This text is neither "" nor a real error message, so the caller's comparison fails too
        // instead of counting the line as accepted.
        return "<no words>";
    }
    const char *err = configApplyDirective(argc, argv);
    // The message is copied into a string before the words are freed, so the result does not
    // depend on how long the words live.
    std::string out = err != nullptr ? err : "";
    sdsfreesplitres(argv, argc);
    return out;
}

std::string words(const char *word, int n) {
    std::string out;
    for (int i = 0; i < n; i++) {
        out += " ";
        out += word;
        out += std::to_string(i);
    }
    return out;
}

// A file in a fresh temporary directory, removed with it.
class TempDir {
  public:
    TempDir() {
        // mkdtemp writes the generated suffix over the X characters, so the template has to be a
        // writable array and not a pointer to a literal.
        char tmpl[] = "/tmp/tarnex-config-test-XXXXXX";
        char *d = mkdtemp(tmpl);
        EXPECT_NE(d, nullptr);
        path_ = d != nullptr ? d : "/tmp";
    }
    ~TempDir() {
        std::string cmd = "rm -rf '" + path_ + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
    }
    // Creates or replaces the named file and returns its full path, ready to be put into a
    // directive or passed to a loader. The byte count comes from text.size(), so a NUL inside the
    // text reaches the file.
    std::string write(const std::string &name, const std::string &text) const {
        std::string p = path_ + "/" + name;
        FILE *fp = fopen(p.c_str(), "w");
        // EXPECT is used because the ASSERT macros return without a value and so do not compile in
        // a function that returns a string. The null check below then keeps the write from
        // running.
        EXPECT_NE(fp, nullptr);
        if (fp != nullptr) {
            fwrite(text.data(), 1, text.size(), fp);
            fclose(fp);
        }
        return p;
    }
    const std::string &path() const { return path_; }

  private:
    std::string path_;
};

} // namespace

// Looks up both directions of the enum tables: name to number ignoring case, and number to name in
// the spelling of the table.
TEST(Config, EnumTablesMatchNamesInAnyCase) {
    EXPECT_EQ(configEnumGetValue(aof_fsync_enum, "EVERYSEC"), 2);
    EXPECT_EQ(configEnumGetValue(aof_fsync_enum, "no"), 0);
    EXPECT_EQ(configEnumGetValue(loglevel_enum, "Warning"), 3);
    // The syslog numbers are facility codes shifted left by three bits: user is 1 * 8 = 8, local0
    // is 16 * 8 = 128 and local7 is 23 * 8 = 184.
    EXPECT_EQ(configEnumGetValue(syslog_facility_enum, "USER"), 8);
    EXPECT_EQ(configEnumGetValue(syslog_facility_enum, "local7"), 184);
    EXPECT_EQ(configEnumGetValue(maxmemory_policy_enum, "NoEviction"), 1);
    // A failed lookup gives INT_MIN, because small numbers such as 0 and 1 are real values in
    // these tables and could not signal a miss.
    EXPECT_EQ(configEnumGetValue(syslog_facility_enum, "local8"), INT_MIN);
    EXPECT_EQ(configEnumGetValue(loglevel_enum, ""), INT_MIN);

    EXPECT_STREQ(configEnumGetName(syslog_facility_enum, 128), "local0");
    EXPECT_STREQ(configEnumGetName(aof_fsync_enum, 1), "always");
    // An unknown number gives null here, so a caller that prints the name has to check it; the
    // OrUnknown variant below returns the word "unknown" instead.
    EXPECT_EQ(configEnumGetName(loglevel_enum, 4), nullptr);
    EXPECT_STREQ(configEnumGetNameOrUnknown(maxmemory_policy_enum, 0), "acks");
    EXPECT_STREQ(configEnumGetNameOrUnknown(maxmemory_policy_enum, 7), "unknown");
}

// The result has three states: 1, 0, and -1 for text that is neither word. The whole text must
// match, so the prefix "y", the longer "non" and "yes " with its trailing blank all give -1.
TEST(Config, YesNoInAnyCase) {
    const struct {
        const char *text;
        int want;
    } cases[] = {
        {"yes", 1}, {"YES", 1}, {"yEs", 1}, {"no", 0}, {"NO", 0}, {"nO", 0},
        {"", -1},   {"y", -1},  {"1", -1},  {"yes ", -1}, {"non", -1},
    };
    for (const auto &tc : cases) {
        // Adds the row's text to a failure message, since the line number alone is the same for
        // all rows of the loop.
        SCOPED_TRACE(tc.text);
        EXPECT_EQ(yesnotoi(tc.text), tc.want);
    }
}

// Every check at its boundary: the accepted side gives no error, the refused
// side the exact text of the fatal report.
TEST(Config, DirectiveChecksAndErrorTexts) {
    // These two lengths straddle the password limit: 512 characters are accepted and 513 are
    // refused.
    const std::string pass512(512, 'p');
    const std::string pass513(513, 'p');
    // Some rows depend on how text is read. Socket permissions are octal, so 1000 is 512 and
    // exceeds 0777, which is 511, while 800 stops at the digit 8 and reads as 0. A # after a
    // directive is an ordinary word, so "port 7711 # comment" has too many words. The \\x00 rows
    // hold a backslash escape that becomes a NUL when the quoted word is split, so the line itself
    // still passes through c_str() whole.
    const struct {
        std::string line;
        const char *err; // "" = accepted
    } cases[] = {
        {"timeout 0", ""},
        {"timeout -1", "Invalid timeout value"},
        {"tcp-keepalive 0", ""},
        {"tcp-keepalive -1", "Invalid tcp-keepalive value"},
        {"port 0", ""},
        {"port 65535", ""},
        {"port 65536", "Invalid port"},
        {"port -1", "Invalid port"},
        // atoi would wrap this to 1; it must fail the range check instead.
        {"port 4294967297", "Invalid port"},
        {"tcp-backlog 0", ""},
        {"tcp-backlog -1", "Invalid backlog value"},
        {"bind" + words("10.0.0.", 16), ""},
        {"bind" + words("10.0.0.", 17), "Too many bind addresses specified"},
        {"unixsocketperm 777", ""},
        {"unixsocketperm 0700", ""},
        {"unixsocketperm 800", ""},
        {"unixsocketperm 1000", "Invalid socket file permissions"},
        {"unixsocketperm -1", "Invalid socket file permissions"},
        {"unixsocketperm 7777777777777777777777777777", "Invalid socket file permissions"},
        {"loglevel WARNING", ""},
        {"loglevel loud", "Invalid log level. Must be one of debug, verbose, notice, warning"},
        {"logfile \"\"", ""},
        {"logfile /nonexistent-tarnex-dir/x.log", "Can't open the log file: No such file or directory"},
        {"syslog-enabled maybe", "argument must be 'yes' or 'no'"},
        {"syslog-facility LOCAL3", ""},
        {"syslog-facility local8", "Invalid log facility. Must be one of USER or between LOCAL0-LOCAL7"},
        {"databases 1", ""},
        {"databases 0", "Invalid number of databases"},
        {"maxclients 1", ""},
        {"maxclients 0", "Invalid max clients limit"},
        // Negative would be stored unsigned as about four billion.
        {"maxclients -5", "Invalid max clients limit"},
        {"maxmemory 1", ""},
        {"maxmemory 0", "You need to specify a memory limit greater than zero"},
        {"maxmemory -1gb", "You need to specify a memory limit greater than zero"},
        {"maxmemory-policy NOEVICTION", ""},
        {"maxmemory-policy lru", "Invalid maxmemory policy"},
        {"maxmemory-samples 1", ""},
        {"maxmemory-samples 0", "maxmemory-samples must be 1 or greater"},
        {"activerehashing 1", "argument must be 'yes' or 'no'"},
        {"daemonize on", "argument must be 'yes' or 'no'"},
        {"appendonly true", "argument must be 'yes' or 'no'"},
        {"appendfilename my.aof", ""},
        {"appendfilename dir/my.aof", "appendfilename can't be a path, just a filename"},
        {"appendfilename dir\\\\my.aof", "appendfilename can't be a path, just a filename"},
        {"no-appendfsync-on-rewrite x", "argument must be 'yes' or 'no'"},
        {"appendfsync Always", ""},
        {"appendfsync sometimes", "argument must be 'no', 'always' or 'everysec'"},
        {"auto-aof-rewrite-percentage 0", ""},
        {"auto-aof-rewrite-percentage -1", "Invalid negative percentage for AOF auto rewrite"},
        {"aof-rewrite-incremental-fsync x", "argument must be 'yes' or 'no'"},
        {"aof-load-truncated x", "argument must be 'yes' or 'no'"},
        {"aof-enqueue-jobs-once x", "argument must be 'yes' or 'no'"},
        {"requirepass " + pass512, ""},
        {"requirepass " + pass513, "Password is longer than CONFIG_AUTHPASS_MAX_LEN"},
        {"cluster-node-timeout 1", ""},
        {"cluster-node-timeout 0", "cluster node timeout must be 1 or greater"},
        {"latency-monitor-threshold 0", ""},
        {"latency-monitor-threshold -1", "The latency threshold can't be negative"},
        {"slowlog-max-len 0", ""},
        // The field is unsigned: -1 would make the slow log unbounded.
        {"slowlog-max-len -1", "The slowlog max length can't be negative"},
        {"client-output-buffer-limit NORMAL 0 0 0", ""},
        {"client-output-buffer-limit slave 0 0 0", "Unrecognized client limit class"},
        {"client-output-buffer-limit normal 0 0 -1", "Negative number of seconds in soft limit is invalid"},
        // Wrong word counts and unknown names.
        {"port", "Bad directive or wrong number of arguments"},
        {"port 7711 # comment", "Bad directive or wrong number of arguments"},
        {"bind", "Bad directive or wrong number of arguments"},
        {"rename-command ping", "Bad directive or wrong number of arguments"},
        {"client-output-buffer-limit normal 0 0", "Bad directive or wrong number of arguments"},
        {"watchdog-period 0", "Bad directive or wrong number of arguments"},
        {"no-such-directive", "Bad directive or wrong number of arguments"},
        // A NUL would cut a path or a password short once stored.
        {"requirepass \"ab\\x00cd\"", "Configuration line contains a NUL byte"},
        {"pidfile \"/tmp/a\\x00b\"", "Configuration line contains a NUL byte"},
    };
    // Rows run in order against the same server, and an accepted row leaves its value behind for
    // the rows and tests that follow.
    for (const auto &tc : cases) {
        // The trace is cut to 80 characters because the password rows are over 500 characters
        // long.
        SCOPED_TRACE(tc.line.substr(0, 80));
        EXPECT_EQ(apply(tc.line), tc.err);
    }
    // The rows above leave maxclients at 1 and the log level at warning; both are set back to
    // ordinary values for the tests that follow.
    EXPECT_EQ(apply("maxclients 10000"), "");
    EXPECT_EQ(apply("loglevel notice"), "");
}

// What an accepted directive stores, including the readings of numbers that
// are not plain decimals.
TEST(Config, DirectivesStoreTheirValues) {
    using getter = long long (*)();
    // Each getter is a lambda without captures, which converts to a plain function pointer. It
    // reads server when it is called, after the line was applied, not when the table is built. The
    // rows show the conversions: hz is clamped to 1..500, so -7 gives 1 and 1000 gives 500;
    // "30abc" reads as 30 and "abc" as 0; units are powers of 1024, so 100mb is 100 * 1048576 =
    // 104857600.
    const struct {
        const char *line;
        getter get;
        long long want;
    } cases[] = {
        {"hz 0", [] { return (long long)server.hz; }, 1},
        {"hz -7", [] { return (long long)server.hz; }, 1},
        {"hz 1000", [] { return (long long)server.hz; }, 500},
        {"hz 500", [] { return (long long)server.hz; }, 500},
        {"HZ 42", [] { return (long long)server.hz; }, 42},
        {"Port 7000", [] { return (long long)server.port; }, 7000},
        {"timeout 30abc", [] { return (long long)server.maxidletime; }, 30},
        {"timeout abc", [] { return (long long)server.maxidletime; }, 0},
        {"tcp-keepalive 60", [] { return (long long)server.tcpkeepalive; }, 60},
        {"tcp-backlog 128", [] { return (long long)server.tcp_backlog; }, 128},
        {"unixsocketperm 777", [] { return (long long)server.unixsocketperm; }, 0777},
        {"unixsocketperm 0700", [] { return (long long)server.unixsocketperm; }, 0700},
        {"unixsocketperm 800", [] { return (long long)server.unixsocketperm; }, 0},
        {"loglevel DEBUG", [] { return (long long)server.verbosity; }, LL_DEBUG},
        {"loglevel notice", [] { return (long long)server.verbosity; }, LL_NOTICE},
        {"syslog-enabled YES", [] { return (long long)server.syslog_enabled; }, 1},
        {"syslog-enabled no", [] { return (long long)server.syslog_enabled; }, 0},
        {"syslog-facility LOCAL7", [] { return (long long)server.syslog_facility; }, 184},
        {"syslog-facility user", [] { return (long long)server.syslog_facility; }, 8},
        {"databases 3", [] { return (long long)server.dbnum; }, 3},
        {"maxclients 50", [] { return (long long)server.maxclients; }, 50},
        {"maxmemory 1gb", [] { return (long long)server.maxmemory; }, 1073741824LL},
        {"maxmemory 100mb", [] { return (long long)server.maxmemory; }, 104857600LL},
        {"maxmemory-policy noeviction", [] { return (long long)server.maxmemory_policy; }, 1},
        {"maxmemory-samples 9", [] { return (long long)server.maxmemory_samples; }, 9},
        {"activerehashing No", [] { return (long long)server.activerehashing; }, 0},
        {"daemonize yes", [] { return (long long)server.daemonize; }, 1},
        {"daemonize no", [] { return (long long)server.daemonize; }, 0},
        {"appendonly YES", [] { return (long long)server.aof_state; }, AOF_ON},
        {"appendonly no", [] { return (long long)server.aof_state; }, AOF_OFF},
        {"no-appendfsync-on-rewrite yes", [] { return (long long)server.aof_no_fsync_on_rewrite; }, 1},
        {"appendfsync EVERYSEC", [] { return (long long)server.aof_fsync_policy; }, AOF_FSYNC_EVERYSEC},
        {"appendfsync always", [] { return (long long)server.aof_fsync_policy; }, AOF_FSYNC_ALWAYS},
        {"appendfsync NO", [] { return (long long)server.aof_fsync_policy; }, AOF_FSYNC_NO},
        {"auto-aof-rewrite-percentage 50", [] { return (long long)server.aof_rewrite_perc; }, 50},
        {"auto-aof-rewrite-min-size 1kb", [] { return (long long)server.aof_rewrite_min_size; }, 1024},
        {"aof-rewrite-incremental-fsync no", [] { return (long long)server.aof_rewrite_incremental_fsync; }, 0},
        {"aof-load-truncated no", [] { return (long long)server.aof_load_truncated; }, 0},
        {"aof-enqueue-jobs-once yes", [] { return (long long)server.aof_enqueue_jobs_once; }, 1},
        {"cluster-node-timeout 5000", [] { return (long long)server.cluster_node_timeout; }, 5000},
        {"slowlog-log-slower-than -1", [] { return server.slowlog_log_slower_than; }, -1},
        {"latency-monitor-threshold 100", [] { return server.latency_monitor_threshold; }, 100},
        {"slowlog-max-len 1024", [] { return (long long)server.slowlog_max_len; }, 1024},
        {"client-output-buffer-limit normal 1mb 512kb 60",
         [] { return (long long)server.client_obuf_limits[CLIENT_TYPE_NORMAL].hard_limit_bytes; }, 1048576},
        {"client-output-buffer-limit normal 1mb 512kb 60",
         [] { return (long long)server.client_obuf_limits[CLIENT_TYPE_NORMAL].soft_limit_bytes; }, 524288},
        {"client-output-buffer-limit normal 1mb 512kb 60",
         [] { return (long long)server.client_obuf_limits[CLIENT_TYPE_NORMAL].soft_limit_seconds; }, 60},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.line);
        // A refused line would leave the field at an older value, so the test stops here rather
        // than comparing something this row did not set.
        ASSERT_EQ(apply(tc.line), "");
        EXPECT_EQ(tc.get(), tc.want);
    }
    // The last three rows apply the same line, each reading one of its three limits, and leave
    // 1mb, 512kb and 60 seconds in force. Zeros are the default for this class.
    EXPECT_EQ(apply("client-output-buffer-limit normal 0 0 0"), "");
    EXPECT_EQ(apply("daemonize no"), "");
}

// Each option is set twice, so the second value has to replace a string that an earlier directive
// stored, not just fill an unset field.
TEST(Config, TextOptionsReplaceTheirValue) {
    const struct {
        const char *directive;
        // The address of the field is kept, not its value, because the directive is expected to
        // store a new pointer and the test must read the current one.
        char **field;
    } cases[] = {
        {"unixsocket", &server.unixsocket},       {"syslog-ident", &server.syslog_ident},
        {"requirepass", &server.requirepass},     {"pidfile", &server.pidfile},
        {"cluster-config-file", &server.cluster_configfile}, {"appendfilename", &server.aof_filename},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.directive);
        ASSERT_EQ(apply(std::string(tc.directive) + " first"), "");
        EXPECT_STREQ(*tc.field, "first");
        // Single quotes keep the blank inside one word and are not part of the stored text.
        ASSERT_EQ(apply(std::string(tc.directive) + " 'sec ond'"), "");
        EXPECT_STREQ(*tc.field, "sec ond");
    }
    // Both options have no default, so they are put back to null, the unset state, by hand. The
    // strings come from the zmalloc allocator and are released with zfree; clearing the pointer
    // afterwards keeps later code from using freed memory.
    zfree(server.requirepass);
    server.requirepass = nullptr;
    zfree(server.unixsocket);
    server.unixsocket = nullptr;
}

// Applies a longer list, then a shorter one, then one that is too long, to show that a new list
// replaces the whole old one or changes nothing.
TEST(Config, BindReplacesTheAddressList) {
    ASSERT_EQ(apply("bind 10.0.0.1 ::1 10.0.0.3"), "");
    // The count is asserted first, because the comparisons below read the slots it promises.
    ASSERT_EQ(server.bindaddr_count, 3);
    EXPECT_STREQ(server.bindaddr[0], "10.0.0.1");
    EXPECT_STREQ(server.bindaddr[1], "::1");
    EXPECT_STREQ(server.bindaddr[2], "10.0.0.3");
    ASSERT_EQ(apply("bind 127.0.0.1"), "");
    ASSERT_EQ(server.bindaddr_count, 1);
    EXPECT_STREQ(server.bindaddr[0], "127.0.0.1");
    // Going from three addresses to one must also clear the slots past the new count, so that no
    // old address stays reachable there.
    EXPECT_EQ(server.bindaddr[1], nullptr);
    // A refused list keeps the previous one.
    EXPECT_EQ(apply("bind" + words("10.1.1.", 17)), "Too many bind addresses specified");
    ASSERT_EQ(server.bindaddr_count, 1);
    EXPECT_STREQ(server.bindaddr[0], "127.0.0.1");
}

// The directive is given a file that already has content, and the content is read back afterwards
// to see what opening it did.
TEST(Config, LogfileIsOpenedForAppendingAndKept) {
    TempDir dir;
    std::string path = dir.write("server.log", "old line\n");
    ASSERT_EQ(apply("logfile " + path), "");
    EXPECT_EQ(std::string(server.logfile), path);
    // Besides checking the empty name, this moves server.logfile off a path that disappears when
    // dir is destroyed.
    ASSERT_EQ(apply("logfile \"\""), "");
    EXPECT_STREQ(server.logfile, "");
    // Opened for appending, never truncated.
    FILE *fp = fopen(path.c_str(), "r");
    ASSERT_NE(fp, nullptr);
    char buf[64] = {0};
    // One byte is held back so that buf stays terminated, and the comparison uses the count n, so
    // bytes added after the old line would show up as a difference.
    size_t n = fread(buf, 1, sizeof(buf) - 1, fp);
    fclose(fp);
    EXPECT_EQ(std::string(buf, n), "old line\n");
}

// Two tables are involved: server.commands, which renaming edits, and server.orig_commands, which
// keeps the built-in names. The test follows one command pointer through both and puts "ping" back
// before it ends, since both tables outlive the test.
TEST(Config, RenameCommandChangesOnlyTheLiveTable) {
    sds ping = sdsnew("ping");
    serverCommand *cmd = lookupCommand(ping);
    ASSERT_NE(cmd, nullptr);

    // The upper-case PING finds the entry stored as "ping", so the old name is matched without
    // regard to case.
    ASSERT_EQ(apply("rename-command PING my-ping"), "");
    EXPECT_EQ(lookupCommand(ping), nullptr);
    // Comparing pointers shows that the same command object moved to the new name and that no copy
    // was made.
    EXPECT_EQ(lookupCommandByCString("my-ping"), cmd);
    EXPECT_EQ(lookupCommandByCString("MY-PING"), cmd);
    // The live table no longer has "ping", so this lookup succeeds through the original table.
    EXPECT_EQ(lookupCommandOrOriginal(ping), cmd);
    EXPECT_EQ(dictFetchValue(server.orig_commands, ping), cmd);

    // Renaming searches the live table, so a name that was already renamed away counts as unknown,
    // just like one that never existed.
    EXPECT_EQ(apply("rename-command ping other"), "No such command in rename-command");
    EXPECT_EQ(apply("rename-command no-such-command x"), "No such command in rename-command");

    // Back under its own name, then removed with an empty new name.
    ASSERT_EQ(apply("rename-command my-ping ping"), "");
    EXPECT_EQ(lookupCommand(ping), cmd);
    EXPECT_EQ(lookupCommandByCString("my-ping"), nullptr);
    ASSERT_EQ(apply("rename-command ping \"\""), "");
    EXPECT_EQ(lookupCommand(ping), nullptr);
    EXPECT_EQ(dictFetchValue(server.orig_commands, ping), cmd);
    // Puts the removed command back by hand. The table gets its own copy of the key because the
    // test goes on using ping and frees it at the end.
    ASSERT_EQ(dictAdd(server.commands, sdsdup(ping), cmd), DICT_OK);

    // Renaming onto a taken name fails (the old name is gone by then, and the
    // process ends at that point).
    sds time_name = sdsnew("time");
    serverCommand *time_cmd = lookupCommand(time_name);
    ASSERT_NE(time_cmd, nullptr);
    EXPECT_EQ(apply("rename-command ping TIME"), "Target command name already exists");
    EXPECT_EQ(lookupCommand(time_name), time_cmd);
    // The refused rename may already have taken "ping" out. It is added back if so; adding it
    // unconditionally would fail on a duplicate key if it were still there.
    if (lookupCommand(ping) == nullptr) {
        ASSERT_EQ(dictAdd(server.commands, sdsdup(ping), cmd), DICT_OK);
    }
    EXPECT_EQ(lookupCommand(ping), cmd);
    sdsfree(time_name);
    sdsfree(ping);
}

TEST(Config, TextIsTrimmedCommentedAndAppliedInOrder) {
    // The lines combine what the loader must tolerate: comments after blanks, lines of white space
    // alone, carriage returns, extra blanks between words, and quotes around a name or value. The
    // port appears twice, and the later 2000 wins over 1000.
    loadServerConfigFromString("# a comment\n"
                               "  # a comment after blanks\n"
                               "\t \r\n"
                               "\n"
                               "port 1000\n"
                               "  port   2000  \r\n"
                               "\"hz\" '33'\n");
    EXPECT_EQ(server.port, 2000);
    EXPECT_EQ(server.hz, 33);
    loadServerConfigFromString("");
    EXPECT_EQ(server.port, 2000);
}

TEST(Config, FatalReportText) {
    // The caller owns the returned sds and frees it. The comparison uses its stored length, so
    // stray bytes after the expected text would be noticed.
    sds r = configFatalReport(7, "port 7711 # comment", "Bad directive or wrong number of arguments");
    EXPECT_EQ(std::string(r, sdslen(r)), "\n*** FATAL CONFIG FILE ERROR ***\n"
                                         "Reading the configuration file, at line 7\n"
                                         ">>> 'port 7711 # comment'\n"
                                         "Bad directive or wrong number of arguments\n");
    sdsfree(r);
}

// The report echoes the line; for a password line it must not echo the
// password, whatever the error and however the name is written.
TEST(Config, FatalReportRedactsPasswords) {
    // The name appears in upper case, in quotes and followed by a tab. The second row has an
    // unbalanced quote, so splitting it into words fails and redaction cannot depend on that step.
    // The shown column keeps the name as it was typed.
    const struct {
        const char *line;
        const char *shown;
    } cases[] = {
        {"requirepass s3cret-word extra", "requirepass"},
        {"REQUIREPASS \"s3cret-word", "REQUIREPASS"},
        {"\"requirepass\" s3cret-word", "\"requirepass\""},
        {"requirepass\ts3cret-word x", "requirepass"},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.line);
        sds r = configFatalReport(2, tc.line, "Bad directive or wrong number of arguments");
        // The text is copied and the sds freed before the checks, so nothing is left to release
        // when one of them fails.
        std::string text(r, sdslen(r));
        sdsfree(r);
        // Checked apart from the full text so that a leak is named as such even when the wording
        // of the report changes too.
        EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
        EXPECT_EQ(text, std::string("\n*** FATAL CONFIG FILE ERROR ***\n"
                                    "Reading the configuration file, at line 2\n"
                                    ">>> '") +
                            tc.shown + " <redacted>'\nBad directive or wrong number of arguments\n");
    }
    // Other directives are shown as written.
    sds r = configFatalReport(1, "requirepassword x", "e");
    EXPECT_THAT(std::string(r, sdslen(r)), ::testing::HasSubstr(">>> 'requirepassword x'\n"));
    sdsfree(r);
}

using ConfigDeathTest = ::testing::Test;

TEST_F(ConfigDeathTest, BadLinesEndTheProcessWithTheReport) {
    const struct {
        const char *text;
        const char *report;
    } cases[] = {
        {"port 7711\n\n  port 7711 # comment\n",
         "\n*** FATAL CONFIG FILE ERROR ***\nReading the configuration file, at line 3\n"
         ">>> 'port 7711 # comment'\nBad directive or wrong number of arguments\n"},
        {"hz 10\r\nsyslog-ident \"tarnex\n",
         "\n*** FATAL CONFIG FILE ERROR ***\nReading the configuration file, at line 2\n"
         ">>> 'syslog-ident \"tarnex'\nUnbalanced quotes in configuration line\n"},
        {"requirepass 'top secret' x\n",
         "\n*** FATAL CONFIG FILE ERROR ***\nReading the configuration file, at line 1\n"
         ">>> 'requirepass <redacted>'\nBad directive or wrong number of arguments\n"},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.text);
        // The load runs in a child process, so directives applied before the bad line do not
        // change server in the test process. The matcher covers all of stderr, so extra output
        // would fail the test as well.
        EXPECT_EXIT(loadServerConfigFromString(tc.text), ::testing::ExitedWithCode(1),
                    ::testing::StrEq(tc.report));
    }
}

TEST_F(ConfigDeathTest, OptionTextErrorsCountPastTheFile) {
    TempDir dir;
    std::string conf = dir.write("a.conf", "hz 10\n# two\n");
    EXPECT_EXIT(loadServerConfig(conf.c_str(), "port \"70000\" "), ::testing::ExitedWithCode(1),
                ::testing::StrEq("\n*** FATAL CONFIG FILE ERROR ***\nReading the configuration file, at line 4\n"
                                 ">>> 'port \"70000\"'\nInvalid port\n"));
}

TEST_F(ConfigDeathTest, ANulByteInTheFileFailsItsLine) {
    TempDir dir;
    // The length is passed explicitly because a string built from the literal alone would end at
    // the NUL and the rest of the text would be lost.
    std::string conf = dir.write("nul.conf", std::string("hz 10\nport 7\0 1\nport 8\n", 20));
    EXPECT_EXIT(loadServerConfig(conf.c_str(), nullptr), ::testing::ExitedWithCode(1),
                ::testing::HasSubstr("at line 2\n"));
}

TEST_F(ConfigDeathTest, UnreadableFilesAndDirEndTheProcess) {
    TempDir dir;
    std::string missing = dir.path() + "/missing.conf";
    EXPECT_EXIT(loadServerConfig(missing.c_str(), nullptr), ::testing::ExitedWithCode(1), "");
    // A directory can be opened for reading on Linux and fails at the first read, so this takes a
    // different path from the missing file above.
    EXPECT_EXIT(loadServerConfig(dir.path().c_str(), nullptr), ::testing::ExitedWithCode(1), "");
    EXPECT_EXIT(loadServerConfigFromString("dir /nonexistent-tarnex-dir\n"), ::testing::ExitedWithCode(1), "");
}

TEST(Config, IncludeAppliesAtItsLine) {
    TempDir dir;
    std::string inc = dir.write("inc.conf", "port 1234\nhz 44\n");
    // The include is expanded where it stands: its port 1234 overrides the 1 before it, while in
    // the second load below the later 4321 overrides the included value.
    loadServerConfigFromString(("port 1\ninclude " + inc + "\n").c_str());
    EXPECT_EQ(server.port, 1234);
    EXPECT_EQ(server.hz, 44);
    loadServerConfigFromString(("include " + inc + "\nport 4321\n").c_str());
    EXPECT_EQ(server.port, 4321);

    // Relative to the working directory, which an earlier "dir" line moves.
    char *cwd = getcwd(nullptr, 0);
    ASSERT_NE(cwd, nullptr);
    loadServerConfigFromString(("dir " + dir.path() + "\ninclude inc.conf\n").c_str());
    EXPECT_EQ(server.port, 1234);
    // The dir directive changed the working directory of the whole process. It is moved back
    // before dir is destroyed, which would otherwise delete the directory the process is in.
    ASSERT_EQ(chdir(cwd), 0);
    free(cwd);

    // Nesting up to the limit works.
    std::string chain = dir.write("n0.conf", "hz 77\n");
    // Each file includes the one before it, and n0.conf alone sets hz to 77. The loop leaves as
    // many files as the limit allows levels, so the include in the loaded text reaches n0.conf at
    // exactly the last allowed level, and hz shows that it got there.
    for (int i = 1; i < CONFIG_MAX_INCLUDE_DEPTH; i++) {
        chain = dir.write("n" + std::to_string(i) + ".conf", "include " + chain + "\n");
    }
    loadServerConfigFromString(("include " + chain + "\n").c_str());
    EXPECT_EQ(server.hz, 77);
}

TEST_F(ConfigDeathTest, IncludeNestingIsBounded) {
    TempDir dir;
    // The path is composed before the file exists, because the file has to contain its own name.
    std::string self = dir.path() + "/self.conf";
    dir.write("self.conf", "hz 10\ninclude " + self + "\n");
    EXPECT_EXIT(loadServerConfig(self.c_str(), nullptr), ::testing::ExitedWithCode(1),
                ::testing::StrEq("\n*** FATAL CONFIG FILE ERROR ***\nReading the configuration file, at line 2\n"
                                 ">>> 'include " +
                                 self +
                                 "'\nToo many nested include files (more than 16 levels): does a file include "
                                 "itself?\n"));
    // One level past the limit fails the same way.
    std::string chain = dir.write("n0.conf", "hz 77\n");
    // The bound is inclusive here, which makes one file more than in the nesting test that
    // succeeds: n0 to n16 with a limit of 16.
    for (int i = 1; i <= CONFIG_MAX_INCLUDE_DEPTH; i++) {
        chain = dir.write("n" + std::to_string(i) + ".conf", "include " + chain + "\n");
    }
    EXPECT_EXIT(loadServerConfigFromString(("include " + chain + "\n").c_str()), ::testing::ExitedWithCode(1),
                ::testing::HasSubstr("Too many nested include files"));
}

// ---------------------------------------------------------------------------
// Rewrite.

namespace {

// Returns the whole file as bytes, reading in blocks until fread gives 0, so files larger than the
// buffer work too. If the file cannot be opened, a failure is recorded and the result is empty.
std::string readFile(const std::string &path) {
    std::string out;
    FILE *fp = fopen(path.c_str(), "r");
    EXPECT_NE(fp, nullptr);
    if (fp != nullptr) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), fp)) > 0) {
            out.append(buf, n);
        }
        fclose(fp);
    }
    return out;
}

// Renders the state to text and releases the intermediate sds, so tests can compare it in one
// expression.
std::string content(rewriteConfigState *state) {
    sds s = rewriteConfigGetContentFromState(state);
    std::string out(s, sdslen(s));
    sdsfree(s);
    return out;
}

} // namespace

// A unit is used when the number divides by it without remainder, so that no bytes are lost when
// the text is read again. 1536 is one and a half kilobytes and stays plain; 1049600 is 1025 * 1024
// but not a whole number of megabytes, so it becomes 1025kb.
TEST(ConfigRewrite, FormatMemoryUsesTheLargestExactUnit) {
    struct {
        long long bytes;
        const char *text;
    } const cases[] = {
        {0, "0"},           {1, "1"},          {1000, "1000"},         {1024, "1kb"},
        {1536, "1536"},     {3072, "3kb"},     {1048576, "1mb"},       {1049600, "1025kb"},
        {1073741824, "1gb"}, {5368709120, "5gb"}, {1073742848, "1048577kb"},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.bytes);
        char buf[64];
        int len = rewriteConfigFormatMemory(buf, sizeof(buf), tc.bytes);
        EXPECT_STREQ(buf, tc.text);
        // The return value is the length of the text without the terminating NUL.
        EXPECT_EQ(len, static_cast<int>(strlen(tc.text)));
    }
}

TEST(ConfigRewrite, OldLinesAreKeptAndIndexedByLowerCaseOption) {
    TempDir dir;
    // Makes one line of about 3000 characters, to show that long lines are read whole.
    std::string long_value(3000, 'x');
    std::string path = dir.write("old.conf", "# comment\n\t PORT 1\r\n\n"
                                             "bind \"unbalanced\n"
                                             "# Generated by CONFIG REWRITE\n"
                                             "port 2\n"
                                             "logfile " + long_value + "\n"
                                             "last-without-newline");
    rewriteConfigState *state = rewriteConfigReadOldFile(path.c_str());
    ASSERT_NE(state, nullptr);
    ASSERT_EQ(state->numlines, 8);
    EXPECT_STREQ(state->lines[1], "PORT 1");
    // A line that cannot be split into words is kept as a comment with this prefix, so the user's
    // text survives and the rewritten file still loads.
    EXPECT_STREQ(state->lines[3], "# ??? bind \"unbalanced");
    // The 8 is the length of "logfile " including its blank.
    EXPECT_EQ(sdslen(state->lines[6]), 8 + long_value.size());
    // Set because the old file already contains the marker comment at index 4.
    EXPECT_EQ(state->has_tail, 1);

    sds key = sdsnew("port");
    auto *l = static_cast<list *>(dictFetchValue(state->option_to_line, key));
    sdsfree(key);
    ASSERT_NE(l, nullptr);
    ASSERT_EQ(listLength(l), 2u);
    // The list holds line indexes stored directly in the node's pointer, not pointers to memory,
    // hence the cast to an integer. The first is 1, the PORT line, which was found under the
    // lower-case key.
    EXPECT_EQ(reinterpret_cast<intptr_t>(listNodeValue(listFirst(l))), 1);

    // The first occurrence is replaced, the later one emptied; an unhandled
    // option keeps its line; the marker already present is not repeated.
    rewriteConfigRewriteLine(state, "port", sdsnew("port 3"), 0);
    rewriteConfigRewriteLine(state, "hz", sdsnew("hz 50"), 1);
    rewriteConfigRewriteLine(state, "maxclients", sdsnew("maxclients 10000"), 0);
    // Has to follow the rewrite calls, because it empties leftover lines of options that were
    // handled there. The second port line qualifies; logfile was not handled and stays.
    rewriteConfigRemoveOrphaned(state);
    EXPECT_EQ(content(state), "# comment\nport 3\n\n# ??? bind \"unbalanced\n# Generated by CONFIG REWRITE\n\n"
                              "logfile " + long_value + "\nlast-without-newline\nhz 50\n");
    rewriteConfigReleaseState(state);
}

// A missing old file is not an error but gives an empty state. The marker is written before the
// first forced line, the second forced line follows without another, and the unforced port leaves
// nothing.
TEST(ConfigRewrite, ForcedLinesGoAfterOneMarker) {
    TempDir dir;
    std::string missing = dir.path() + "/missing.conf";
    rewriteConfigState *state = rewriteConfigReadOldFile(missing.c_str());
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(state->numlines, 0);
    rewriteConfigRewriteLine(state, "hz", sdsnew("hz 50"), 1);
    rewriteConfigRewriteLine(state, "port", sdsnew("port 7711"), 0);
    rewriteConfigRewriteLine(state, "timeout", sdsnew("timeout 5"), 1);
    EXPECT_EQ(content(state), "# Generated by CONFIG REWRITE\nhz 50\ntimeout 5\n");
    rewriteConfigReleaseState(state);

    // A directory cannot be read as the old file.
    EXPECT_EQ(rewriteConfigReadOldFile(dir.path().c_str()), nullptr);
}

TEST(ConfigRewrite, RunsOfEmptyLinesShrinkToOne) {
    TempDir dir;
    // Lines of blanks and tabs are trimmed when read and then count as empty. The three empty
    // lines before "a" become one, and so do the two between "a" and "b"; single empty lines stay.
    std::string path = dir.write("blank.conf", "\n\n\na\n \n\t\nb\n\n");
    rewriteConfigState *state = rewriteConfigReadOldFile(path.c_str());
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(content(state), "\na\n\nb\n\n");
    rewriteConfigReleaseState(state);
}

TEST(ConfigRewrite, OverwriteKeepsTheFileAndTruncatesIt) {
    TempDir dir;
    // The old content is 5001 bytes and the new one 6, so a write that did not cut the file would
    // leave a visible rest of z characters.
    std::string path = dir.write("over.conf", std::string(5000, 'z') + "\n");
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    struct stat before;
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    sds text = sdsnew("hz 20\n");
    ASSERT_EQ(rewriteConfigOverwriteFile(path.c_str(), text), C_OK);
    EXPECT_EQ(readFile(path), "hz 20\n");
    struct stat after;
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    // The same inode means the file was written in place and not replaced by renaming another over
    // it. The mode set above survives for the same reason.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode & 0777, 0640u);

    // Longer content grows the file; a new file is private to its owner.
    sdsfree(text);
    text = sdsnew(std::string(9000, 'y').c_str());
    ASSERT_EQ(rewriteConfigOverwriteFile(path.c_str(), text), C_OK);
    EXPECT_EQ(readFile(path), std::string(9000, 'y'));
    std::string fresh = dir.path() + "/fresh.conf";
    ASSERT_EQ(rewriteConfigOverwriteFile(fresh.c_str(), text), C_OK);
    ASSERT_EQ(stat(fresh.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & 0777, 0600u);
    std::string nodir = dir.path() + "/no/such/dir.conf";
    // Missing parent directories are not created; the failure comes back as C_ERR and does not end
    // the process.
    EXPECT_EQ(rewriteConfigOverwriteFile(nodir.c_str(), text), C_ERR);
    sdsfree(text);
}

namespace {

// The row of the directive table with that name, or -1.
long rowOf(const char *name) {
    for (size_t i = 0; i < configDirectiveCount(); i++) {
        // The comparison is exact, so callers must pass the spelling used in the table, although
        // directives themselves are accepted in any case.
        if (strcmp(configDirectiveAt(i).name, name) == 0) {
            return static_cast<long>(i);
        }
    }
    return -1;
}

// Returns the default of the named directive as text. An unknown name records a failure and gives
// a text that matches no expected default.
std::string defaultOf(const char *name) {
    long i = rowOf(name);
    if (i < 0) {
        ADD_FAILURE() << "no row " << name;
        return "<no row>";
    }
    sds d = configDirectiveDefault(static_cast<size_t>(i));
    std::string out(d, sdslen(d));
    sdsfree(d);
    return out;
}

} // namespace

TEST(ConfigTable, EveryRowHasOneNameAndASentenceOfHelp) {
    // Guards against a short or empty table, for which the loop below would pass without checking
    // anything.
    ASSERT_GT(configDirectiveCount(), 40u);
    for (size_t i = 0; i < configDirectiveCount(); i++) {
        configDirectiveInfo info = configDirectiveAt(i);
        SCOPED_TRACE(info.name);
        // Compares each row with the rows before it, which covers every pair once. Case is ignored
        // because directive names are matched that way, so two spellings of one name would
        // collide.
        for (size_t j = 0; j < i; j++) {
            EXPECT_STRCASENE(configDirectiveAt(j).name, info.name);
        }
        size_t len = strlen(info.help);
        // Asserted before the next check reads the last character, which on an empty help text
        // would lie before its start.
        ASSERT_GT(len, 10u);
        EXPECT_EQ(info.help[len - 1], '.');
        EXPECT_EQ(strchr(info.help, '\n'), nullptr);
    }
    EXPECT_TRUE(configDirectiveAt(static_cast<size_t>(rowOf("protected-mode"))).settable);
    EXPECT_FALSE(configDirectiveAt(static_cast<size_t>(rowOf("port"))).settable);
    // The directive is known to the table but not allowed in a file, which is why the line
    // "watchdog-period 0" is refused in the directive checks.
    EXPECT_FALSE(configDirectiveAt(static_cast<size_t>(rowOf("watchdog-period"))).in_file);
}

TEST(ConfigTable, DefaultsReadAsTheFileWritesThem) {
    // Strings appear in quotes, sizes with the largest exact unit and enums by name, so a default
    // can be pasted into a file. Options without a default give an empty text. Earlier tests leave
    // other values in server, such as another port, so these results cannot come from the live
    // fields.
    struct {
        const char *name;
        const char *text;
    } const cases[] = {
        {"port", "7711"},
        {"maxmemory", "1gb"},
        {"auto-aof-rewrite-min-size", "64mb"},
        {"appendfilename", "\"tarnex.aof\""},
        {"logfile", "\"\""},
        {"loglevel", "notice"},
        {"syslog-facility", "local0"},
        {"protected-mode", "yes"},
        {"appendonly", "no"},
        {"unixsocketperm", "0"},
        {"client-output-buffer-limit", "normal 0 0 0"},
        {"bind", ""},
        {"requirepass", ""},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        EXPECT_EQ(defaultOf(tc.name), tc.text);
    }
    EXPECT_STREQ(configTypeName(configDirectiveAt(static_cast<size_t>(rowOf("maxmemory"))).type), "bytes");
    EXPECT_STREQ(configTypeName(configDirectiveAt(static_cast<size_t>(rowOf("protected-mode"))).type), "yes|no");
}

TEST(ConfigTable, ProtectedModeIsAYesNoDirective) {
    EXPECT_EQ(apply("protected-mode no"), "");
    EXPECT_EQ(server.protected_mode, 0);
    EXPECT_EQ(apply("protected-mode maybe"), "argument must be 'yes' or 'no'");
    // The refused word leaves the field at the 0 stored before it.
    EXPECT_EQ(server.protected_mode, 0);
    // Checks the name in mixed case and also puts the option back to its default of yes.
    EXPECT_EQ(apply("Protected-Mode YES"), "");
    EXPECT_EQ(server.protected_mode, 1);
}

// Loading the generated sample must change nothing: a rewrite afterwards
// forces no line but dir, which has no default.
TEST(ConfigTable, TheSampleLoadsToTheDefaults) {
    // The options without a default are left out of the sample; earlier
    // tests may have set them.
    for (int j = 0; j < server.bindaddr_count; j++) {
        zfree(server.bindaddr[j]);
        server.bindaddr[j] = nullptr;
    }
    // Reset after the loop, which uses the count as its bound.
    server.bindaddr_count = 0;
    zfree(server.unixsocket);
    server.unixsocket = nullptr;
    zfree(server.requirepass);
    server.requirepass = nullptr;

    sds sample = configSampleFile();
    std::string text(sample, sdslen(sample));
    sdsfree(sample);
    // Help texts are wrapped over several comment lines.
    std::string joined = text;
    // Unfolds wrapped comments by turning each line break followed by "# " into one blank, so a
    // help text can be found as one piece. Each step removes one such break and creates no new
    // one, so the loop ends.
    for (size_t at; (at = joined.find("\n# ")) != std::string::npos;) {
        joined.replace(at, 3, " ");
    }
    for (size_t i = 0; i < configDirectiveCount(); i++) {
        configDirectiveInfo info = configDirectiveAt(i);
        // Directives that a file may not contain are not expected in the sample.
        if (!info.in_file) {
            continue;
        }
        SCOPED_TRACE(info.name);
        // The newline in front and the blank behind tie the match to a whole name at the start of
        // a line, so "port" does not match inside another word.
        std::string line = std::string("\n") + info.name + " ";
        std::string commented = std::string("\n# ") + info.name + " ";
        EXPECT_NE(joined.find(info.help), std::string::npos);
        // Searched in the original text, because joining removed the line breaks that both
        // patterns begin with. An option may stand either active or commented out.
        EXPECT_TRUE(text.find(line) != std::string::npos || text.find(commented) != std::string::npos);
    }
    // Also overwrites what earlier tests left in the options that the sample sets, which the
    // comparison with the defaults below depends on.
    loadServerConfigFromString(text.c_str());

    TempDir dir;
    std::string missing = dir.path() + "/none.conf";
    // Starting from a missing file gives a state without old lines, so a line appears in the
    // result when the rewrite forces it, which shows a value that differs from its default.
    rewriteConfigState *state = rewriteConfigReadOldFile(missing.c_str());
    ASSERT_NE(state, nullptr);
    rewriteConfigAllOptions(state);
    char cwd[4096];
    // The expected dir value is the working directory at this moment, because that is what the
    // rewrite writes for it, in quotes.
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    EXPECT_EQ(content(state), std::string("# Generated by CONFIG REWRITE\ndir \"") + cwd + "\"\n");
    rewriteConfigReleaseState(state);
}
