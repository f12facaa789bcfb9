// Check runs through proxy servers nobody here wrote: dante (SOCKS4 and
// SOCKS5 on one port), microsocks (SOCKS5) and tinyproxy (HTTP), fetching a
// page from nginx.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/checkrun.h"
#include "engine/run_helpers.h"
#include "net/socket/sockapi.h"
#include "support/realservers.h"
#include "support/suiteshared.h"

namespace zentrelix::test {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

class RealProxyRunTest : public SuiteShared<RealProxyRunTest, RealProxies> {
 public:
  static std::unique_ptr<RealProxies> StartShared() { return std::make_unique<RealProxies>(); }

 protected:
  void SetUp() override {
    run.SetTestUrl(Servers().web.PageUrl());
    run.SetMarker(Servers().web.Marker());
  }
  static std::string Line(const RealServer& server) { return server.HostPort(); }

  TSocketLibraryScope sockets;
  CollectingSink sink;
  CheckRun run{sink};
};

TEST_F(RealProxyRunTest, ModeAllGivesEveryGoodKindInOrder) {
  run.SetMode(CheckMode::ALL);
  const std::string line = Line(Servers().dante);
  RunToEnd(run, {line}, 1, 3000);
  EXPECT_THAT(sink.Lines(), ElementsAre(line + " - socks5", line + " - socks4"));
  const GoodLists good = run.Snapshot();
  EXPECT_THAT(good.GoodSocks5, ElementsAre(line));
  EXPECT_THAT(good.GoodSocks4, ElementsAre(line));
  EXPECT_THAT(good.GoodHttp, IsEmpty());
}

TEST_F(RealProxyRunTest, Socks45StopsAfterAGoodSocks5) {
  run.SetMode(CheckMode::SOCKS45);
  const std::string line = Line(Servers().dante);
  RunToEnd(run, {line}, 1, 3000);
  EXPECT_THAT(sink.Lines(), ElementsAre(line + " - socks5"));
  EXPECT_THAT(run.Snapshot().GoodSocks4, IsEmpty());
}

TEST_F(RealProxyRunTest, MixedListOfRealServers) {
  run.SetMode(CheckMode::ALL);
  const std::vector<std::string> lines = {Line(Servers().dante), Line(Servers().microsocks),
                                          Line(Servers().tinyproxy)};
  const RunProgress end = RunToEnd(run, lines, 3, 3000);
  EXPECT_TRUE(end.Ended);
  const GoodLists good = run.Snapshot();
  EXPECT_THAT(good.GoodSocks5,
              testing::UnorderedElementsAre(Line(Servers().dante), Line(Servers().microsocks)));
  EXPECT_THAT(good.GoodSocks4, ElementsAre(Line(Servers().dante)));
  EXPECT_THAT(good.GoodHttp, ElementsAre(Line(Servers().tinyproxy)));
}

}  // namespace
}  // namespace zentrelix::test
