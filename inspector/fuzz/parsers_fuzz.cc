// libFuzzer entry over every reader of outside output; the first byte picks
// the reader, the rest is the output. Built by the inspector_fuzz target when
// SUPERVISOR_LIBFUZZER is on (clang only), for example:
//   cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DSUPERVISOR_SANITIZE=ON \
//     -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link -DSUPERVISOR_LIBFUZZER=ON
//   ninja -C build-fuzz inspector_fuzz && build-fuzz/inspector/inspector_fuzz -max_total_time=60
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "inspector/discovery/r_inspection.h"
#include "inspector/pet/client.h"
#include "inspector/pkgaudit/bounded_json.h"
#include "inspector/pkgaudit/libraries.h"
#include "inspector/pkgaudit/python.h"
#include "inspector/pkgaudit/r.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 6) {
    case 0:
      (void)pkgaudit::parseREnumeration(in);
      break;
    case 1:
      (void)pkgaudit::decodePipList(in);
      break;
    case 2:
      (void)pet::parseEnvironments(in);
      break;
    case 3:
      (void)pkgaudit::DecodeFirstValue(pkgaudit::lastNonEmptyLine(in));
      break;
    case 4:
      (void)discovery::parseRVersion(in);
      break;
    default:
      (void)pkgaudit::canonicalPythonName(in);
      break;
  }
  return 0;
}
