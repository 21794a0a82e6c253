/*
 * Drives the server's TLS connections with an OpenSSL client in the same thread, over a
 * socketpair. The suite sets up one event loop, certificate and client context, and each test gets
 * a fresh connection and client session. Nothing runs in the background: a test writes on the
 * client side, then pumps the loop so that the read handler runs and records what it saw in a
 * Reader. The handler may close the connection, and the null pointer it leaves tells the teardown
 * not to close it again.
 */
#include "tls.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "server.h"
#include "zmalloc.h"

namespace {

// What the read handler saw; it reads at most `chunk` bytes a call, so a
// record larger than that leaves decrypted input inside the session.
struct Reader {
    connection *conn = nullptr;
    // Must not exceed the 64 bytes of the handler's buffer.
    size_t chunk = 10;
    std::string data;
    int calls = 0;
    ssize_t last = 1;
    int last_errno = 0;
    std::string error;  // connLastError of a failed read
    bool close_in_handler = false;
};

void readHandler(aeEventLoop * /*el*/, int /*fd*/, void *privdata, int /*mask*/) {
    auto *r = static_cast<Reader *>(privdata);
    r->calls++;
    char buf[64];
    r->last = connRead(r->conn, buf, r->chunk);
    // Saved at once, because later calls may overwrite errno before the test looks at it.
    r->last_errno = errno;
    if (r->last > 0) {
        r->data.append(buf, static_cast<size_t>(r->last));
    } else if (r->last == -1 && errno != EAGAIN) {
        // Fetched before the close below, after which the connection may no longer be used.
        r->error = connLastError(r->conn);
    }
    // EAGAIN only means no data yet, so the connection stays open. End of input, a real error or
    // the test's own wish closes it.
    if (r->close_in_handler || r->last == 0 || (r->last == -1 && errno != EAGAIN)) {
        connClose(r->conn);
        r->conn = nullptr;
    }
}

// A server context over a self-signed certificate made here, and a TLS
// connection on one end of a socketpair whose other end is an in-process
// client session; events are pumped by hand.
class Tls : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        tlsInit();
        // Comes before the assignments to server fields below, so nothing it writes can replace
        // them.
        initServerConfig();
        server.el = aeCreateEventLoop(1024);
        server.verbosity = LL_WARNING + 1;
        char tmpl[] = "/tmp/tls-unit-XXXXXX.pem";
        // The 4 is the length of the suffix ".pem". The name is filled in inside tmpl, so it is
        // copied to cert_path only afterwards.
        int fd = mkstemps(tmpl, 4);
        ASSERT_NE(fd, -1);
        cert_path = tmpl;
        FILE *fp = fdopen(fd, "w");
        EVP_PKEY *key = EVP_EC_gen("P-256");
        X509 *x = X509_new();
        ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
        // Valid from now for 3600 seconds, which is ample for one run.
        X509_gmtime_adj(X509_getm_notBefore(x), 0);
        X509_gmtime_adj(X509_getm_notAfter(x), 3600);
        X509_set_pubkey(x, key);
        X509_NAME *name = X509_get_subject_name(x);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("unit"), -1,
                                   -1, 0);
        // Issuer equal to subject makes the certificate self-signed. It has to be set before
        // signing, since the signature covers it.
        X509_set_issuer_name(x, name);
        X509_sign(x, key, EVP_sha256());
        PEM_write_X509(fp, x);
        // The key goes into the same file as the certificate. Closing the stream flushes both to
        // disk before tlsConfigure reads them, and closes the descriptor with it.
        PEM_write_PrivateKey(fp, key, nullptr, nullptr, 0, nullptr, nullptr);
        fclose(fp);
        X509_free(x);
        EVP_PKEY_free(key);
        server.tls_cert_file = zstrdup(cert_path.c_str());
        server.tls_auth_clients = TLS_CLIENT_AUTH_NO;
        char err[512];
        ASSERT_EQ(tlsConfigure(err, sizeof(err)), C_OK) << err;
        client_ctx = SSL_CTX_new(TLS_client_method());
        // No authority vouches for the self-signed certificate, so the client has to accept it
        // unverified.
        SSL_CTX_set_verify(client_ctx, SSL_VERIFY_NONE, nullptr);
    }

    static void TearDownTestSuite() {
        SSL_CTX_free(client_ctx);
        unlink(cert_path.c_str());
    }

    void SetUp() override {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        // Both ends share one thread, so a blocking read on either would wait for data that the
        // same thread has yet to send.
        fcntl(fds[0], F_SETFL, O_NONBLOCK);
        fcntl(fds[1], F_SETFL, O_NONBLOCK);
        reader.conn = connCreateAcceptedTls(fds[0]);
        ASSERT_NE(reader.conn, nullptr);
        ASSERT_EQ(connSetReadHandler(reader.conn, readHandler, &reader), AE_OK);
        peer = SSL_new(client_ctx);
        SSL_set_fd(peer, fds[1]);
        SSL_set_connect_state(peer);
    }

    void TearDown() override {
        if (reader.conn != nullptr) {
            connClose(reader.conn);
        }
        // SSL_free leaves a descriptor given by SSL_set_fd open, so the client's end is closed
        // separately.
        SSL_free(peer);
        close(fds[1]);
    }

    static void pump() {
        // Several passes let one event lead to another, and AE_DONT_WAIT makes each return at once
        // when nothing is ready.
        for (int j = 0; j < 4; j++) {
            aeProcessEvents(server.el, AE_FILE_EVENTS | AE_DONT_WAIT);
        }
    }

    // Alternates one client step with a pump so each side can answer the other. Wanting to read or
    // write is normal in between, any other error ends it, and 50 rounds bound a handshake that
    // makes no progress.
    bool handshake() {
        for (int round = 0; round < 50; round++) {
            int r = SSL_do_handshake(peer);
            // Runs even when the client has just finished, so that the server receives the
            // client's last message before a test begins.
            pump();
            if (r == 1) {
                return true;
            }
            int e = SSL_get_error(peer, r);
            if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
                return false;
            }
        }
        return false;
    }

    static inline std::string cert_path;
    static inline SSL_CTX *client_ctx = nullptr;
    int fds[2] = {-1, -1};
    Reader reader;
    SSL *peer = nullptr;
};

