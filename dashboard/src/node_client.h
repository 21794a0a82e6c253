// The poller's connection to a node, over the tarnex client library.
#pragma once

#include <memory>
#include <string>

#include "poller.h"

namespace dash {

// Connects to host:port (AUTH with password when not empty, as user when
// user is not empty); time-out in seconds for the connect and for each
// reply. Throws std::runtime_error.
std::unique_ptr<NodeClient> connectNode(const std::string &host, int port, const std::string &user,
                                        const std::string &password, double timeout);

}  // namespace dash
