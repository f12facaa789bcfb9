// Servers a whole test suite shares (the proxy lab, the real proxy
// servers): started once before the suite's first test, stopped after its
// last, and owned by the suite alone. The suite says what to start:
//
//   class CliTest : public SuiteShared<CliTest, Lab> {
//    public:
//     static std::unique_ptr<Lab> StartShared() { return std::make_unique<Lab>(options); }
//   };
//   TEST_F(CliTest, X) { Servers().SiteUrl(); }
//
// When the start fails, every test of the suite fails with the reason
// instead of running against nothing.
#pragma once

#include <gtest/gtest.h>

#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "support/lab.h"

namespace zentrelix::test {

template <typename Suite, typename Shared, typename Base = ::testing::Test>
class SuiteShared : public Base {
 public:
  static void SetUpTestSuite() {
    try {
      FShared = Suite::StartShared();
    } catch (const std::exception& e) {
      FFailure = e.what();
    }
  }
  static void TearDownTestSuite() { FShared.reset(); }

 protected:
  // Throws (which fails the test) when the servers did not start.
  static Shared& Servers() {
    if (!FShared) throw std::runtime_error("the suite's servers did not start: " + FFailure);
    return *FShared;
  }

 private:
  inline static std::unique_ptr<Shared> FShared;
  inline static std::string FFailure;
};

// A suite that shares one proxy lab.
template <typename Suite, typename Base = ::testing::Test>
class LabSuite : public SuiteShared<Suite, Lab, Base> {
 protected:
  static Lab& TheLab() { return SuiteShared<Suite, Lab, Base>::Servers(); }
  // The proxy line of the index-th endpoint of a role.
  static std::string Line(std::string_view role, std::size_t index = 0) {
    return TheLab().Endpoint(role, index).HostPort();
  }
};

}  // namespace zentrelix::test
