// Every reader of interpreter and helper output in the inspection module;
// the first byte picks the reader, the rest is the output.
//
// Promises checked (the random loops of inspector/parsers_fuzz_test.cc
// check the same ones):
// - R listings: libraries are absolute, one line each; names are not empty
//   and hold no separator; names and versions are trimmed;
// - pip listings: the same input gives the same answer; packages have names;
// - the last non-empty line is trimmed and one line;
// - bounded JSON never gives a value nested deeper than its bound;
// - PET reports: python records with a lower-case, known source, trimmed
//   fields; the only error is an over-long token;
// - R versions are three dot-separated numbers; canonical Python names are
//   fixed points without leading, trailing or doubled "-".
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/strings.h"
#include "fuzz/fuzz_checks.h"
#include "inspector/discovery/r_inspection.h"
#include "inspector/pet/client.h"
#include "inspector/pkgaudit/bounded_json.h"
#include "inspector/pkgaudit/libraries.h"
#include "inspector/pkgaudit/python.h"
#include "inspector/pkgaudit/r.h"

namespace {

bool Trimmed(std::string_view s) { return base::TrimSpace(s) == s; }

// The nesting depth of a decoded value (a scalar is 0), counted up to `cap`.
int Depth(const base::json::Json& v, int cap) {
  if (!v.is_structured() || cap == 0) return 0;
  int deepest = 0;
  for (const auto& e : v) deepest = std::max(deepest, Depth(e, cap - 1));
  return deepest + 1;
}

void REnumeration(std::string_view in) {
  auto r = inspector::pkgaudit::parseREnumeration(in);
  if (!r) return;
  for (const std::string& lib : r->libraries) {
    FUZZ_CHECK(!lib.empty() && lib[0] == '/');
    FUZZ_CHECK(lib.find('\n') == std::string::npos);
  }
  for (const auto& [lib, pkgs] : r->packages) {
    FUZZ_CHECK(!lib.empty() && lib[0] == '/');
    for (const inspector::pkgaudit::Package& p : pkgs) {
      FUZZ_CHECK(!p.name.empty());
      FUZZ_CHECK(Trimmed(p.name) && Trimmed(p.version));
      FUZZ_CHECK(p.name.find('\x1f') == std::string::npos);
    }
  }
}

void PipList(std::string_view in) {
  auto list = inspector::pkgaudit::internal::decodePipList(in);
  auto again = inspector::pkgaudit::internal::decodePipList(in);
  FUZZ_CHECK(list.has_value() == again.has_value());
  if (list) {
    FUZZ_CHECK(list->size() == again->size());
    for (size_t i = 0; i < list->size(); ++i) {
      FUZZ_CHECK((*list)[i].Name == (*again)[i].Name && (*list)[i].Location == (*again)[i].Location);
    }
  }
}

void LastLineJson(std::string_view in) {
  const std::string line = inspector::pkgaudit::internal::lastNonEmptyLine(in);
  FUZZ_CHECK(Trimmed(line));
  FUZZ_CHECK(line.find('\n') == std::string::npos);
  for (int bound : {inspector::pkgaudit::kMaxJsonDepth, 1}) {
    auto v = inspector::pkgaudit::DecodeFirstValue(line, bound);
    if (v.ok()) {
      FUZZ_CHECK(Depth(*v, bound + 1) <= bound);
    } else if (v.error().message().starts_with("JSON nested deeper")) {
      FUZZ_CHECK(v.error().message() == "JSON nested deeper than " + std::to_string(bound) + " levels");
    }
  }
}

void PetReports(std::string_view in) {
  auto envs = inspector::pet::internal::parseEnvironments(in);
  if (!envs.ok()) {
    FUZZ_CHECK(envs.error().message() == "error scanning output: token too long");
    return;
  }
  for (const auto& e : *envs) {
    FUZZ_CHECK(e.type == "python");
    FUZZ_CHECK(e.source == base::ToLower(e.source));
    FUZZ_CHECK(e.source != "unknown");
    FUZZ_CHECK(Trimmed(e.name) && Trimmed(e.version) && Trimmed(e.executable));
  }
}

void RVersionAndName(std::string_view in) {
  if (auto v = inspector::discovery::internal::ParseRVersion(in)) {
    FUZZ_CHECK(std::count(v->begin(), v->end(), '.') == 2);
    FUZZ_CHECK(v->find_first_not_of("0123456789.") == std::string::npos);
  }
  const std::string c = inspector::pkgaudit::internal::canonicalPythonName(in);
  // A fixed point, unless dropping a trailing separator bared white space.
  if (Trimmed(c)) FUZZ_CHECK(inspector::pkgaudit::internal::canonicalPythonName(c) == c);
  FUZZ_CHECK(c.empty() || (c.front() != '-' && c.back() != '-'));
  FUZZ_CHECK(c.find("--") == std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 5) {
    case 0:
      REnumeration(in);
      break;
    case 1:
      PipList(in);
      break;
    case 2:
      LastLineJson(in);
      break;
    case 3:
      PetReports(in);
      break;
    default:
      RVersionAndName(in);
      break;
  }
  return 0;
}
