#include "inspector/discovery/locations.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "inspector/discovery/fake_interpreters_test_util.h"
#include "inspector/pkgaudit/fake_runner_test_util.h"
#include "tests/test_util.h"

namespace discovery {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

models::InterpreterRef Interp(std::string type, std::string exe) {
  auto i = std::make_shared<models::Interpreter>();
  i->type = std::move(type);
  i->executable = std::move(exe);
  return i;
}

std::vector<std::string> Summary(const std::vector<models::InterpreterLocations>& recs) {
  std::vector<std::string> out;
  for (const auto& r : recs) {
    std::string s = r.interpreter->executable + ":";
    if (!r.locations) {
      s += "absent";
    } else {
      for (const auto& l : *r.locations) s += l + ",";
    }
    out.push_back(s);
  }
  return out;
}

TEST(DiscoverLocationsTest, OneRecordPerInterpreterSorted) {
  testutil::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  std::string r =
      fakes::WriteFakeR(dir.path() + "/b/R", "", "Loading...\n__KTQ_LIBPATHS__\n/r/site\n/r/lib\n__KTQ_PKGS__");
  std::string py = fakes::WriteFakePython(dir.path() + "/a/python", "[]",
                                          "Warning: deprecated\n[\"/p/site\", \"/p/site\", \"/p/plat \", \"rel\"]");
  std::string broken = fakes::WriteFakePython(dir.path() + "/c/python", "[]", "[\"/x\"]\ntrailing noise");
  auto ri = Interp("r", r);
  std::vector<models::InterpreterRef> given = {ri, Interp("julia", "/bin/false"), nullptr, Interp("python", broken),
                                               Interp("python", py)};
  auto recs = DiscoverLocations(fakes::WithCfg(config::Default()), given);
  EXPECT_THAT(Summary(recs), ElementsAre(py + ":/p/plat,/p/site,", r + ":/r/lib,/r/site,", broken + ":absent"));
  EXPECT_EQ(recs[1].interpreter, ri);  // the caller's own object
  EXPECT_THAT(DiscoverLocations(fakes::WithCfg(config::Default()), {}), IsEmpty());
}

TEST(DiscoverLocationsTest, EndedContextKeepsWhatItHas) {
  std::vector<models::InterpreterRef> five;
  for (int i = 0; i < 5; ++i) five.push_back(Interp("python", "/p" + std::to_string(i)));
  base::CancelContext cancel = base::WithCancel(base::Context());
  auto canceler = cancel.Canceler();
  fakes::ScriptedRunner runner(std::vector<pkgaudit::CommandOutput>(5, {"[\"/site\"]", base::Error()}),
                               [canceler](size_t call, const base::Context&) {
                                 if (call == 1) canceler();  // the second answers, then the context has ended
                               });
  auto recs = discoverLocationsWith(runner.enumerator(), cancel.ctx(), five);
  EXPECT_THAT(Summary(recs), ElementsAre("/p0:/site,", "/p1:/site,"));
}

}  // namespace
}  // namespace discovery