TEST_F(Tls, DecryptedInputLeftInTheSessionIsServedWithoutAnEvent) {
    ASSERT_TRUE(handshake());
    const std::string record(100, 'r');
    ASSERT_EQ(SSL_write(peer, record.data(), static_cast<int>(record.size())), 100);
    pump();
    // The socket is drained after the first read: the rest sits decrypted
    // in the session, and only the pending list can deliver it.
    EXPECT_EQ(reader.data.size(), 10u);
    int calls = reader.calls;
    pump();
    EXPECT_EQ(reader.calls, calls) << "no readiness event may announce it";
    // One call has to bring the remaining 90 bytes, which is nine more reads of 10.
    tlsProcessPendingInput();
    EXPECT_EQ(reader.data, record);
}

TEST_F(Tls, ClosingInsideTheHandlerIsSafe) {
    ASSERT_TRUE(handshake());
    reader.close_in_handler = true;
    // The handler reads 10 of the 18 bytes and closes, so 8 decrypted bytes are still in the
    // session when it goes away.
    ASSERT_EQ(SSL_write(peer, "PING\r\nPING\r\nPING\r\n", 18), 18);
    pump();
    EXPECT_EQ(reader.conn, nullptr);
    EXPECT_EQ(reader.calls, 1);
    // Nothing of it is left on the pending list or in the loop.
    tlsProcessPendingInput();
    pump();
    EXPECT_EQ(reader.calls, 1);
}

TEST_F(Tls, AFailedHandshakeReachesTheOwnerThroughItsRead) {
    // Plain text is no TLS record, so the handshake fails on it. The write leaves out the
    // terminating zero.
    static const char junk[] = "GET / HTTP/1.0\r\n\r\n";
    ASSERT_EQ(write(fds[1], junk, sizeof(junk) - 1), static_cast<ssize_t>(sizeof(junk) - 1));
    pump();
    EXPECT_EQ(reader.calls, 1);
    EXPECT_EQ(reader.last, -1);
    // Differs from EAGAIN, so the handler stores the error text and closes, which is why conn is
    // null below.
    EXPECT_EQ(reader.last_errno, ECONNABORTED);
    // Finding the prefix at position 0 tests how the text starts and leaves the detail after it
    // free.
    EXPECT_EQ(reader.error.rfind("TLS handshake failed: ", 0), 0u) << reader.error;
    EXPECT_EQ(reader.conn, nullptr);
}

TEST_F(Tls, BadSettingsAreRefusedAndKeepTheContext) {
    struct Case {
        const char *protocols;
        const char *ciphers;
        const char *error_start;
    };
    // The third case names a valid protocol, so that the cipher list is what gets refused.
    const Case cases[] = {
        {"TLSv1.1", nullptr, "tls-protocols must name TLSv1.2, TLSv1.3 or both"},
        {"", nullptr, "tls-protocols must name TLSv1.2, TLSv1.3 or both"},
        {"TLSv1.2", "NO-SUCH-CIPHER", "Invalid tls-ciphers 'NO-SUCH-CIPHER'"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.protocols);
        char *saved_protocols = server.tls_protocols;
        server.tls_protocols = const_cast<char *>(k.protocols);
        server.tls_ciphers = const_cast<char *>(k.ciphers);
        char err[512];
        EXPECT_EQ(tlsConfigure(err, sizeof(err)), C_ERR);
        EXPECT_EQ(std::string(err).rfind(k.error_start, 0), 0u) << err;
        // Put back right after the call, so that no later code finds a string literal where it may
        // expect memory of its own.
        server.tls_protocols = saved_protocols;
        server.tls_ciphers = nullptr;
    }
    // The context in use is untouched: a new session still completes.
    EXPECT_TRUE(tlsIsConfigured());
    EXPECT_TRUE(handshake());
}

} // namespace
