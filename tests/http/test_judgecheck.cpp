/*
 * Checks how a client can tell that a page came back unchanged and was made for its own request. A
 * token travels in the URL's query, the page carries bytes derived from that token, and a header
 * carries a value computed from the whole body. Verification needs all three, because a stale page
 * can agree with its own header.
 */
#include "net/http/judgecheck.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Builds the body locally, with the check bytes in the middle so that tests can alter the text
// around them.
std::string Page(const std::string& token) {
  return "<pre>\nREMOTE_ADDR = 127.0.0.1\nZENTRELIX_CHECK = " + JudgeCheckBytes(token) +
         "\n</pre>\n";
}

TEST(JudgeCheckTest, TheBytesFollowTheTokenAlone) {
  const std::string a = JudgeCheckBytes("abc");
  EXPECT_EQ(a.size(), kJudgeCheckLength);
  EXPECT_EQ(a, JudgeCheckBytes("abc"));
  EXPECT_NE(a, JudgeCheckBytes("abd"));
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  const std::string t1 = NewJudgeCheckToken();
  EXPECT_TRUE(IsJudgeCheckToken(t1));
  EXPECT_NE(t1, NewJudgeCheckToken());
}

// The token is joined with "?" or "&" depending on whether a query exists, and goes before any
// "#", since a fragment is not sent to the server.
TEST(JudgeCheckTest, TokensTravelInTheQuery) {
  struct Case {
    const char* Url;
    const char* WithToken;
  };
  const Case cases[] = {
      {"http://j.example/", "http://j.example/?zcheck=t1"},
      {"http://j.example/json?a=1", "http://j.example/json?a=1&zcheck=t1"},
      {"http://j.example/#top", "http://j.example/?zcheck=t1#top"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WithJudgeCheck(c.Url, "t1"), c.WithToken);
  }
  // A token is found only under the exact parameter name. One with a character outside the allowed
  // set, or one character too long, reads as empty, the same as none.
  EXPECT_EQ(JudgeCheckTokenOf("/?zcheck=t1"), "t1");
  EXPECT_EQ(JudgeCheckTokenOf("/json?a=zcheck&zcheck=x_Y-9"), "x_Y-9");
  EXPECT_EQ(JudgeCheckTokenOf("/json?xzcheck=t1"), "");
  EXPECT_EQ(JudgeCheckTokenOf("/?zcheck=a%20b"), "");
  EXPECT_EQ(JudgeCheckTokenOf("/?zcheck=" + std::string(kMaxJudgeCheckToken + 1, 'a')), "");
  EXPECT_EQ(JudgeCheckTokenOf("/"), "");
}

TEST(JudgeCheckTest, AnyChangeOfTheBodyIsTampering) {
  const std::string body = Page("t1");
  const std::string header = JudgeCheckHeaderValue(body);
  EXPECT_EQ(VerifyJudgeCheck("t1", header, body), JudgeCheckVerdict::Intact);
  EXPECT_EQ(VerifyJudgeCheck("t1", "", body), JudgeCheckVerdict::Absent);
  EXPECT_EQ(JudgeCheckHeaderOf(
                {"HTTP/1.1 200 OK", "Content-Length: 3", "zentrelix-check:  " + header + " "}),
            header);
  EXPECT_EQ(JudgeCheckHeaderOf({"HTTP/1.1 200 OK", "X-Zentrelix-Check: length=1"}), "");

  std::string injected = body;
  injected.insert(injected.find("</pre>"), "<script>x()</script>");
  EXPECT_EQ(VerifyJudgeCheck("t1", header, injected), JudgeCheckVerdict::Tampered);
  // A page cached for another token is whole in itself, header and all.
  const std::string cached = Page("t0");
  // The header fits this body, so only the bytes expected for "t1" expose the page.
  EXPECT_EQ(VerifyJudgeCheck("t1", JudgeCheckHeaderValue(cached), cached),
            JudgeCheckVerdict::Tampered);
  std::string flipped = body;
  // The label is 18 characters long, so offset 20 is the third check character. Flipping its
  // lowest bit keeps the body's length the same.
  flipped[flipped.find("ZENTRELIX_CHECK = ") + 20] ^= 1;
  EXPECT_EQ(VerifyJudgeCheck("t1", header, flipped), JudgeCheckVerdict::Tampered);
  EXPECT_EQ(VerifyJudgeCheck("t1", header, body.substr(0, body.size() - 1)),
            JudgeCheckVerdict::Tampered);
}

}  // namespace
