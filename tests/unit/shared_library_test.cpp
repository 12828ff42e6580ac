// Libraries opened on first use: clear errors for a missing library or function, and a table
// loaded once however many threads ask at the same time.
#include "platform/os/shared_library.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace kivo::platform::os {
namespace {

using testing::AllOf;
using testing::HasSubstr;

constexpr const char* kMissingLibrary = "libkivo-no-such-library.so.7";
constexpr const char* kMathLibrary = "libm.so.6";

struct MathApi {
  double (*cos)(double);
};

TEST(SharedLibrary, NamesWhatIsMissing) {
  auto missing = SharedLibrary::open(kMissingLibrary);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error(), HasSubstr("the library libkivo-no-such-library.so.7 could not be loaded"));

  auto math = SharedLibrary::open(kMathLibrary);
  ASSERT_TRUE(math) << math.error();
  double (*absent)(double) = nullptr;
  auto bound = math->bind(absent, "kivo_no_such_function");
  ASSERT_FALSE(bound);
  EXPECT_THAT(bound.error(), HasSubstr("the library libm.so.6 has no function kivo_no_such_function"));
  EXPECT_EQ(absent, nullptr) << "a failed binding leaves the slot alone";

  // The first failure among several is the one reported.
  MathApi api{};
  auto all = all_bound({math->bind(api.cos, "cos"), math->bind(absent, "kivo_first_missing"),
                        math->bind(absent, "kivo_second_missing")});
  ASSERT_FALSE(all);
  EXPECT_THAT(all.error(), AllOf(HasSubstr("kivo_first_missing"), testing::Not(HasSubstr("kivo_second_missing"))));
  ASSERT_NE(api.cos, nullptr);
  EXPECT_EQ(api.cos(0.0), 1.0);
}

TEST(SharedLibrary, MovedHandleStaysUsable) {
  auto math = SharedLibrary::open(kMathLibrary);
  ASSERT_TRUE(math) << math.error();
  SharedLibrary moved = std::move(*math);
  MathApi api{};
  ASSERT_TRUE(moved.bind(api.cos, "cos"));
  EXPECT_EQ(api.cos(0.0), 1.0);
  EXPECT_EQ(moved.name(), kMathLibrary);
}

// Many threads ask at once: one loading, one table (or one error) for all of them.
TEST(LazyLibraries, LoadsOnceForAllThreads) {
  struct Case {
    const char* library;
    bool loads;
  };
  for (const Case& c : {Case{kMathLibrary, true}, Case{kMissingLibrary, false}}) {
    std::atomic<int> bindings = 0;
    LazyLibraries<MathApi> lazy({c.library}, [&](const std::vector<SharedLibrary>& libraries) -> std::expected<MathApi, std::string> {
      ++bindings;
      MathApi api{};
      if (auto bound = libraries.at(0).bind(api.cos, "cos"); !bound) return std::unexpected(bound.error());
      return api;
    });
    std::vector<std::expected<const MathApi*, std::string>> got(8, std::unexpected(std::string("not asked")));
    {
      std::vector<std::jthread> threads;
      for (auto& slot : got) threads.emplace_back([&lazy, &slot] { slot = lazy.get(); });
    }
    EXPECT_EQ(bindings, c.loads ? 1 : 0) << c.library;
    for (const auto& g : got) {
      ASSERT_EQ(g.has_value(), c.loads) << c.library;
      if (c.loads) {
        EXPECT_EQ(*g, *got.front());
        EXPECT_EQ((*g)->cos(0.0), 1.0);
      } else {
        EXPECT_THAT(g.error(), HasSubstr(c.library));
      }
    }
    // Asked again later: the same outcome, nothing loaded again.
    EXPECT_EQ(lazy.get().has_value(), c.loads);
    EXPECT_EQ(bindings, c.loads ? 1 : 0);
  }
}

}  // namespace
}  // namespace kivo::platform::os
