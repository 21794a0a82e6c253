/*
 * Implements NodeClient over the tarnex library. connectNode opens the connection and
 * authenticates, then pipeline queues a batch of requests, flushes it and reads the replies back
 * in order. toJson gives each reply the JSON shape that the poller's helpers test for. Library
 * errors leave as std::runtime_error, on which the poller drops the client.
 */
#include "node_client.h"

#include <stdexcept>

#include <tarnex/client.h>

namespace dash {
namespace {

using nlohmann::json;

json toJson(const tarnex::Reply &r) {
    switch (r.type) {
    case tarnex::ReplyType::Status:
    case tarnex::ReplyType::Bulk:
        return r.str;
    case tarnex::ReplyType::Error:
        return json{{"error", r.str}};
    case tarnex::ReplyType::Integer:
        return r.integer;
    case tarnex::ReplyType::Nil:
        return nullptr;
    case tarnex::ReplyType::Array: {
        json a = json::array();
        for (const tarnex::Reply &e : r.elements) {
            a.push_back(toJson(e));
        }
        return a;
    }
    }
    // Reached only when type holds none of the enumerators above.
    return nullptr;
}

// One node, one connection: the poller reads every node itself, so there is
// no fail-over here; a lost connection is reported and reopened next poll.
class LibraryNodeClient : public NodeClient {
public:
    tarnex::Connection conn;

    std::vector<json> pipeline(const std::vector<std::vector<std::string>> &requests) override {
        for (const auto &r : requests) {
            conn.append(r);
        }
        if (tarnex::Error e = conn.flush(); !e.ok()) {
            throw std::runtime_error(e.message);
        }
        std::vector<json> out;
        out.reserve(requests.size());
        // One read per request keeps reply i matched to request i. A throw midway leaves replies
        // unread, so the caller must discard this client, as pollNode does.
        for (size_t i = 0; i < requests.size(); i++) {
            auto r = conn.read();
            if (!r.ok()) {
                throw std::runtime_error(r.error().message);
            }
            out.push_back(toJson(r.value()));
        }
        return out;
    }
};

}  // namespace

std::unique_ptr<NodeClient> connectNode(const std::string &host, int port, const std::string &user,
                                        const std::string &password, double timeout) {
    auto c = std::make_unique<LibraryNodeClient>();
    // Whole milliseconds: 0.25 becomes 250, and anything finer is cut off.
    auto ms = std::chrono::milliseconds(static_cast<long long>(timeout * 1000));
    tarnex::Endpoint ep;
    ep.host = host;
    ep.port = port;
    if (tarnex::Error e = c->conn.connect(ep, tarnex::Timeouts{.connect = ms, .read = ms, .write = ms}); !e.ok()) {
        throw std::runtime_error(e.message);
    }
    if (!password.empty()) {
        auto r = user.empty() ? c->conn.call({"AUTH", password}) : c->conn.call({"AUTH", user, password});
        if (!r.ok()) {
            throw std::runtime_error(r.error().message);
        }
        // ok() only says that a reply arrived; a refused AUTH is itself a reply, of the error
        // type.
        if (r.value().isError()) {
            // The server's own words; the password is never part of them.
            throw std::runtime_error(r.value().str);
        }
    }
    return c;
}

}  // namespace dash
