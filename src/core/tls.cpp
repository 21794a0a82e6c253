#include "tls.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <strings.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "server.h"
#include "zmalloc.h"

// The contexts new connections are created from; each session holds its
// own reference, so replacing them never disturbs connections in progress.
// tls_ctx answers accepted connections (clients and inbound bus links);
// tls_client_ctx makes the outbound bus links, and exists only with
// tls-cluster on.
static SSL_CTX *tls_ctx = nullptr;
static SSL_CTX *tls_client_ctx = nullptr;

// ---------------------------------------------------------------------------
// Memory.

// The library asks for 0 bytes at times and expects null back, as from its
// own allocator; zmalloc would count a block for it.
static void *tlsMalloc(size_t size, const char * /*file*/, int /*line*/) {
    return size != 0 ? zmalloc(size) : nullptr;
}

static void *tlsRealloc(void *ptr, size_t size, const char * /*file*/, int /*line*/) {
    if (size == 0) {
        zfree(ptr);
        return nullptr;
    }
    return zrealloc(ptr, size);
}

static void tlsFree(void *ptr, const char * /*file*/, int /*line*/) {
    zfree(ptr);
}

void tlsInit() {
    CRYPTO_set_mem_functions(tlsMalloc, tlsRealloc, tlsFree);
}

// ---------------------------------------------------------------------------
// Errors.

// The TLS library's latest error as text, the queue cleared.
static void tlsErrorText(char *buf, size_t len, const char *fallback) {
    unsigned long e = ERR_peek_last_error();
    if (e == 0) {
        snprintf(buf, len, "%s", fallback);
    } else {
        ERR_error_string_n(e, buf, len);
    }
    ERR_clear_error();
}

// ---------------------------------------------------------------------------
// The context.

// The key's passphrase comes from tls-key-file-pass only: without the
// callback the library would prompt on the terminal and block start-up.
static int tlsPasswordCallback(char *buf, int size, int /*rwflag*/, void *userdata) {
    const char *pass = static_cast<const char *>(userdata);
    if (pass == nullptr) {
        return 0;
    }
    size_t n = strlen(pass);
    if (n > static_cast<size_t>(size)) {
        return 0;
    }
    memcpy(buf, pass, n);
    return static_cast<int>(n);
}

// tls-protocols is a blank-separated set of "TLSv1.2" and "TLSv1.3" (any
// case); the context allows the range from the lowest to the highest.
static bool tlsParseProtocols(const char *text, int *min_version, int *max_version) {
    *min_version = 0;
    *max_version = 0;
    const char *p = text;
    while (*p != '\0') {
        while (*p == ' ' || *p == '\t') {
            p++;
        }
        size_t n = strcspn(p, " \t");
        if (n == 0) {
            break;
        }
        int v;
        if (n == 7 && strncasecmp(p, "TLSv1.2", n) == 0) {
            v = TLS1_2_VERSION;
        } else if (n == 7 && strncasecmp(p, "TLSv1.3", n) == 0) {
            v = TLS1_3_VERSION;
        } else {
            return false;
        }
        if (*min_version == 0 || v < *min_version) {
            *min_version = v;
        }
        if (v > *max_version) {
            *max_version = v;
        }
        p += n;
    }
    return *min_version != 0;
}

static const char *nonEmpty(const char *s) {
    return s != nullptr && s[0] != '\0' ? s : nullptr;
}

// Which end of the handshake a context is for.
enum : int {
    TLS_SIDE_SERVER = 0,
    TLS_SIDE_CLIENT = 1,
};

