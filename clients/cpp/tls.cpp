// TLS for the client library: the shared context, and the transport that
// reads, writes and shakes hands over a plain or TLS socket without
// blocking.
#include "tarnex/client.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>

namespace tarnex {

namespace {

// The first reason OpenSSL queued for the last failure, the root cause
// (those after it name the layers it went through), without the numeric
// code; the queue is left empty.
std::string sslReasons() {
    unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (e == 0) {
        return "unknown TLS error";
    }
    if (ERR_SYSTEM_ERROR(e)) {
        return strerror(ERR_GET_REASON(e));
    }
    const char *reason = ERR_reason_error_string(e);
    if (reason != nullptr) {
        return reason;
    }
    char buf[256];
    ERR_error_string_n(e, buf, sizeof(buf));
    return buf;
}

bool isAddress(const std::string &host) {
    unsigned char buf[sizeof(struct in6_addr)];
    return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// A key under a passphrase is refused rather than prompted for on the
// terminal: a library must not read the user's keyboard.
int noPassphrase(char * /*buf*/, int /*size*/, int /*rwflag*/, void * /*userdata*/) {
    return 0;
}

// The socket BIO of the sessions: OpenSSL's own writes with write(2), which
// raises SIGPIPE when the server has gone; send with MSG_NOSIGNAL does not,
// so a closed connection is an error the caller sees, not a killed program.
int sockBioWrite(BIO *b, const char *data, int len) {
    int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
    BIO_clear_retry_flags(b);
    ssize_t n;
    do {
        n = send(fd, data, static_cast<size_t>(len), MSG_NOSIGNAL);
    } while (n == -1 && errno == EINTR);
    if (n == -1 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        BIO_set_retry_write(b);
    }
    return static_cast<int>(n);
}

int sockBioRead(BIO *b, char *data, int len) {
    int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
    BIO_clear_retry_flags(b);
    ssize_t n;
    do {
        n = ::read(fd, data, static_cast<size_t>(len));
    } while (n == -1 && errno == EINTR);
    if (n == -1 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        BIO_set_retry_read(b);
    }
    return static_cast<int>(n);
}

long sockBioCtrl(BIO * /*b*/, int cmd, long /*num*/, void * /*ptr*/) {
    // Writes go straight to the socket: nothing is ever held to flush.
    return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

const BIO_METHOD *sockBioMethod() {
    static BIO_METHOD *method = [] {
        BIO_METHOD *m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tarnex socket");
        if (m != nullptr) {
            BIO_meth_set_write(m, sockBioWrite);
            BIO_meth_set_read(m, sockBioRead);
            BIO_meth_set_ctrl(m, sockBioCtrl);
        }
        return m;
    }();
    return method;
}

}  // namespace

std::string *tlsOptionField(TlsOptions &opts, std::string_view option) {
    if (option == "--cacert") {
        return &opts.ca_file;
    }
    if (option == "--cacert-dir") {
        return &opts.ca_dir;
    }
    if (option == "--cert") {
        return &opts.cert_file;
    }
    if (option == "--key") {
        return &opts.key_file;
    }
    if (option == "--sni") {
        return &opts.server_name;
    }
    return nullptr;
}

bool tlsFilesGiven(const TlsOptions &opts) {
    return !opts.ca_file.empty() || !opts.ca_dir.empty() || !opts.cert_file.empty() || !opts.key_file.empty() ||
           !opts.server_name.empty();
}

// ---------------------------------------------------------------------------
// Context

Result<std::shared_ptr<TlsContext>> TlsContext::create(const TlsOptions &opts) {
    if (!opts.key_file.empty() && opts.cert_file.empty()) {
        return Error{ErrorKind::Usage, "a TLS key file needs its certificate file"};
    }
    ERR_clear_error();
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    if (ctx == nullptr) {
        return Error{ErrorKind::Tls, "creating the TLS context: " + sslReasons()};
    }
    std::shared_ptr<TlsContext> t(new TlsContext());
    t->ctx_ = ctx;
    t->opts_ = opts;
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // A write may return after part of its bytes and be resumed from a
    // buffer that moved, as the callers' output buffers do.
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // One read takes what the socket holds, not one record header and then
    // its body: half the system calls. Bytes read ahead stay in the session
    // (Transport::buffered).
    SSL_CTX_set_read_ahead(ctx, 1);
    SSL_CTX_set_default_passwd_cb(ctx, noPassphrase);
    if (opts.verify_peer) {
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
        if (opts.ca_file.empty() && opts.ca_dir.empty()) {
            if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
                return Error{ErrorKind::Tls, "loading the system's CA certificates: " + sslReasons()};
            }
        } else if (SSL_CTX_load_verify_locations(ctx, opts.ca_file.empty() ? nullptr : opts.ca_file.c_str(),
                                                 opts.ca_dir.empty() ? nullptr : opts.ca_dir.c_str()) != 1) {
            return Error{ErrorKind::Tls, "loading CA certificates from " +
                                             (opts.ca_file.empty() ? opts.ca_dir : opts.ca_file) + ": " +
                                             sslReasons()};
        }
    }
    if (!opts.cert_file.empty()) {
        const std::string &key = opts.key_file.empty() ? opts.cert_file : opts.key_file;
        if (SSL_CTX_use_certificate_chain_file(ctx, opts.cert_file.c_str()) != 1) {
            return Error{ErrorKind::Tls, "loading the certificate " + opts.cert_file + ": " + sslReasons()};
        }
        if (SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1) {
            return Error{ErrorKind::Tls, "loading the private key " + key + ": " + sslReasons()};
        }
        if (SSL_CTX_check_private_key(ctx) != 1) {
            return Error{ErrorKind::Tls, "the private key " + key + " does not match the certificate " +
                                             opts.cert_file};
        }
    }
    return t;
}

TlsContext::~TlsContext() {
    SSL_CTX_free(ctx_);
}

// ---------------------------------------------------------------------------
// Transport

Transport::Transport(Transport &&other) noexcept
    : fd_(other.fd_), ssl_(other.ssl_), error_kind_(other.error_kind_), error_(std::move(other.error_)) {
    other.fd_ = -1;
    other.ssl_ = nullptr;
    other.error_kind_ = ErrorKind::None;
}

Transport &Transport::operator=(Transport &&other) noexcept {
    if (this != &other) {
        close();
        fd_ = other.fd_;
        ssl_ = other.ssl_;
        error_kind_ = other.error_kind_;
        error_ = std::move(other.error_);
        other.fd_ = -1;
        other.ssl_ = nullptr;
        other.error_kind_ = ErrorKind::None;
    }
    return *this;
}

void Transport::close() {
    if (ssl_ != nullptr) {
        // One try at close_notify, so the server sees an orderly end; not
        // after a failure, when the session must not be used again.
        if (error_kind_ == ErrorKind::None && SSL_is_init_finished(ssl_)) {
            SSL_shutdown(ssl_);
        }
        SSL_free(ssl_);
        ssl_ = nullptr;
        ERR_clear_error();
    }
    if (fd_ != -1) {
        ::close(fd_);
        fd_ = -1;
    }
    error_kind_ = ErrorKind::None;
    error_.clear();
}

long Transport::read(char *buf, size_t n, IoWait *wait) {
    *wait = IoWait::None;
    if (ssl_ == nullptr) {
        while (true) {
            ssize_t r = ::read(fd_, buf, n);
            if (r >= 0) {
                return static_cast<long>(r);
            }
            if (errno == EINTR) {
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                *wait = IoWait::Read;
                return -1;
            }
            error_kind_ = ErrorKind::Io;
            error_ = std::string("read error: ") + strerror(errno);
            return -2;
        }
    }
    ERR_clear_error();
    errno = 0;
    int r = SSL_read(ssl_, buf, static_cast<int>(std::min<size_t>(n, INT_MAX)));
    return r > 0 ? r : tlsFailure(r, wait);
}

long Transport::write(const char *buf, size_t n, IoWait *wait) {
    *wait = IoWait::None;
    if (ssl_ == nullptr) {
        while (true) {
            ssize_t r = send(fd_, buf, n, MSG_NOSIGNAL);
            if (r >= 0) {
                return static_cast<long>(r);
            }
            if (errno == EINTR) {
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                *wait = IoWait::Write;
                return -1;
            }
            error_kind_ = ErrorKind::Io;
            error_ = std::string("write error: ") + strerror(errno);
            return -2;
        }
    }
    if (n == 0) {
        return 0;
    }
    ERR_clear_error();
    errno = 0;
    int r = SSL_write(ssl_, buf, static_cast<int>(std::min<size_t>(n, INT_MAX)));
    if (r > 0) {
        return r;
    }
    long rv = tlsFailure(r, wait);
    if (rv == 0) {
        // A write cannot answer "closed": the caller would retry forever.
        error_kind_ = ErrorKind::Io;
        error_ = "connection closed by the server";
        return -2;
    }
    return rv;
}

long Transport::tlsFailure(int rv, IoWait *wait) {
    int saved = errno;
    switch (SSL_get_error(ssl_, rv)) {
    case SSL_ERROR_WANT_READ:
        *wait = IoWait::Read;
        return -1;
    case SSL_ERROR_WANT_WRITE:
        *wait = IoWait::Write;
        return -1;
    case SSL_ERROR_ZERO_RETURN:
        return 0;  // the server's close_notify
    case SSL_ERROR_SYSCALL:
        if (saved == 0 && ERR_peek_error() == 0) {
            return 0;  // end of file without close_notify
        }
        error_kind_ = ErrorKind::Io;
        error_ = saved != 0 ? std::string("TLS socket error: ") + strerror(saved) : "TLS error: " + sslReasons();
        return -2;
    default:
        break;
    }
    if (ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        ERR_clear_error();
        return 0;  // a server that closes without close_notify has still closed
    }
    error_kind_ = ErrorKind::Tls;
    error_ = "TLS error: " + sslReasons();
    return -2;
}

bool Transport::buffered() const {
    return ssl_ != nullptr && SSL_has_pending(ssl_) == 1;
}

// ---------------------------------------------------------------------------
// Handshake

bool Transport::startTls(const TlsContext &tls, const std::string &host) {
    ERR_clear_error();
    ssl_ = SSL_new(tls.native());
    if (ssl_ == nullptr) {
        error_kind_ = ErrorKind::Tls;
        error_ = "TLS session: " + sslReasons();
        return false;
    }
    const BIO_METHOD *method = sockBioMethod();
    BIO *bio = method == nullptr ? nullptr : BIO_new(method);
    if (bio == nullptr) {
        error_kind_ = ErrorKind::Tls;
        error_ = "TLS socket: " + sslReasons();
        return false;
    }
    BIO_set_data(bio, reinterpret_cast<void *>(static_cast<intptr_t>(fd_)));
    BIO_set_init(bio, 1);
    SSL_set_bio(ssl_, bio, bio);

    const TlsOptions &o = tls.options();
    std::string name = o.server_name.empty() ? std::string(host) : o.server_name;
    if (name.empty()) {
        return true;
    }
    bool address = isAddress(name);
    // An address is checked against the certificate's IP addresses, a name
    // against its DNS names (or its common name when it lists none).
    bool set = (address || SSL_set_tlsext_host_name(ssl_, name.c_str()) == 1) &&
               (!o.verify_peer || (address ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), name.c_str())
                                           : SSL_set1_host(ssl_, name.c_str())) == 1);
    if (!set) {
        error_kind_ = ErrorKind::Tls;
        error_ = "TLS server name " + name + ": " + sslReasons();
    }
    return set;
}

