// The SOCKS5 front's readers over the bytes a client sent so far.
#include "gateway/socksgreeting.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;

TEST(SocksGreeting, ReadsTheOfferedMethodsOnceComplete) {
  EXPECT_EQ(ReadSocksGreeting("").State, SocksReadState::Incomplete);
  EXPECT_EQ(ReadSocksGreeting("\x05"s).State, SocksReadState::Incomplete);
  EXPECT_EQ(ReadSocksGreeting("\x05\x02\x00"s).State, SocksReadState::Incomplete);
  const TSocksGreeting both = ReadSocksGreeting("\x05\x02\x00\x02rest"s);
  EXPECT_EQ(both.State, SocksReadState::Done);
  EXPECT_EQ(both.Consumed, 4u);
  EXPECT_TRUE(both.OffersNoAuth);
  EXPECT_TRUE(both.OffersUserPass);
  const TSocksGreeting gssapi = ReadSocksGreeting("\x05\x01\x01"s);
  EXPECT_FALSE(gssapi.OffersNoAuth);
  EXPECT_FALSE(gssapi.OffersUserPass);
}

TEST(SocksGreeting, OtherProtocolsAreBadAtTheFirstByte) {
  for (const std::string& bytes : {"GET / HTTP/1.1\r\n"s, "\x04\x01\x00\x50\x7f\x00\x00\x01"s,
                                   "\x05\x00"s, "CONNECT a:1 HTTP/1.1\r\n"s}) {
    EXPECT_EQ(ReadSocksGreeting(bytes).State, SocksReadState::Bad) << bytes;
  }
}

TEST(SocksGreeting, UserPassStage) {
  EXPECT_EQ(ReadSocksUserPass("\x01\x03"s
                              "bo"s)
                .State,
            SocksReadState::Incomplete);
  const TSocksUserPass pass = ReadSocksUserPass(
      "\x01\x03"s
      "bob\x02"s
      "pw"s);
  EXPECT_EQ(pass.State, SocksReadState::Done);
  EXPECT_EQ(pass.User, "bob");
  EXPECT_EQ(pass.Password, "pw");
  EXPECT_EQ(pass.Consumed, 8u);
  const TSocksUserPass empty = ReadSocksUserPass("\x01\x00\x00"s);
  EXPECT_EQ(empty.State, SocksReadState::Done);
  EXPECT_EQ(ReadSocksUserPass("\x05\x01"s).State, SocksReadState::Bad);
}

struct RequestCase {
  const char* Name;
  std::string Bytes;
  SocksReadState State;
  std::uint8_t Refusal;
  std::string Host;
  std::uint16_t Port;
};

TEST(SocksGreeting, Requests) {
  const RequestCase cases[] = {
      {"ipv4", "\x05\x01\x00\x01\x7f\x00\x00\x01\x1f\x90"s, SocksReadState::Done,
       kSocksReplySucceeded, "127.0.0.1", 8080},
      {"ipv6", "\x05\x01\x00\x04"s + std::string(15, '\0') + "\x01\x01\xbb"s, SocksReadState::Done,
       kSocksReplySucceeded, "::1", 443},
      {"name",
       "\x05\x01\x00\x03\x0b"
       "example.org\x00\x50"s,
       SocksReadState::Done, kSocksReplySucceeded, "example.org", 80},
      {"name cut",
       "\x05\x01\x00\x03\x0b"
       "exam"s,
       SocksReadState::Incomplete, kSocksReplySucceeded, "", 0},
      {"port cut", "\x05\x01\x00\x01\x7f\x00\x00\x01\x1f"s, SocksReadState::Incomplete,
       kSocksReplySucceeded, "", 0},
      {"bind", "\x05\x02\x00\x01\x7f\x00\x00\x01\x1f\x90"s, SocksReadState::Done,
       kSocksReplyCommandNotSupported, "127.0.0.1", 8080},
      {"udp associate", "\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00"s, SocksReadState::Done,
       kSocksReplyCommandNotSupported, "0.0.0.0", 0},
      {"unknown address type", "\x05\x01\x00\x09\x01\x02"s, SocksReadState::Done,
       kSocksReplyAddressNotSupported, "", 0},
      {"empty name", "\x05\x01\x00\x03\x00\x00\x50"s, SocksReadState::Done,
       kSocksReplyHostUnreachable, "", 80},
      {"name with a blank",
       "\x05\x01\x00\x03\x03"
       "a b\x00\x50"s,
       SocksReadState::Done, kSocksReplyHostUnreachable, "a b", 80},
      {"wrong version", "\x04\x01\x00\x01"s, SocksReadState::Bad, kSocksReplySucceeded, "", 0},
      {"reserved byte set", "\x05\x01\x01\x01\x7f\x00\x00\x01\x00\x50"s, SocksReadState::Bad,
       kSocksReplySucceeded, "", 0},
  };
  for (const RequestCase& c : cases) {
    const TSocksRequest request = ReadSocksRequest(c.Bytes);
    EXPECT_EQ(request.State, c.State) << c.Name;
    if (c.State != SocksReadState::Done) continue;
    EXPECT_EQ(request.Refusal, c.Refusal) << c.Name;
    EXPECT_EQ(request.Host, c.Host) << c.Name;
    EXPECT_EQ(request.Port, c.Port) << c.Name;
  }
  const std::string withData = "\x05\x01\x00\x01\x7f\x00\x00\x01\x00\x50GET"s;
  EXPECT_EQ(ReadSocksRequest(withData).Consumed, withData.size() - 3);
}

TEST(SocksGreeting, ReplyCarriesItsCode) {
  EXPECT_EQ(SocksReply(kSocksReplyCommandNotSupported),
            "\x05\x07\x00\x01\x00\x00\x00\x00\x00\x00"s);
}

}  // namespace
