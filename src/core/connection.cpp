#include "connection.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "server.h"
#include "zmalloc.h"

// A plain socket is the descriptor itself: every operation is the system
// call, and the handlers are registered with the event loop unchanged.

static ssize_t socketRead(connection *conn, void *buf, size_t len) {
    return read(conn->fd, buf, len);
}

static ssize_t socketWrite(connection *conn, const void *buf, size_t len) {
    return write(conn->fd, buf, len);
}

static int socketSetHandler(connection *conn, int mask, aeFileProc *proc, void *data) {
    if (proc == nullptr) {
        aeDeleteFileEvent(server.el, conn->fd, mask);
        return AE_OK;
    }
    return aeCreateFileEvent(server.el, conn->fd, mask, proc, data);
}

static int socketSetReadHandler(connection *conn, aeFileProc *proc, void *data) {
    int retval = socketSetHandler(conn, AE_READABLE, proc, data);
    if (retval == AE_OK) {
        conn->read_proc = proc;
        conn->read_data = data;
    }
    return retval;
}

static int socketSetWriteHandler(connection *conn, aeFileProc *proc, void *data) {
    int retval = socketSetHandler(conn, AE_WRITABLE, proc, data);
    if (retval == AE_OK) {
        conn->write_proc = proc;
        conn->write_data = data;
    }
    return retval;
}

static void socketClose(connection *conn) {
    if (conn->fd != -1) {
        aeDeleteFileEvent(server.el, conn->fd, AE_READABLE | AE_WRITABLE);
        close(conn->fd);
    }
    zfree(conn);
}

static const char *socketLastError(connection * /*conn*/) {
    return strerror(errno);
}

static bool socketEstablished(const connection * /*conn*/) {
    return true;
}

static const connType socket_conn_type = {
    .read = socketRead,
    .write = socketWrite,
    .set_read_handler = socketSetReadHandler,
    .set_write_handler = socketSetWriteHandler,
    .close = socketClose,
    .last_error = socketLastError,
    .established = socketEstablished,
};

connection *connCreateSocket(int fd) {
    auto *conn = static_cast<connection *>(zcalloc(sizeof(connection)));
    conn->type = &socket_conn_type;
    conn->fd = fd;
    return conn;
}
