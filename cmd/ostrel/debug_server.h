// The optional debug server: the process-wide DefaultRouteTable served on
// its own TCP address beside the front service. A failure to listen is
// silent and changes nothing for the front service.
#pragma once

#include <string>

#include "server/front_server.h"

namespace ostrel {

void StartDebugServer(Shards& shards, const std::string& address);

}  // namespace ostrel
