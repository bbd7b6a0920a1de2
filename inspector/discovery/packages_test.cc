#include "inspector/discovery/packages.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <stdexcept>

#include "inspector/discovery/fake_interpreters_test_util.h"
#include "inspector/pkgaudit/fake_runner_test_util.h"
#include "tests/matchers.h"
#include "tests/test_util.h"

namespace inspector::discovery {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

// No link is involved, so the root executable is simply the executable.
models::InterpreterRef Interp(std::string type, std::string exe, std::string version) {
  auto i = std::make_shared<models::Interpreter>();
  i->type = std::move(type);
  i->executable = std::move(exe);
  i->root_executable = i->executable;
  i->version = std::move(version);
  return i;
}

// Builds the text a fake R prints: the library path after the first marker, then one row per
// package after the second, with directory, name and version separated by the byte 0x1f.
std::string RListing(const std::string& lib, const std::vector<std::pair<std::string, std::string>>& pkgs) {
  std::string s = "__KTQ_LIBPATHS__\n" + lib + "\n__KTQ_PKGS__\n";
  for (const auto& [name, version] : pkgs) s += lib + "\x1f" + name + "\x1f" + version + "\n";
  return s;
}

// One string per location, as in "/lib|r|4|x=1,", with packages in the order they are held.
std::vector<std::string> Summary(const std::vector<pkgaudit::Location>& locs) {
  std::vector<std::string> out;
  for (const auto& l : locs) {
    std::string s = l.location + "|" + l.language + "|" + l.language_version + "|";
    for (const auto& p : l.packages) s += p.name + "=" + p.version + ",";
    out.push_back(s);
  }
  return out;
}

TEST(MergePackagesTest, AddsOnlyNewNamesAndKeepsOrder) {
  const std::vector<pkgaudit::Package> held{{"b", "1", {}, "t1"}, {"d", "1", {}, {}}};
  EXPECT_EQ(internal::mergePackages(held, {}).size(), 2u);
  // The held "d" beats version 9, and the first "a" beats the second. "D" counts as a new name and
  // sorts ahead of "a" because names compare by byte.
  std::vector<pkgaudit::Package> merged = internal::mergePackages(
      held, {{"d", "9", {}, "t9"}, {"a", "2", {}, "t2"}, {"D", "3", {}, {}}, {"a", "5", {}, {}}});
  std::vector<std::string> names;
  for (const auto& p : merged) names.push_back(p.name + "=" + p.version + "@" + p.modified.value_or("-"));
  EXPECT_THAT(names, ElementsAre("D=3@-", "a=2@t2", "b=1@t1", "d=1@-"));
}

// Two R interpreters share a site library; a Python reports the same
// directory; an interpreter of another type and an absent entry are ignored.
TEST(EnumerateTest, MergesByLocationAndLanguage) {
  testutil::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  std::string site = dir.path() + "/site";
  std::filesystem::create_directories(site);
  std::string opt_r =
      fakes::WriteFakeR(dir.path() + "/opt/R/4.3.1/bin/R", "", RListing(site, {{"shared", "2.0"}, {"a", "1.0"}}));
  std::string usr_r = fakes::WriteFakeR(dir.path() + "/usr/bin/R", "",
                                        RListing(site, {{"b", "1.0"}, {"shared", "9.9"}}) + dir.path() +
                                            "/other\x1f"
                                            "only\x1f"
                                            "1\n");
  std::string py = fakes::WriteFakePython(
      dir.path() + "/py/bin/python", "[{\"name\": \"shared\", \"version\": \"3\", \"location\": \"" + site + "\"}]");
  std::string broken = fakes::WriteFakeR(dir.path() + "/a-broken/R", "", "no markers");

  std::vector<models::InterpreterRef> given = {
      Interp("r", usr_r, "4.2.2"),       Interp("python", py, "3.11"), nullptr,
      Interp("ruby", "/bin/false", "3"), Interp("r", opt_r, "4.3.1"),  Interp("r", broken, "4.0.0")};
  std::vector<models::InterpreterRef> before = given;
  config::Config cfg = config::Default();
  std::vector<pkgaudit::Location> got = EnumeratePackages(fakes::WithCfg(cfg), given);
  EXPECT_EQ(given, before);  // the caller's list is not reordered
  EXPECT_THAT(Summary(got), ElementsAre(dir.path() + "/other|r|4.2.2|only=1,", site + "|python|3.11|shared=3,",
                                        site + "|r|4.3.1|a=1.0,b=1.0,shared=2.0,"));
  // Listed one after the other or side by side, the merge is the same.
  base::Context ctx = fakes::WithCfg(cfg);
  for (size_t parallel : {1, 2, 4, 8}) {
    SCOPED_TRACE(parallel);
    PackageEnumerator with(ctx, pkgaudit::NewEnumeratorWith(pkgaudit::NewExecCommandRunnerAs(fakes::OwnIdentity()), 120),
                           parallel);
    EXPECT_EQ(Summary(with.Enumerate(given)), Summary(got));
  }
}

// Interpreters whose listings wait for one another: they run side by side,
// as many at once as the enumerator allows and no more.
TEST(EnumerateTest, ListingsRunSideBySide) {
  std::string listing = RListing("/lib", {{"x", "1"}});
  std::vector<models::InterpreterRef> ten;
  for (int i = 0; i < 10; ++i) ten.push_back(Interp("r", "/r" + std::to_string(i), "4"));
  for (size_t parallel : {1, 4}) {
    SCOPED_TRACE(parallel);
    std::mutex mu;
    std::condition_variable cv;
    size_t running = 0, most = 0, started = 0;
    fakes::ScriptedRunner runner(std::vector<pkgaudit::CommandOutput>(10, {listing, base::Error()}),
                                 [&](size_t, const base::Context&) {
                                   std::unique_lock<std::mutex> l(mu);
                                   most = std::max(most, ++running);
                                   ++started;
                                   cv.notify_all();
                                   // Waits for the others of its batch (the last one may be
                                   // smaller); one after the other, it would wait in vain.
                                   cv.wait_for(l, std::chrono::seconds(5),
                                               [&] { return running >= parallel || started == 10; });
                                   --running;
                                 });
    PackageEnumerator e(base::Context(), runner.enumerator(), parallel);
    EXPECT_THAT(Summary(e.Enumerate(ten)), ElementsAre("/lib|r|4|x=1,"));
    EXPECT_EQ(runner.calls().size(), 10u);
    EXPECT_EQ(most, parallel);
  }
}

// What a listing throws reaches the caller, once every listing has ended.
TEST(EnumerateTest, ExceptionOfAListingIsThrownAfterTheOthersEnd) {
  std::string listing = RListing("/lib", {{"x", "1"}});
  std::vector<models::InterpreterRef> six;
  for (int i = 0; i < 6; ++i) six.push_back(Interp("r", "/r" + std::to_string(i), "4"));
  std::atomic<int> ended{0};
  fakes::ScriptedRunner runner(std::vector<pkgaudit::CommandOutput>(6, {listing, base::Error()}),
                               [&](size_t call, const base::Context&) {
                                 if (call == 1) throw std::runtime_error("listing broke");
                                 ++ended;
                               });
  PackageEnumerator e(base::Context(), runner.enumerator(), 4);
  EXPECT_THROW(e.Enumerate(six), std::runtime_error);
  EXPECT_EQ(ended.load(), 5);
}

TEST(EnumerateTest, EndedContextGivesNothing) {
  std::string listing = RListing("/lib", {{"x", "1"}});
  std::vector<models::InterpreterRef> five;
  for (int i = 0; i < 5; ++i) five.push_back(Interp("r", "/r" + std::to_string(i), "4"));

  base::CancelContext cancel = base::WithCancel(base::Context());
  auto canceler = cancel.Canceler();
  fakes::ScriptedRunner runner(std::vector<pkgaudit::CommandOutput>(5, {listing, base::Error()}),
                               [canceler](size_t call, const base::Context&) {
                                 if (call == 2) canceler();  // while the third is being listed
                               });
  PackageEnumerator e(cancel.ctx(), runner.enumerator(), 1);
  EXPECT_THAT(e.Enumerate(five), IsEmpty());
  EXPECT_EQ(runner.calls().size(), 3u);

  // Side by side, many interpreters, cancelled in the middle: nothing, and
  // no listing starts after the cancellation was seen.
  std::vector<models::InterpreterRef> many;
  for (int i = 0; i < 40; ++i) many.push_back(Interp("r", "/r" + std::to_string(i), "4"));
  // The hook runs after its call was counted, so other listings may be
  // counted before it cancels: the bound is taken from the count the
  // cancellation saw.
  base::CancelContext cancel_many = base::WithCancel(base::Context());
  auto cancel_many_now = cancel_many.Canceler();
  const fakes::ScriptedRunner* counted = nullptr;
  std::atomic<size_t> at_cancel{0};
  fakes::ScriptedRunner parallel_runner(std::vector<pkgaudit::CommandOutput>(40, {listing, base::Error()}),
                                        [&counted, &at_cancel, cancel_many_now](size_t call, const base::Context&) {
                                          if (call != 9) return;
                                          cancel_many_now();
                                          at_cancel = counted->calls().size();
                                        });
  counted = &parallel_runner;
  PackageEnumerator side_by_side(cancel_many.ctx(), parallel_runner.enumerator(), 4);
  EXPECT_THAT(side_by_side.Enumerate(many), IsEmpty());
  // Each of the other three workers may still have passed its check.
  EXPECT_LE(parallel_runner.calls().size(), at_cancel.load() + 3u);

  fakes::ScriptedRunner all(std::vector<pkgaudit::CommandOutput>(5, {listing, base::Error()}));
  EXPECT_THAT(Summary(PackageEnumerator(base::Context(), all.enumerator()).Enumerate(five)),
              ElementsAre("/lib|r|4|x=1,"));
}

}  // namespace
}  // namespace inspector::discovery
