// Check runs through proxy servers nobody here wrote: dante (SOCKS4 and
// SOCKS5 on one port), microsocks (SOCKS5) and tinyproxy (HTTP), fetching a
// page from nginx.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/checkrun.h"
#include "engine/run_helpers.h"
#include "net/socket/sockapi.h"
#include "support/realservers.h"

namespace zentrelix::test {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

class RealProxyRunTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    nginx = new NginxServer();
    dante = new DanteServer();
    microsocks = new MicrosocksServer();
    TinyproxyOptions options;
    options.connectPorts = {nginx->Port()};
    tinyproxy = new TinyproxyServer(options);
  }
  static void TearDownTestSuite() {
    delete tinyproxy;
    delete microsocks;
    delete dante;
    delete nginx;
  }

  RealProxyRunTest() : run(sink) {
    run.SetTestUrl(nginx->PageUrl());
    run.SetMarker(nginx->Marker());
  }

  static NginxServer* nginx;
  static DanteServer* dante;
  static MicrosocksServer* microsocks;
  static TinyproxyServer* tinyproxy;

  TSocketLibraryScope sockets;
  CollectingSink sink;
  CheckRun run;
};

NginxServer* RealProxyRunTest::nginx = nullptr;
DanteServer* RealProxyRunTest::dante = nullptr;
MicrosocksServer* RealProxyRunTest::microsocks = nullptr;
TinyproxyServer* RealProxyRunTest::tinyproxy = nullptr;

TEST_F(RealProxyRunTest, ModeAllGivesEveryGoodKindInOrder) {
  run.SetMode(CheckMode::ALL);
  const std::string line = dante->HostPort();
  RunToEnd(run, {line}, 1, 3000);
  EXPECT_THAT(sink.Lines(), ElementsAre(line + " - socks5", line + " - socks4"));
  const GoodLists good = run.Snapshot();
  EXPECT_THAT(good.GoodSocks5, ElementsAre(line));
  EXPECT_THAT(good.GoodSocks4, ElementsAre(line));
  EXPECT_THAT(good.GoodHttp, IsEmpty());
}

TEST_F(RealProxyRunTest, Socks45StopsAfterAGoodSocks5) {
  run.SetMode(CheckMode::SOCKS45);
  const std::string line = dante->HostPort();
  RunToEnd(run, {line}, 1, 3000);
  EXPECT_THAT(sink.Lines(), ElementsAre(line + " - socks5"));
  EXPECT_THAT(run.Snapshot().GoodSocks4, IsEmpty());
}

TEST_F(RealProxyRunTest, MixedListOfRealServers) {
  run.SetMode(CheckMode::ALL);
  const std::vector<std::string> lines = {dante->HostPort(), microsocks->HostPort(),
                                          tinyproxy->HostPort()};
  const RunProgress end = RunToEnd(run, lines, 3, 3000);
  EXPECT_TRUE(end.Ended);
  const GoodLists good = run.Snapshot();
  EXPECT_THAT(good.GoodSocks5,
              testing::UnorderedElementsAre(dante->HostPort(), microsocks->HostPort()));
  EXPECT_THAT(good.GoodSocks4, ElementsAre(dante->HostPort()));
  EXPECT_THAT(good.GoodHttp, ElementsAre(tinyproxy->HostPort()));
}

}  // namespace
}  // namespace zentrelix::test
