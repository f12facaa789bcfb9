// The pool read from result files and the selectors over it.
#include "gateway/pool.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "gateway/selector.h"
#include "support/tempdir.h"

namespace {

TEST(GatewayPool, TheFileNameGivesTheKind) {
  EXPECT_EQ(PoolFileKind("out/http.txt"), ProxyKind::HTTP);
  EXPECT_EQ(PoolFileKind("socks4.txt"), ProxyKind::SOCKS4);
  EXPECT_EQ(PoolFileKind("/a/b/socks5.txt"), ProxyKind::SOCKS5);
  EXPECT_EQ(PoolFileKind("socks5.txt.bak"), std::nullopt);
  EXPECT_EQ(PoolFileKind("proxies.txt"), std::nullopt);
  EXPECT_EQ(PoolFileKind("results.json"), std::nullopt);
}

TEST(GatewayPool, ResultLinesKeepTheirCredentials) {
  const TPoolRead read = ReadPoolText(
      "dir/socks5.txt",
      "1.2.3.4:1080\r\nbob:s3cret@5.6.7.8:1081\r\n\r\n# a note\r\n[::1]:1082:amy:pw\r\nnoport\r\n");
  ASSERT_EQ(read.Upstreams.size(), 3u);
  EXPECT_EQ(read.Upstreams[0].Host, "1.2.3.4");
  EXPECT_EQ(read.Upstreams[0].Port, "1080");
  EXPECT_EQ(read.Upstreams[0].Kind, ProxyKind::SOCKS5);
  EXPECT_EQ(read.Upstreams[1].User, "bob");
  EXPECT_EQ(read.Upstreams[1].Password, "s3cret");
  EXPECT_EQ(read.Upstreams[1].Line, "bob:s3cret@5.6.7.8:1081");
  EXPECT_EQ(read.Upstreams[2].Host, "::1");
  EXPECT_EQ(read.Upstreams[2].User, "amy");
  ASSERT_EQ(read.Problems.size(), 1u);
  EXPECT_NE(read.Problems[0].find("line 6"), std::string::npos) << read.Problems[0];
}

TEST(GatewayPool, AUrlLineOfAnotherKindIsPassedOverWithoutItsPassword) {
  const TPoolRead read = ReadPoolText("http.txt", "socks5://bob:s3cret@1.2.3.4:1080\n");
  EXPECT_TRUE(read.Upstreams.empty());
  ASSERT_EQ(read.Problems.size(), 1u);
  EXPECT_EQ(read.Problems[0].find("s3cret"), std::string::npos) << read.Problems[0];
}

TEST(GatewayPool, ResultsJsonTakesTheGoodRecords) {
  const TPoolRead read = ReadPoolText(
      "results.json", R"({"proxy":"1.2.3.4:1080","kind":"socks5","latency_ms":231})"
                      "\n"
                      R"({"proxy":"5.6.7.8:8080","kind":"http","status":"good","latency_ms":null})"
                      "\n"
                      R"({"proxy":"9.9.9.9:8080","kind":"http","status":"not-good"})"
                      "\n"
                      R"({"proxy":"9.9.9.9:8080","kind":"ftp"})"
                      "\n"
                      "not json\n");
  ASSERT_EQ(read.Upstreams.size(), 2u);
  EXPECT_EQ(read.Upstreams[0].Kind, ProxyKind::SOCKS5);
  EXPECT_EQ(read.Upstreams[0].LatencyMs, 231);
  EXPECT_EQ(read.Upstreams[1].Kind, ProxyKind::HTTP);
  EXPECT_EQ(read.Upstreams[1].LatencyMs, -1);
  EXPECT_EQ(read.Problems.size(), 2u);
}

TEST(GatewayPool, LoadKeepsAnUpstreamNamedTwiceOnceAndNamesWhatItCannotRead) {
  zentrelix::test::TempDir dir;
  const std::string socks = dir.Write("socks5.txt", "1.2.3.4:1080\n");
  const std::string json = dir.Write("results.json", R"({"proxy":"1.2.3.4:1080","kind":"socks5"})"
                                                     "\n"
                                                     R"({"proxy":"1.2.3.4:1080","kind":"socks4"})"
                                                     "\n");
  const std::string other = dir.Write("list.txt", "1.2.3.4:1080\n");
  const TPoolRead read = LoadPool({socks, json, other, dir.Path() + "/missing/http.txt"});
  ASSERT_EQ(read.Upstreams.size(), 2u);
  EXPECT_EQ(read.Upstreams[0].Kind, ProxyKind::SOCKS5);
  EXPECT_EQ(read.Upstreams[1].Kind, ProxyKind::SOCKS4);
  EXPECT_EQ(read.Problems.size(), 2u);
}

TEST(GatewaySelector, RoundRobinTakesEachEligibleInTurn) {
  TRoundRobinSelector selector;
  const std::vector<bool> eligible{true, false, true, true};
  std::vector<std::size_t> picks;
  for (int i = 0; i < 6; ++i) picks.push_back(*selector.Pick(eligible));
  // Never the ineligible one, and every eligible one within a round.
  std::map<std::size_t, int> counts;
  for (const std::size_t pick : picks) ++counts[pick];
  EXPECT_EQ(counts.count(1), 0u);
  EXPECT_GE(counts[0], 1);
  EXPECT_GE(counts[2], 1);
  EXPECT_GE(counts[3], 1);
  EXPECT_EQ(selector.Pick({false, false}), std::nullopt);
  EXPECT_EQ(selector.Pick({}), std::nullopt);
}

TEST(GatewaySelector, RandomPicksOnlyEligibleOnesAndReachesEach) {
  TRandomSelector selector;
  const std::vector<bool> eligible{false, true, true, false, true};
  std::map<std::size_t, int> counts;
  for (int i = 0; i < 300; ++i) ++counts[*selector.Pick(eligible)];
  EXPECT_EQ(counts.count(0) + counts.count(3), 0u);
  EXPECT_GT(counts[1], 0);
  EXPECT_GT(counts[2], 0);
  EXPECT_GT(counts[4], 0);
  EXPECT_EQ(selector.Pick({false}), std::nullopt);
}

TEST(GatewaySelector, MadeByName) {
  EXPECT_NE(MakeSelector("round-robin"), nullptr);
  EXPECT_NE(MakeSelector("random"), nullptr);
  EXPECT_EQ(MakeSelector("fastest"), nullptr);
}

}  // namespace
