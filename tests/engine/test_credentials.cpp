// What a check sends of a line's credentials and how it reads a proxy's
// answer to them, against fixture proxies of our own that keep every byte
// they receive.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "engine/run/checkrun.h"
#include "engine/run_helpers.h"
#include "engine/scripted_proxy.h"
#include "net/socket/base64.h"
#include "net/socket/sockapi.h"
#include "support/hexbytes.h"
#include "support/scriptserver.h"

namespace zentrelix::test {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;

constexpr char kMarker[] = "ZentrelixMarker-OK";
const std::string kPage = std::string("<html>") + kMarker + "</html>";
constexpr auto kRunLimit = std::chrono::seconds(60);
constexpr int kTimeoutMs = 3000;

std::string AuthorizationOf(const std::string& user, const std::string& password) {
  return "Proxy-Authorization: Basic " + Base64Encode(user + ":" + password) + "\r\n";
}

// An HTTP proxy that answers each request with `status` and closes; the
// CONNECT of an https address gets the same answer as a GET.
ScriptServer::Script AnswerEachRequest(int status) {
  return [status](ScriptPeer& peer) {
    if (peer.ReadHead().empty()) return;
    const std::string body = status == 200 ? kPage : "no";
    peer.Send("HTTP/1.1 " + std::to_string(status) + " Scripted\r\nContent-Length: " +
              std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    peer.WaitClosed();
  };
}

// What a run of `lines` by one worker gave; the worker checks them one
// after the other with one client, last line first.
struct RunResult {
  std::vector<std::string> Good;  // result lines
  std::vector<CheckRecord> NotGood;
};

class CredentialsTest : public testing::Test {
 protected:
  RunResult Run(std::vector<std::string> lines, const std::string& url,
                CheckMode mode = CheckMode::HTTP, int attempts = 1) {
    CollectingSink sink;
    CheckRun run(sink);
    RunConfig config;
    config.Marker = kMarker;
    config.TestUrl = url;
    config.Mode = mode;
    config.Attempts = attempts;
    EXPECT_TRUE(RunToEnd(run, config, std::move(lines), 1, kTimeoutMs, kRunLimit).Ended);
    return {sink.Lines(), sink.NotGood()};
  }

  TSocketLibraryScope sockets;
};

// One worker's client goes from line to line: each request carries the
// credentials of its own line, and a line without any sends none, on the
// road of an http address (the proxy's GET) and of an https one (CONNECT).
TEST_F(CredentialsTest, EachRequestCarriesOnlyItsOwnLinesCredentials) {
  for (const char* url : {"http://127.0.0.1:9/page", "https://127.0.0.1:9/page"}) {
    SCOPED_TRACE(url);
    ScriptServer first(AnswerEachRequest(403), {.concurrent = true});
    ScriptServer second(AnswerEachRequest(403), {.concurrent = true});
    ScriptServer third(AnswerEachRequest(403), {.concurrent = true});
    Run({"alice:secret-a@" + first.HostPort(), second.HostPort(),
         "carol:secret-c@" + third.HostPort()},
        url, CheckMode::HTTP, 2);
    first.Finish();
    second.Finish();
    third.Finish();
    ASSERT_EQ(first.Accepted(), 2);
    ASSERT_EQ(second.Accepted(), 2);
    ASSERT_EQ(third.Accepted(), 2);
    for (const std::string& received : first.AllReceived()) {
      EXPECT_THAT(received, HasSubstr(AuthorizationOf("alice", "secret-a")));
      EXPECT_EQ(received.find("Authorization:"), received.rfind("Authorization:")) << received;
    }
    for (const std::string& received : second.AllReceived()) {
      EXPECT_EQ(received.find("Authorization"), std::string::npos) << received;
    }
    for (const std::string& received : third.AllReceived()) {
      EXPECT_THAT(received, HasSubstr(AuthorizationOf("carol", "secret-c")));
      EXPECT_EQ(received.find("Authorization:"), received.rfind("Authorization:")) << received;
    }
  }
}

// A proxy's own status reads the same on both roads: the answer to the GET
// of an http address and the answer to the CONNECT of an https one.
TEST_F(CredentialsTest, AProxysStatusReadsTheSameForHttpAndHttpsAddresses) {
  struct Row {
    const char* name;
    int status;
    bool credentials;
    FailReason reason;
  };
  const Row rows[] = {
      // Some proxies turn a wrong password down with 401 rather than 407.
      {"WrongPassword401", 401, true, FailReason::AuthFailed},
      {"WrongPassword407", 407, true, FailReason::AuthFailed},
      {"NoCredentials407", 407, false, FailReason::AuthRequired},
  };
  for (const Row& row : rows) {
    for (const char* url : {"http://127.0.0.1:9/page", "https://127.0.0.1:9/page"}) {
      SCOPED_TRACE(std::string(row.name) + " " + url);
      ScriptServer proxy(AnswerEachRequest(row.status));
      const std::string line = (row.credentials ? "user:wrong@" : "") + proxy.HostPort();
      const std::vector<CheckRecord> records = Run({line}, url).NotGood;
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(FailReasonName(records[0].Reason), FailReasonName(row.reason)) << records[0].Error;
      EXPECT_EQ(records[0].Status, row.status);
    }
  }
}

// A 407 to a request that carried credentials may come from a proxy whose
// authentication fell behind under load: the attempt is made once more
// before the credentials are written off. Without credentials there is
// nothing to try again.
TEST_F(CredentialsTest, A407ToCredentialsIsTriedOnceMore) {
  struct Row {
    const char* name;
    std::vector<int> statuses;  // the proxy's answers in turn
    bool credentials;
    bool good;
    FailReason reason;  // when not good
    int requests;
  };
  const Row rows[] = {
      {"GoodAfterOne407", {407, 200}, true, true, FailReason::None, 2},
      {"Two407sFail", {407, 407, 200}, true, false, FailReason::AuthFailed, 2},
      {"WithoutCredentialsAtOnce", {407, 200}, false, false, FailReason::AuthRequired, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<ScriptedReply> replies;
    for (int status : row.statuses) replies.push_back({.status = status, .body = kPage});
    ScriptedProxy proxy(replies);
    const std::string line = (row.credentials ? "user:pass@" : "") + proxy.HostPort();
    const RunResult result = Run({line}, "http://127.0.0.1:9/page");
    EXPECT_EQ(proxy.Requests(), row.requests);
    if (row.good) {
      EXPECT_THAT(result.Good, ElementsAre(line + " - http"));
      EXPECT_THAT(result.NotGood, IsEmpty());
    } else {
      EXPECT_THAT(result.Good, IsEmpty());
      ASSERT_EQ(result.NotGood.size(), 1u);
      EXPECT_EQ(FailReasonName(result.NotGood[0].Reason), FailReasonName(row.reason));
    }
  }
}

// The same on the CONNECT road.
TEST_F(CredentialsTest, A407ToAConnectWithCredentialsIsTriedOnceMore) {
  for (const bool credentials : {true, false}) {
    SCOPED_TRACE(credentials ? "credentials" : "none");
    ScriptServer proxy(AnswerEachRequest(407));
    const std::string line = (credentials ? "user:pass@" : "") + proxy.HostPort();
    const std::vector<CheckRecord> records = Run({line}, "https://127.0.0.1:9/page").NotGood;
    proxy.Finish();
    EXPECT_EQ(proxy.Accepted(), credentials ? 2 : 1);
    for (const std::string& received : proxy.AllReceived()) {
      EXPECT_EQ(received.rfind("CONNECT 127.0.0.1:9 HTTP/1.0\r\n", 0), 0u) << received;
    }
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].Reason, credentials ? FailReason::AuthFailed : FailReason::AuthRequired);
  }
}

// A SOCKS5 server that has no method for a line whose credentials are over
// 255 bytes: they were never offered, and the verdict says why.
TEST_F(CredentialsTest, Socks5CredentialsTooLongToOfferSaySo) {
  ScriptServer socks([](ScriptPeer& peer) {
    peer.Read(3);
    peer.Send(Hex("05 FF"));
    peer.WaitClosed();
  });
  const std::string line = std::string(256, 'u') + ":pass@" + socks.HostPort();
  const std::vector<CheckRecord> records =
      Run({line}, "http://127.0.0.1:9/page", CheckMode::SOCKS5).NotGood;
  socks.Finish();
  EXPECT_EQ(ToHex(socks.Received(0)), ToHex(Hex("05 01 00")));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].Reason, FailReason::AuthFailed);
  EXPECT_THAT(records[0].Error, HasSubstr("too long for SOCKS5"));
}

}  // namespace
}  // namespace zentrelix::test
