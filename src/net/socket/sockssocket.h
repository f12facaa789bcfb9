#pragma once
// The block socket with a SOCKS client: TTCPBlockSocket connects through it
// whenever a SOCKS server is set.
//
// The negotiation, as steps of their own (each Boolean, LastError() set by
// the socket operation that failed, or left 0 for a protocol refusal that the
// calling road turns into 10091 / 11003):
//   SocksOpen      SOCKS5 greeting and, if asked, RFC 1929 authentication;
//                  nothing to do for SOCKS4
//   SocksRequest   one CONNECT (1) or BIND (2) request, built beforehand by
//                  BuildSocksRequest (the connect road builds it before the
//                  greeting, so that a target the wire cannot carry is
//                  refused with nothing sent)
//   SocksResponse  one reply
// Every receive of the negotiation gets the full SocksTimeout(); the
// socket's Deadline(), when set, bounds the negotiation as a whole. Wire
// formats: sockscodec.h.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "net/socket/blocksocket.h"
#include "net/socket/sockscodec.h"

enum class TSocksType : std::uint8_t {
  ST_Socks5 = 0,
  ST_Socks4 = 1,
};

// How the SOCKS server turned the last negotiation down, when it answered
// but said no (a failed send or receive is in LastError() instead).
enum class TSocksRefusal : std::uint8_t {
  None,
  NoMethod,      // SOCKS5: no authentication method the client offered
  AuthRejected,  // SOCKS5: the user name and password were turned down
  // SOCKS5: the server wants authentication, and the user name or password
  // is over 255 bytes, which the user name/password method cannot carry
  CredentialsTooLong,
  BadReply,   // an answer that is not the protocol (wrong version, say)
  ReplyCode,  // a reply code other than success, in SocksLastError()
};

inline constexpr const char* kDefaultSocksPort = "1080";
inline constexpr std::int32_t kDefaultSocksTimeout = 60000;

class TSocksBlockSocket : public TBlockSocket {
 public:
  TSocksBlockSocket() = default;
  ~TSocksBlockSocket() override = default;

  // The opening stage. UsingSocks() becomes false first and true once the
  // stage has succeeded. SOCKS5 credentials that a length byte cannot count
  // (over 255 bytes) are not offered: the greeting offers no authentication
  // alone, and a server that will have none fails the stage.
  bool SocksOpen();
  // Sends one request in a single write. True when the send left
  // LastError() at 0; false, with nothing sent, when there is no request
  // because the target or the user id cannot be put on the wire.
  bool SocksRequest(const std::optional<std::string>& request);
  // The whole request for `cmd` (1 CONNECT, 2 BIND) to ip:port in the
  // configured version, the target resolved first when SocksResolver() is
  // false; nullopt when it cannot be expressed on the wire (sockscodec.h).
  std::optional<std::string> BuildSocksRequest(std::uint8_t cmd, const std::string& ip,
                                               const std::string& port);
  // Reads one reply: SocksLastError() becomes -1, then the reply code once a
  // complete reply with a valid version (and address type) has come. Accepts
  // codes 0 and 90 from either version and decodes the bound address.
  bool SocksResponse();

  const std::string& SocksIP() const { return FSocksIP; }
  void SetSocksIP(std::string value) { FSocksIP = std::move(value); }
  const std::string& SocksPort() const { return FSocksPort; }
  void SetSocksPort(std::string value) { FSocksPort = std::move(value); }
  std::int32_t SocksTimeout() const { return FSocksTimeout; }
  void SetSocksTimeout(std::int32_t value) { FSocksTimeout = value; }
  const std::string& SocksUsername() const { return FSocksUsername; }
  void SetSocksUsername(std::string value) { FSocksUsername = std::move(value); }
  const std::string& SocksPassword() const { return FSocksPassword; }
  void SetSocksPassword(std::string value) { FSocksPassword = std::move(value); }
  // True once the opening stage of this connection's negotiation has
  // succeeded; a connect or listen of TTCPBlockSocket starts it at false.
  bool UsingSocks() const { return FUsingSocks; }
  // True: host names go to the SOCKS server unresolved. False: the client
  // resolves them (and re-resolves address literals) first.
  bool SocksResolver() const { return FSocksResolver; }
  void SetSocksResolver(bool value) { FSocksResolver = value; }
  std::int32_t SocksLastError() const { return FSocksLastError; }
  // Set by SocksOpen and SocksResponse; None while they have not refused.
  TSocksRefusal SocksRefusal() const { return FSocksRefusal; }
  // Any value other than ST_Socks5 speaks SOCKS4.
  TSocksType SocksType() const { return FSocksType; }
  void SetSocksType(TSocksType value) { FSocksType = value; }
  // True only while one of the three negotiation steps runs.
  bool BypassFlag() const { return FBypassFlag; }

 protected:
  // The SOCKS road of Connect: the plain connection to the SOCKS server,
  // then open, CONNECT request and reply; HR_Connect for the target at the
  // end (after the one for the server).
  void ConnectThroughSocks(const std::string& ip, const std::string& port);
  // BIND through the SOCKS server in place of a local listen.
  void ListenThroughSocks();
  // Reads the server's second BIND reply; returns the socket's own handle,
  // which now carries the accepted connection.
  TSocket AcceptThroughSocks();

  // The target of a request as the wire will carry it: resolved first when
  // SocksResolver() is false, then classified as IPv4, IPv6 or a name.
  TSocksTarget EncodeSocksTarget(const std::string& ip, const std::string& port);
  // Fills the response address and port from a complete accepted reply.
  void DecodeSocksReply(std::string_view reply);

  // For a connect or listen that starts: until its own road says
  // otherwise, nothing is answered from an earlier negotiation.
  void ForgetSocksNegotiation() { FUsingSocks = false; }

  const std::string& SocksLocalIP() const { return FSocksLocalIP; }
  const std::string& SocksLocalPort() const { return FSocksLocalPort; }
  const std::string& SocksRemoteIP() const { return FSocksRemoteIP; }
  const std::string& SocksRemotePort() const { return FSocksRemotePort; }
  const std::string& SocksResponseIP() const { return FSocksResponseIP; }
  const std::string& SocksResponsePort() const { return FSocksResponsePort; }

 private:
  bool Socks5UserPassStage();
  bool ReadSocks4Reply(std::string& reply);
  bool ReadSocks5Reply(std::string& reply);
  bool IsSocks5() const { return FSocksType == TSocksType::ST_Socks5; }

  std::string FSocksIP;
  std::string FSocksPort = kDefaultSocksPort;
  std::int32_t FSocksTimeout = kDefaultSocksTimeout;
  std::string FSocksUsername;
  std::string FSocksPassword;
  bool FUsingSocks = false;
  bool FSocksResolver = true;
  std::int32_t FSocksLastError = 0;
  TSocksRefusal FSocksRefusal = TSocksRefusal::None;
  std::string FSocksResponseIP;
  std::string FSocksResponsePort;
  std::string FSocksLocalIP;
  std::string FSocksLocalPort;
  std::string FSocksRemoteIP;
  std::string FSocksRemotePort;
  bool FBypassFlag = false;
  TSocksType FSocksType = TSocksType::ST_Socks5;
};
