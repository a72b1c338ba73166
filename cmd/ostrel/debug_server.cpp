#include "cmd/ostrel/debug_server.h"

#include <asio/co_spawn.hpp>

#include "server/route_table.h"

namespace ostrel {

void StartDebugServer(Shards& shards, const std::string& address) {
  Result<ListeningSocket> listener = Listen("tcp", address);
  if (!listener)
    return;
  // The server object and the socket live for the rest of the process.
  auto* server = new FrontServer(shards, DefaultRouteTable());
  auto* socket = new ListeningSocket(*listener);
  asio::co_spawn(shards.At(0), server->Serve(*socket), [](std::exception_ptr, Error) {});
}

}  // namespace ostrel
