// Sequential SendPackageScan calls over the Unix socket, for bench/rpc_bench.sh.
//
//   rpc_bench --socket PATH [--count N] [--locations N] [--packages N]
//             [--cookie TEXT] [--dump-body FILE]
//
// Sends N calls one after another through one client (so over one kept-alive
// connection) and prints "calls=N seconds=S rps=R". --dump-body writes the
// exact request body (the envelope) to FILE first, so that another client can
// send the same bytes.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "rpc/rpc.h"

namespace {

rpc::PackageScanRequestBody MakeBody(int locations, int packages) {
  rpc::PackageScanRequestBody body;
  body.session = "bench-session-0001";
  body.image = "registry.example/images/session:latest";
  body.host = "bench-host";
  body.phase = "session-start";
  body.scan_time = "2024-03-05T07:08:09.012345Z";
  body.locations.emplace();
  for (int i = 0; i < locations; ++i) {
    rpc::PackageScanLocation l;
    bool r = i % 2 == 0;
    l.location = "/home/user/lib/" + std::string(r ? "R/x86_64-pc-linux-gnu-library/4.2/" : "python3.11/site-packages/") +
                 std::to_string(i);
    l.language = r ? "r" : "python";
    l.owner_uid = 1000;
    l.language_version = r ? "4.2.2" : "3.11.2";
    l.shared = i % 5 == 0;
    if (l.shared) {
      l.mount_type = "nfs";
      l.mount_source = "fileserver:/export/home";
      l.mount_point = "/home";
    }
    l.packages.emplace();
    for (int k = 0; k < packages; ++k) {
      l.packages->push_back({"package" + std::to_string(k), "1." + std::to_string(k) + ".0",
                             std::string("2024-01-0") + std::to_string(1 + k % 9) + "T10:00:00Z"});
    }
    body.locations->push_back(std::move(l));
  }
  return body;
}

}  // namespace

int main(int argc, char** argv) {
  std::string socket_path, cookie = "bench-cookie", dump;
  int count = 1000, locations = 200, packages = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    std::string value = argv[i + 1];
    if (flag == "--socket") {
      socket_path = value;
    } else if (flag == "--count") {
      count = std::atoi(value.c_str());
    } else if (flag == "--locations") {
      locations = std::atoi(value.c_str());
    } else if (flag == "--packages") {
      packages = std::atoi(value.c_str());
    } else if (flag == "--cookie") {
      cookie = value;
    } else if (flag == "--dump-body") {
      dump = value;
    } else {
      std::fprintf(stderr, "rpc_bench: unknown option %s\n", flag.c_str());
      return 2;
    }
  }
  if (socket_path.empty()) {
    std::fprintf(stderr, "usage: rpc_bench --socket PATH [--count N] [--locations N] [--packages N] "
                         "[--cookie TEXT] [--dump-body FILE]\n");
    return 2;
  }

  rpc::PackageScanRequestBody body = MakeBody(locations, packages);
  if (!dump.empty()) {
    // SendPackageScan gives locations without packages an empty list; the
    // bench body has a list everywhere already, so this is what it sends.
    std::ofstream(dump, std::ios::binary) << rpc::ScanEnvelope("/package_scan", body);
  }

  base::Result<rpc::Client> client = rpc::ClientFromEnv([&](const std::string& name) -> std::string {
    if (name == "QZ_SESSION_RPC_COOKIE") return cookie;
    if (name == "QZ_SERVER_RPC_SOCKET_PATH") return socket_path;
    return "";
  });
  if (!client.ok()) {
    std::fprintf(stderr, "rpc_bench: %s\n", client.error().message().c_str());
    return 1;
  }
  base::Context ctx;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    base::Error err = client->SendPackageScan(ctx, body);
    if (!err.ok()) {
      std::fprintf(stderr, "rpc_bench: call %d: %s\n", i, err.message().c_str());
      return 1;
    }
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("calls=%d seconds=%.3f rps=%.1f\n", count, seconds, count / seconds);
  return 0;
}