long Transport::handshake(IoWait *wait) {
    *wait = IoWait::None;
    ERR_clear_error();
    errno = 0;
    int rv = SSL_connect(ssl_);
    if (rv == 1) {
        return 1;
    }
    int saved = errno;
    int err = SSL_get_error(ssl_, rv);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        *wait = err == SSL_ERROR_WANT_READ ? IoWait::Read : IoWait::Write;
        return -1;
    }
    const char *closed = "TLS handshake failed: the server closed the connection (is it a TLS port?)";
    long verify = SSL_get_verify_result(ssl_);
    error_kind_ = ErrorKind::Tls;
    if (verify != X509_V_OK) {
        error_kind_ = ErrorKind::TlsVerify;
        error_ = std::string("TLS handshake failed: the server's certificate did not verify: ") +
                 X509_verify_cert_error_string(verify);
        ERR_clear_error();
    } else if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
        error_ = saved != 0 ? std::string("TLS handshake failed: ") + strerror(saved) : closed;
    } else if (ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        ERR_clear_error();
        error_ = closed;
    } else if (ERR_GET_REASON(ERR_peek_error()) == SSL_R_WRONG_VERSION_NUMBER) {
        // What a plain port's answer reads as.
        error_ = "TLS handshake failed: " + sslReasons() + " (is it a TLS port?)";
    } else {
        error_ = "TLS handshake failed: " + sslReasons();
    }
    return -2;
}

}  // namespace tarnex
