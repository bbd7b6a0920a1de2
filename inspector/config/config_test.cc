/*
 * Pins the default configuration values, the language filter and the way a configuration rides on
 * a cancellation context. The context tests stack derived contexts and look the configuration up
 * from several depths, then check that cancelling the root reaches the top. The tests share no
 * state.
 */
#include "inspector/config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace inspector::config {
namespace {

TEST(ConfigTest, Defaults) {
  Config c = Default();
  EXPECT_EQ(c.verbose, 0);
  EXPECT_EQ(c.languages, (std::vector<std::string>{"python", "r"}));
  EXPECT_TRUE(c.python_paths.empty());
  EXPECT_TRUE(c.r_paths.empty());
  EXPECT_EQ(c.max_symlink_depth, 20);
  EXPECT_EQ(c.pet_executable_path,
            "/usr/lib/tolvane-server/bin/meridane-server/bundled/extensions/meridane-python/python-env-tools/pet");
  EXPECT_EQ(c.command_timeout, 10);
  EXPECT_FALSE(c.enumerate_packages);
  EXPECT_EQ(c.package_command_timeout, 120);
  EXPECT_FALSE(c.run_as.has_value());
}

TEST(ConfigTest, ShouldInspectLanguage) {
  struct Case {
    std::vector<std::string> languages;
    std::string asked;
    bool want;
  };
  const Case cases[] = {
      {{}, "r", true},
      {{}, "python", true},
      {{"python", "r"}, "r", true},
      {{"r"}, "python", false},
      {{"R"}, "r", false},  // exact, case-sensitive
      {{"Python"}, "python", false},
      {{"julia"}, "r", false},
  };
  for (const Case& c : cases) {
    // A bare Config rather than Default(), so the row's list alone decides: {} gives true for "r",
    // while {"r"} gives false for "python".
    Config cfg;
    cfg.languages = c.languages;
    EXPECT_EQ(cfg.ShouldInspectLanguage(c.asked), c.want) << c.asked << " in " << testing::PrintToString(c.languages);
  }
}

TEST(ConfigTest, TravelsWithDerivedContextsAndIsShared) {
  auto cfg = std::make_shared<Config>(Default());
  base::CancelContext parent = base::WithCancel(base::Context::Background());
  base::Context with = WithConfig(parent.ctx(), cfg);
  // The hour far outlasts the test, so the Done() seen through this chain at the end comes from
  // parent.Cancel(), not from the timeout.
  base::CancelContext child = base::WithTimeout(with, std::chrono::hours(1));
  // An unrelated value on top makes the lookup pass both this layer and the timeout layer before
  // it reaches the configuration.
  base::Context other_value = base::WithValue(child.ctx(), base::ContextKey<int>("other"), 1);

  EXPECT_EQ(FromContext(with).get(), cfg.get());  // the same record, not a copy
  EXPECT_EQ(FromContext(child.ctx()).get(), cfg.get());
  EXPECT_EQ(FromContext(other_value).get(), cfg.get());

  // Cancellation still comes from the context the configuration was attached to.
  EXPECT_FALSE(with.Done());
  parent.Cancel();
  EXPECT_TRUE(with.Done());
  EXPECT_TRUE(other_value.Done());
}

TEST(ConfigTest, MissingConfigurationThrowsLogicError) {
  // The last entry attaches a null pointer: that must count as missing and throw, not come back as
  // a null configuration.
  const base::Context contexts[] = {
      base::Context::Background(),
      base::WithValue(base::Context::Background(), base::ContextKey<int>("unrelated"), 7),
      WithConfig(base::Context::Background(), nullptr),
  };
  for (const base::Context& ctx : contexts) {
    try {
      (void)FromContext(ctx);
      // Records the failure without throwing, so the handler is skipped and the remaining contexts
      // are still tried.
      ADD_FAILURE() << "no exception";
    } catch (const std::logic_error& e) {
      EXPECT_STREQ(e.what(), "context does not contain configuration");
      EXPECT_NE(dynamic_cast<const MissingConfigError*>(&e), nullptr);
    }
  }
}

}  // namespace
}  // namespace inspector::config