// Fills ctx from the settings; false with the reason in err. Both sides
// present the same certificate: the server's to clients, and a node's to
// the nodes it connects to.
static bool tlsSetupContext(SSL_CTX *ctx, int side, char *err, size_t errlen) {
    char why[256];
    const char *cert = nonEmpty(server.tls_cert_file);
    // A key kept in the certificate's own file needs no tls-key-file, and
    // then one CONFIG SET switches both at once.
    const char *key = nonEmpty(server.tls_key_file) ? server.tls_key_file : cert;
    const char *ca_file = nonEmpty(server.tls_ca_cert_file);
    const char *ca_dir = nonEmpty(server.tls_ca_cert_dir);
    if (cert == nullptr) {
        snprintf(err, errlen, "tls-cert-file is not set");
        return false;
    }
    // Every node proves itself to every other with a certificate these
    // authorities vouch for; without them any certificate would do.
    if (server.tls_cluster && ca_file == nullptr && ca_dir == nullptr) {
        snprintf(err, errlen, "tls-cluster needs tls-ca-cert-file or tls-ca-cert-dir to verify the other nodes");
        return false;
    }
    int min_version, max_version;
    if (!tlsParseProtocols(server.tls_protocols != nullptr ? server.tls_protocols : "", &min_version,
                           &max_version)) {
        snprintf(err, errlen, "tls-protocols must name TLSv1.2, TLSv1.3 or both");
        return false;
    }
    SSL_CTX_set_min_proto_version(ctx, min_version);
    SSL_CTX_set_max_proto_version(ctx, max_version);
    // No renegotiation (a client could make the server redo the costly part
    // of a handshake at will) and no compression (it leaks plaintext through
    // lengths). A peer that closes without the TLS goodbye ends its stream
    // like a plain socket: every request carries its own length, so a cut
    // cannot pass for a whole one.
    long options = SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF;
    if (server.tls_prefer_server_ciphers) {
        options |= SSL_OP_CIPHER_SERVER_PREFERENCE;
    }
    SSL_CTX_set_options(ctx, options);
    // Writes are retried from the reply buffers, which may have moved or
    // grown since the attempt that could not finish. The session's own
    // buffers are given back while it is idle: without that an idle TLS
    // client held about 40 KB more than a plain one.
    SSL_CTX_set_mode(ctx,
                     SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
    // One read of the socket takes whatever arrived, not a record header
    // and then its body in two system calls; records read ahead are then
    // served from the pending list.
    SSL_CTX_set_read_ahead(ctx, 1);
    if (nonEmpty(server.tls_ciphers) && SSL_CTX_set_cipher_list(ctx, server.tls_ciphers) != 1) {
        tlsErrorText(why, sizeof(why), "no usable cipher");
        snprintf(err, errlen, "Invalid tls-ciphers '%s': %s", server.tls_ciphers, why);
        return false;
    }
    if (nonEmpty(server.tls_ciphersuites) && SSL_CTX_set_ciphersuites(ctx, server.tls_ciphersuites) != 1) {
        tlsErrorText(why, sizeof(why), "no usable cipher suite");
        snprintf(err, errlen, "Invalid tls-ciphersuites '%s': %s", server.tls_ciphersuites, why);
        return false;
    }
    if (SSL_CTX_use_certificate_chain_file(ctx, cert) != 1) {
        tlsErrorText(why, sizeof(why), "unreadable certificate");
        snprintf(err, errlen, "Unable to load the certificate from '%s': %s", cert, why);
        return false;
    }
    SSL_CTX_set_default_passwd_cb(ctx, tlsPasswordCallback);
    SSL_CTX_set_default_passwd_cb_userdata(ctx, server.tls_key_file_pass);
    int loaded = SSL_CTX_use_PrivateKey_file(ctx, key, SSL_FILETYPE_PEM);
    // The passphrase is not kept in the context beyond this load.
    SSL_CTX_set_default_passwd_cb_userdata(ctx, nullptr);
    if (loaded != 1) {
        unsigned long e = ERR_peek_last_error();
        if (ERR_GET_LIB(e) == ERR_LIB_X509 && ERR_GET_REASON(e) == X509_R_KEY_VALUES_MISMATCH) {
            ERR_clear_error();
            snprintf(err, errlen, "The private key in '%s' does not match the certificate in '%s'", key, cert);
            return false;
        }
        tlsErrorText(why, sizeof(why), "unreadable key");
        snprintf(err, errlen, "Unable to load the private key from '%s': %s", key, why);
        return false;
    }
    if (SSL_CTX_check_private_key(ctx) != 1) {
        tlsErrorText(why, sizeof(why), "mismatch");
        snprintf(err, errlen, "The private key in '%s' does not match the certificate in '%s': %s", key, cert,
                 why);
        return false;
    }
    if ((ca_file != nullptr || ca_dir != nullptr) && SSL_CTX_load_verify_locations(ctx, ca_file, ca_dir) != 1) {
        tlsErrorText(why, sizeof(why), "unreadable");
        snprintf(err, errlen, "Unable to load the CA certificates from '%s': %s",
                 ca_file != nullptr ? ca_file : ca_dir, why);
        return false;
    }
    if (side == TLS_SIDE_CLIENT) {
        // The peer is a node reached by the address it gossips, so its
        // certificate is checked against the authorities, not against a
        // host name.
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
        return true;
    }
    int verify = SSL_VERIFY_NONE;
    if (server.tls_auth_clients != TLS_CLIENT_AUTH_NO) {
        if (ca_file == nullptr && ca_dir == nullptr) {
            snprintf(err, errlen,
                     "tls-auth-clients needs tls-ca-cert-file or tls-ca-cert-dir (or tls-auth-clients no)");
            return false;
        }
        verify = SSL_VERIFY_PEER;
        if (server.tls_auth_clients == TLS_CLIENT_AUTH_YES) {
            verify |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
        }
        // Clients choose which certificate to present from this list.
        if (ca_file != nullptr) {
            STACK_OF(X509_NAME) *names = SSL_load_client_CA_file(ca_file);
            if (names != nullptr) {
                SSL_CTX_set_client_CA_list(ctx, names);
            }
            ERR_clear_error();
        }
    }
    SSL_CTX_set_verify(ctx, verify, nullptr);
    static const unsigned char session_id_context[] = "tarnex";
    SSL_CTX_set_session_id_context(ctx, session_id_context, sizeof(session_id_context) - 1);
    return true;
}

// A context for one side, or null with the reason in err.
static SSL_CTX *tlsBuildContext(int side, char *err, size_t errlen) {
    SSL_CTX *ctx = SSL_CTX_new(side == TLS_SIDE_SERVER ? TLS_server_method() : TLS_client_method());
    if (ctx == nullptr) {
        char why[256];
        tlsErrorText(why, sizeof(why), "out of memory");
        snprintf(err, errlen, "Unable to create a TLS context: %s", why);
        return nullptr;
    }
    if (!tlsSetupContext(ctx, side, err, errlen)) {
        SSL_CTX_free(ctx);
        return nullptr;
    }
    return ctx;
}

int tlsConfigure(char *err, size_t errlen) {
    ERR_clear_error();
    SSL_CTX *ctx = tlsBuildContext(TLS_SIDE_SERVER, err, errlen);
    if (ctx == nullptr) {
        return C_ERR;
    }
    // Both contexts are replaced together or not at all, so both ends of
    // the bus always present the same certificate.
    SSL_CTX *client_ctx = nullptr;
    if (server.tls_cluster) {
        client_ctx = tlsBuildContext(TLS_SIDE_CLIENT, err, errlen);
        if (client_ctx == nullptr) {
            SSL_CTX_free(ctx);
            return C_ERR;
        }
    }
    if (tls_ctx != nullptr) {
        SSL_CTX_free(tls_ctx);
    }
    tls_ctx = ctx;
    if (tls_client_ctx != nullptr) {
        SSL_CTX_free(tls_client_ctx);
    }
    tls_client_ctx = client_ctx;
    return C_OK;
}

bool tlsIsConfigured() {
    return tls_ctx != nullptr;
}

// ---------------------------------------------------------------------------
// Connections.

enum : int {
    TLS_CONN_HANDSHAKE = 0, // SSL_do_handshake not finished
    TLS_CONN_READY,         // application data flows
    TLS_CONN_FAILED,        // a fatal error; only closing is left
};

enum : int {
    TLS_HANDSHAKE_WANTS_WRITE = 1 << 0, // the handshake waits for the socket to drain
    TLS_READ_WANTS_WRITE = 1 << 1,      // a read must be retried once writable
    TLS_WRITE_WANTS_READ = 1 << 2,      // a write must be retried once readable
    TLS_CLOSED = 1 << 3,                // closed inside a handler; freed after it
};

struct tlsConnection : connection {
    SSL *ssl;
    int state;      // TLS_CONN_*
    int flags;      // TLS_* above
    int registered; // events registered with the loop for tlsEventHandler
    int depth;      // handlers of this connection on the stack
    bool pending;   // on the pending-input list
    tlsConnection *pending_prev;
    tlsConnection *pending_next;
    char err[256];  // reason of the failure, for last_error
};

// Connections with decrypted input waiting, in no particular order.
static tlsConnection *tls_pending_head = nullptr;

static void tlsPendingAdd(tlsConnection *tc) {
    if (tc->pending) {
        return;
    }
    tc->pending = true;
    tc->pending_prev = nullptr;
    tc->pending_next = tls_pending_head;
    if (tls_pending_head != nullptr) {
        tls_pending_head->pending_prev = tc;
    }
    tls_pending_head = tc;
}

static void tlsPendingRemove(tlsConnection *tc) {
    if (!tc->pending) {
        return;
    }
    if (tc->pending_prev != nullptr) {
        tc->pending_prev->pending_next = tc->pending_next;
    } else {
        tls_pending_head = tc->pending_next;
    }
    if (tc->pending_next != nullptr) {
        tc->pending_next->pending_prev = tc->pending_prev;
    }
    tc->pending = false;
    tc->pending_prev = tc->pending_next = nullptr;
}

// Input the session holds, decrypted or read ahead as records, is announced
// by no event: it is served from the pending list instead, while a read
// handler is there to take it. A record only partly read ahead lists the
// connection too; its read then wants more and leaves the list.
static void tlsNotePending(tlsConnection *tc) {
    if (tc->state == TLS_CONN_READY && tc->read_proc != nullptr && SSL_has_pending(tc->ssl)) {
        tlsPendingAdd(tc);
    } else {
        tlsPendingRemove(tc);
    }
}

static void tlsEventHandler(aeEventLoop *el, int fd, void *data, int mask);

// Registers exactly the events the state and the installed handlers need.
static int tlsUpdateEvents(tlsConnection *tc) {
    int want = AE_NONE;
    if (tc->state == TLS_CONN_HANDSHAKE) {
        want = (tc->flags & TLS_HANDSHAKE_WANTS_WRITE) ? AE_WRITABLE : AE_READABLE;
    } else if (tc->state == TLS_CONN_READY) {
        // An operation that wants the other direction waits for that one
        // only, and only while its handler is installed to retry: a socket
        // stays writable, so an event nobody can use would fire every pass.
        bool reads = tc->read_proc != nullptr;
        bool writes = tc->write_proc != nullptr;
        bool read_wants_write = (tc->flags & TLS_READ_WANTS_WRITE) != 0;
        bool write_wants_read = (tc->flags & TLS_WRITE_WANTS_READ) != 0;
        if ((reads && !read_wants_write) || (writes && write_wants_read)) {
            want |= AE_READABLE;
        }
        if ((writes && !write_wants_read) || (reads && read_wants_write)) {
            want |= AE_WRITABLE;
        }
    }
    int add = want & ~tc->registered;
    int del = tc->registered & ~want;
    if (del != AE_NONE) {
        aeDeleteFileEvent(server.el, tc->fd, del);
        tc->registered &= ~del;
    }
    if (add != AE_NONE) {
        if (aeCreateFileEvent(server.el, tc->fd, add, tlsEventHandler, tc) == AE_ERR) {
            return AE_ERR;
        }
        tc->registered |= add;
    }
    return AE_OK;
}

static void tlsSetFlag(tlsConnection *tc, int flag, bool on) {
    int before = tc->flags;
    tc->flags = on ? (tc->flags | flag) : (tc->flags & ~flag);
    if (tc->flags != before) {
        tlsUpdateEvents(tc);
    }
}

// Records a fatal error: nothing more is read or written, no event is
// registered, and the owner learns of it from its next read or write.
static void tlsFail(tlsConnection *tc, int ssl_error, const char *what) {
    char why[200];
    if (ssl_error == SSL_ERROR_SYSCALL) {
        snprintf(why, sizeof(why), "%s", errno != 0 ? strerror(errno) : "connection closed by the peer");
        ERR_clear_error();
    } else {
        tlsErrorText(why, sizeof(why), "protocol error");
    }
    snprintf(tc->err, sizeof(tc->err), "%s: %s", what, why);
    tc->state = TLS_CONN_FAILED;
    tlsPendingRemove(tc);
    tlsUpdateEvents(tc);
}

static ssize_t tlsRead(connection *conn, void *buf, size_t len) {
    auto *tc = static_cast<tlsConnection *>(conn);
    if (tc->state == TLS_CONN_HANDSHAKE) {
        errno = EAGAIN;
        return -1;
    }
    if (tc->state == TLS_CONN_FAILED) {
        errno = ECONNABORTED;
        return -1;
    }
    ERR_clear_error();
    int n = SSL_read(tc->ssl, buf, len > INT_MAX ? INT_MAX : static_cast<int>(len));
    if (n > 0) {
        tlsSetFlag(tc, TLS_READ_WANTS_WRITE, false);
        tlsNotePending(tc);
        return n;
    }
    int e = SSL_get_error(tc->ssl, n);
    switch (e) {
    case SSL_ERROR_WANT_READ:
        tlsSetFlag(tc, TLS_READ_WANTS_WRITE, false);
        errno = EAGAIN;
        return -1;
    case SSL_ERROR_WANT_WRITE:
        tlsSetFlag(tc, TLS_READ_WANTS_WRITE, true);
        errno = EAGAIN;
        return -1;
    case SSL_ERROR_ZERO_RETURN:
        tlsPendingRemove(tc);
        return 0;
    default:
        tlsFail(tc, e, "TLS read failed");
        errno = ECONNABORTED;
        return -1;
    }
}

static ssize_t tlsWrite(connection *conn, const void *buf, size_t len) {
    auto *tc = static_cast<tlsConnection *>(conn);
    if (tc->state == TLS_CONN_HANDSHAKE) {
        errno = EAGAIN;
        return -1;
    }
    if (tc->state == TLS_CONN_FAILED) {
        errno = ECONNABORTED;
        return -1;
    }
    ERR_clear_error();
    int n = SSL_write(tc->ssl, buf, len > INT_MAX ? INT_MAX : static_cast<int>(len));
    if (n > 0) {
        tlsSetFlag(tc, TLS_WRITE_WANTS_READ, false);
        return n;
    }
    int e = SSL_get_error(tc->ssl, n);
    switch (e) {
    case SSL_ERROR_WANT_WRITE:
        tlsSetFlag(tc, TLS_WRITE_WANTS_READ, false);
        errno = EAGAIN;
        return -1;
    case SSL_ERROR_WANT_READ:
        tlsSetFlag(tc, TLS_WRITE_WANTS_READ, true);
        errno = EAGAIN;
        return -1;
    default:
        tlsFail(tc, e, "TLS write failed");
        errno = ECONNABORTED;
        return -1;
    }
}

static int tlsSetReadHandler(connection *conn, aeFileProc *proc, void *data) {
    auto *tc = static_cast<tlsConnection *>(conn);
    tc->read_proc = proc;
    tc->read_data = data;
    tlsNotePending(tc);
    return tlsUpdateEvents(tc);
}

static int tlsSetWriteHandler(connection *conn, aeFileProc *proc, void *data) {
    auto *tc = static_cast<tlsConnection *>(conn);
    tc->write_proc = proc;
    tc->write_data = data;
    return tlsUpdateEvents(tc);
}

static void tlsRelease(tlsConnection *tc) {
    tlsPendingRemove(tc);
    if (tc->fd != -1) {
        if (tc->registered != AE_NONE) {
            aeDeleteFileEvent(server.el, tc->fd, tc->registered);
            tc->registered = AE_NONE;
        }
        // The goodbye is best effort: the socket is non-blocking and closed
        // right after. A session that failed must not send it.
        if (tc->state == TLS_CONN_READY) {
            SSL_shutdown(tc->ssl);
        }
        SSL_free(tc->ssl);
        tc->ssl = nullptr;
        close(tc->fd);
        tc->fd = -1;
    }
    ERR_clear_error();
}

static void tlsClose(connection *conn) {
    auto *tc = static_cast<tlsConnection *>(conn);
    tlsRelease(tc);
    tc->read_proc = tc->write_proc = nullptr;
    if (tc->depth > 0) {
        tc->flags |= TLS_CLOSED;
        return;
    }
    zfree(tc);
}

static const char *tlsLastError(connection *conn) {
    auto *tc = static_cast<tlsConnection *>(conn);
    return tc->err[0] != '\0' ? tc->err : strerror(errno);
}

static bool tlsEstablished(const connection *conn) {
    return static_cast<const tlsConnection *>(conn)->state == TLS_CONN_READY;
}

static const connType tls_conn_type = {
    .read = tlsRead,
    .write = tlsWrite,
    .set_read_handler = tlsSetReadHandler,
    .set_write_handler = tlsSetWriteHandler,
    .close = tlsClose,
    .last_error = tlsLastError,
    .established = tlsEstablished,
};

// Calls an owner's handler; false when the connection was closed in it (it
// is freed here then and must not be touched again).
static bool tlsCallHandler(tlsConnection *tc, aeFileProc *proc, void *data, int mask) {
    if (proc == nullptr) {
        return true;
    }
    tc->depth++;
    proc(server.el, tc->fd, data, mask);
    tc->depth--;
    if ((tc->flags & TLS_CLOSED) && tc->depth == 0) {
        zfree(tc);
        return false;
    }
    return !(tc->flags & TLS_CLOSED);
}

static void tlsHandshake(tlsConnection *tc) {
    ERR_clear_error();
    errno = 0;
    int r = SSL_do_handshake(tc->ssl);
    tc->flags &= ~TLS_HANDSHAKE_WANTS_WRITE;
    if (r == 1) {
        tc->state = TLS_CONN_READY;
        tlsUpdateEvents(tc);
        tlsNotePending(tc);
        return;
    }
    int e = SSL_get_error(tc->ssl, r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        if (e == SSL_ERROR_WANT_WRITE) {
            tc->flags |= TLS_HANDSHAKE_WANTS_WRITE;
        }
        tlsUpdateEvents(tc);
        return;
    }
    tlsFail(tc, e, "TLS handshake failed");
}

// The one event procedure of a TLS connection: it drives the handshake, and
// afterwards routes readiness to the handler that waits for it, which is the
// other one when a read or write of the TLS library wants the opposite
// direction.
static void tlsEventHandler(aeEventLoop * /*el*/, int /*fd*/, void *data, int mask) {
    auto *tc = static_cast<tlsConnection *>(data);
    if (tc->state == TLS_CONN_HANDSHAKE) {
        tlsHandshake(tc);
        // The owner learns of a failed handshake through its read handler,
        // whose read reports the failure.
        if (tc->state == TLS_CONN_FAILED) {
            tlsCallHandler(tc, tc->read_proc, tc->read_data, AE_READABLE);
        }
        return;
    }
    if (tc->state != TLS_CONN_READY) {
        return;
    }
    if (mask & AE_READABLE) {
        bool alive = (tc->flags & TLS_WRITE_WANTS_READ)
                         ? tlsCallHandler(tc, tc->write_proc, tc->write_data, AE_WRITABLE)
                         : tlsCallHandler(tc, tc->read_proc, tc->read_data, AE_READABLE);
        if (!alive) {
            return;
        }
    }
    if ((mask & AE_WRITABLE) && tc->state == TLS_CONN_READY) {
        if (tc->flags & TLS_READ_WANTS_WRITE) {
            tlsCallHandler(tc, tc->read_proc, tc->read_data, AE_READABLE);
        } else {
            tlsCallHandler(tc, tc->write_proc, tc->write_data, AE_WRITABLE);
        }
    }
}

// A connection in its handshake over fd, from ctx; null when there is no
// context or the library cannot allocate the session.
static tlsConnection *tlsCreate(SSL_CTX *ctx, int fd);

// A bus link is one of a few per node and busy: its buffers stay, rather
// than being given back and taken again around every read and write.
static tlsConnection *tlsCreatePeer(SSL_CTX *ctx, int fd) {
    tlsConnection *tc = tlsCreate(ctx, fd);
    if (tc != nullptr) {
        SSL_clear_mode(tc->ssl, SSL_MODE_RELEASE_BUFFERS);
    }
    return tc;
}

static tlsConnection *tlsCreate(SSL_CTX *ctx, int fd) {
    if (ctx == nullptr) {
        return nullptr;
    }
    SSL *ssl = SSL_new(ctx);
    if (ssl == nullptr || SSL_set_fd(ssl, fd) != 1) {
        SSL_free(ssl);
        ERR_clear_error();
        return nullptr;
    }
    auto *tc = static_cast<tlsConnection *>(zcalloc(sizeof(tlsConnection)));
    tc->type = &tls_conn_type;
    tc->fd = fd;
    tc->ssl = ssl;
    tc->state = TLS_CONN_HANDSHAKE;
    return tc;
}

connection *connCreateAcceptedTls(int fd) {
    tlsConnection *tc = tlsCreate(tls_ctx, fd);
    if (tc != nullptr) {
        SSL_set_accept_state(tc->ssl);
    }
    return tc;
}

connection *connCreateAcceptedTlsPeer(int fd) {
    if (!server.tls_cluster) {
        return nullptr;
    }
    tlsConnection *tc = tlsCreatePeer(tls_ctx, fd);
    if (tc != nullptr) {
        // A node must prove itself whatever tls-auth-clients asks of
        // clients.
        SSL_set_verify(tc->ssl, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
        SSL_set_accept_state(tc->ssl);
    }
    return tc;
}

connection *connCreateConnectingTlsPeer(int fd) {
    tlsConnection *tc = tlsCreatePeer(tls_client_ctx, fd);
    if (tc != nullptr) {
        SSL_set_connect_state(tc->ssl);
        // The client speaks first, once the connection is up: the first
        // event to wait for is writability.
        tc->flags |= TLS_HANDSHAKE_WANTS_WRITE;
    }
    return tc;
}

void tlsProcessPendingInput() {
    // Each pass serves every listed connection once; a read consumes input,
    // so the list empties. The bound keeps a handler that stops reading
    // from holding the loop: what is left waits for the next pass.
    for (int pass = 0; pass < 16 && tls_pending_head != nullptr; pass++) {
        size_t n = 0;
        for (tlsConnection *tc = tls_pending_head; tc != nullptr; tc = tc->pending_next) {
            n++;
        }
        // Every member is pinned while the batch runs: one handler may close
        // another client's connection.
        auto **batch = static_cast<tlsConnection **>(zmalloc(n * sizeof(tlsConnection *)));
        size_t j = 0;
        for (tlsConnection *tc = tls_pending_head; tc != nullptr; tc = tc->pending_next) {
            tc->depth++;
            batch[j++] = tc;
        }
        for (j = 0; j < n; j++) {
            tlsConnection *tc = batch[j];
            if ((tc->flags & TLS_CLOSED) || !tc->pending) {
                continue;
            }
            tlsPendingRemove(tc);
            tlsCallHandler(tc, tc->read_proc, tc->read_data, AE_READABLE);
        }
        for (j = 0; j < n; j++) {
            tlsConnection *tc = batch[j];
            tc->depth--;
            if ((tc->flags & TLS_CLOSED) && tc->depth == 0) {
                zfree(tc);
            }
        }
        zfree(batch);
    }
}
