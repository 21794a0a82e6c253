#pragma once
// A connection's byte stream (a client's, or a cluster bus link's):
// reading, writing, closing and the registration of its read and write
// handlers, behind one table of operations. Plain sockets implement it here; TLS implements it in tls.cpp.
// The protocol code above sees only this interface and does not know which
// kind it speaks. A connection owns its descriptor and closes it.
//
// Main thread only.

#include <cstddef>
#include <sys/types.h>

#include "ae.h"

struct connection;

// The operations of one kind of connection.
struct connType {
    // As read(2)/write(2): bytes moved, 0 for end of stream (read), or -1
    // with errno set; EAGAIN means "call again when the handler next runs".
    ssize_t (*read)(connection *conn, void *buf, size_t len);
    ssize_t (*write)(connection *conn, const void *buf, size_t len);
    // Installs (proc not null) or removes the handler; AE_ERR when the event
    // cannot be registered. The handler is called with the descriptor and
    // data as an event-loop file procedure.
    int (*set_read_handler)(connection *conn, aeFileProc *proc, void *data);
    int (*set_write_handler)(connection *conn, aeFileProc *proc, void *data);
    // Closes the descriptor and releases the connection. Safe from inside
    // the connection's own handlers.
    void (*close)(connection *conn);
    // The reason of the last failed read or write, for the log.
    const char *(*last_error)(connection *conn);
    // Whether the connection carries data yet: a plain socket always does,
    // TLS once its handshake has completed. A failed handshake never does.
    bool (*established)(const connection *conn);
};

struct connection {
    const connType *type;
    int fd;
    aeFileProc *read_proc;   // installed read handler, or null
    void *read_data;
    aeFileProc *write_proc;  // installed write handler, or null
    void *write_data;
};

// A plain socket connection over an accepted or connecting descriptor.
connection *connCreateSocket(int fd);

inline ssize_t connRead(connection *conn, void *buf, size_t len) {
    return conn->type->read(conn, buf, len);
}
inline ssize_t connWrite(connection *conn, const void *buf, size_t len) {
    return conn->type->write(conn, buf, len);
}
inline int connSetReadHandler(connection *conn, aeFileProc *proc, void *data) {
    return conn->type->set_read_handler(conn, proc, data);
}
inline int connSetWriteHandler(connection *conn, aeFileProc *proc, void *data) {
    return conn->type->set_write_handler(conn, proc, data);
}
inline void connClose(connection *conn) {
    conn->type->close(conn);
}
inline const char *connLastError(connection *conn) {
    return conn->type->last_error(conn);
}
inline bool connIsEstablished(const connection *conn) {
    return conn->type->established(conn);
}
// AE_READABLE and AE_WRITABLE for the handlers installed.
inline int connGetHandlers(const connection *conn) {
    return (conn->read_proc != nullptr ? AE_READABLE : 0) | (conn->write_proc != nullptr ? AE_WRITABLE : 0);
}
