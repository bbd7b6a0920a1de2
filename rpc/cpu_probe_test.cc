// OpenSSL's CPU probe: skipped at load, run by the first TLS set-up.
#include <gtest/gtest.h>

#include "base/context.h"
#include "rpc/rpc.h"
#include "rpc/transport.h"

// OpenSSL's record of the CPU's features, filled in by its probe.
extern "C" unsigned int OPENSSL_ia32cap_P[];

namespace rpc {
namespace {

// Set in the first word by every probe, whatever the CPU.
constexpr unsigned int kProbed = 1u << 10;
// SSE2, which every x86-64 CPU has.
constexpr unsigned int kSSE2 = 1u << 26;

TEST(CpuProbeTest, RunsAtTheFirstTLSSetUpNotAtLoad) {
  EXPECT_EQ(OPENSSL_ia32cap_P[0], 0u) << "the probe ran at load";

  // Nothing listens on port 1; the TLS settings are made before the connect.
  Client client = NewClientWithHTTPClient(NewTransport(TransportOptions{}), "https://127.0.0.1:1", "c");
  EXPECT_FALSE(client.Call(base::Context::Background(), "/id_token").ok());

  EXPECT_NE(OPENSSL_ia32cap_P[0] & kProbed, 0u) << "the TLS set-up did not run the probe";
  EXPECT_NE(OPENSSL_ia32cap_P[0] & kSSE2, 0u) << "the probe found no SSE2";
}

}  // namespace
}  // namespace rpc
