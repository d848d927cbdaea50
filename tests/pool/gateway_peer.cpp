#include "pool/gateway_peer.h"

#include <stdexcept>

namespace korvane::testing {

namespace {

std::string socket_path_in(const std::string& dir, const GatewayPeerOptions& options) {
  std::string path = dir + "/" + options.socket_name;
  if (options.socket_path_length > path.size()) path.insert(dir.size() + 1, options.socket_path_length - path.size(), 'x');
  return path;
}

}  // namespace

GatewayPeer::GatewayPeer(const std::string& scenario_json, GatewayPeerOptions options)
    : PeerProcess("test_gateway.py", scenario_json, [&](const std::string& dir) {
        std::vector<std::string> args = {"--socket", socket_path_in(dir, options), "--backlog",
                                         std::to_string(options.backlog)};
        if (!options.accept) args.push_back("--no-accept");
        if (options.listen_as_uid >= 0) {
          args.insert(args.end(), {"--listen-as-uid", std::to_string(options.listen_as_uid)});
        }
        return args;
      }),
      socket_path_(socket_path_in(dir(), options)) {
  if (ready_line() != "ready") throw std::runtime_error("unexpected test gateway output: " + ready_line());
}

}  // namespace korvane::testing
