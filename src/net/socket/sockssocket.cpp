#include "net/socket/sockssocket.h"

#include <string>

#include "common/iptext.h"
#include "common/scopeexit.h"
#include "net/socket/sockapi.h"
#include "net/socket/sockerrors.h"
#include "net/socket/sockscodec.h"

namespace {

bool IsAcceptedReplyCode(std::int32_t code) {
  // The parameter is signed and wide so that -1, which SocksResponse sets before a code has been
  // read, can never match a success code.
  return code == kSocks5Succeeded || code == kSocks4Granted;
}

std::string ToText(std::string_view bytes) { return std::string(bytes); }

}  // namespace

// ---- opening stage -----------------------------------------------------------

bool TSocksBlockSocket::SocksOpen() {
  FUsingSocks = false;
  FSocksRefusal = TSocksRefusal::None;
  if (!IsSocks5()) {
    FUsingSocks = true;
    return true;
  }
  FBypassFlag = true;
  TScopeExit lowerBypass([this]() noexcept { FBypassFlag = false; });
  // Credentials a length byte cannot count would reach the server cut or
  // with a wrong count, so they are never offered: the greeting offers no
  // authentication alone and the server chooses, which serves a server
  // that needs none. One that wants them can't have them.
  const bool credentialsFit = FSocksUsername.size() <= kSocksMaxFieldLength &&
                              FSocksPassword.size() <= kSocksMaxFieldLength;

  SendString(EncodeSocks5Greeting(!FSocksUsername.empty() && credentialsFit));
  if (LastError() != 0) return false;
  const std::string choice = RecvBufferStr(kSocksMethodChoiceSize, FSocksTimeout);
  const auto method = DecodeSocks5MethodChoice(choice);
  if (!method) {
    if (LastError() == 0) FSocksRefusal = TSocksRefusal::BadReply;
    return false;
  }
  switch (static_cast<TSocksMethod>(*method)) {
    case TSocksMethod::NoAuth:
      break;
    case TSocksMethod::UserPass:
      if (!credentialsFit) {
        FSocksRefusal = TSocksRefusal::CredentialsTooLong;
        return false;
      }
      if (!Socks5UserPassStage()) return false;
      break;
    default:
      FSocksRefusal = credentialsFit ? TSocksRefusal::NoMethod : TSocksRefusal::CredentialsTooLong;
      return false;
  }
  FUsingSocks = true;
  return true;
}

bool TSocksBlockSocket::Socks5UserPassStage() {
  // Sent even without a configured user name: the server chose the method,
  // so it gets an empty name and password rather than silence.
  const auto request = EncodeSocks5UserPass(FSocksUsername, FSocksPassword);
  if (!request) return false;
  SendString(*request);
  if (LastError() != 0) return false;
  // An error during the receive is returned before the reply is judged, so a timeout is not
  // reported as rejected credentials.
  const std::string reply = RecvBufferStr(kSocksUserPassReplySize, FSocksTimeout);
  if (LastError() != 0) return false;
  if (Socks5UserPassAccepted(reply)) return true;
  FSocksRefusal = TSocksRefusal::AuthRejected;
  return false;
}

// ---- request -------------------------------------------------------------------

TSocksTarget TSocksBlockSocket::EncodeSocksTarget(const std::string& ip, const std::string& port) {
  // With FSocksResolver set, the name goes to the server unresolved; otherwise it is looked up
  // here and usually travels as a raw address.
  std::string host = FSocksResolver ? ip : ResolveName(ip);
  TSocksTarget target;
  target.Port = ResolvePort(port);
  // Literals must be tested before the name case, or an address would be sent as text. The IPv6
  // test is limited to SOCKS5 because SOCKS4 has no field for 16 bytes.
  if (IsIPv4Literal(host)) {
    const TIPv4Bytes bytes = IPv4TextToBytes(host);
    target.Type = TSocks5AddrType::IPv4;
    target.Address.assign(bytes.begin(), bytes.end());
  } else if (IsSocks5() && IsIPv6Literal(host)) {
    const TIPv6Bytes bytes = IPv6TextToBytes(host);
    target.Type = TSocks5AddrType::IPv6;
    target.Address.assign(bytes.begin(), bytes.end());
  } else {
    // A name, or for SOCKS4 an IPv6 literal: sent as text (SOCKS4a form).
    target.Type = TSocks5AddrType::DomainName;
    target.Address = std::move(host);
  }
  return target;
}

std::optional<std::string> TSocksBlockSocket::BuildSocksRequest(std::uint8_t cmd,
                                                                const std::string& ip,
                                                                const std::string& port) {
  const TSocksTarget target = EncodeSocksTarget(ip, port);
  if (IsSocks5()) return EncodeSocks5Request(cmd, target);
  // SOCKS4 takes the configured user name as its user id; the password has no place in the request
  // and is not sent.
  return EncodeSocks4Request(cmd, target, FSocksUsername);
}

bool TSocksBlockSocket::SocksRequest(const std::optional<std::string>& request) {
  FBypassFlag = true;
  TScopeExit lowerBypass([this]() noexcept { FBypassFlag = false; });
  // A request that could not be encoded fails without touching LastError, so the caller has to
  // supply the error.
  if (!request) return false;
  SendString(*request);
  return LastError() == 0;
}

// ---- reply -----------------------------------------------------------------------

bool TSocksBlockSocket::ReadSocks4Reply(std::string& reply) {
  reply = RecvBufferStr(kSocks4ReplySize, FSocksTimeout);
  if (LastError() != 0 || reply.size() < kSocks4ReplySize) return false;
  return static_cast<std::uint8_t>(reply[0]) == kSocks4ReplyVersion;
}

bool TSocksBlockSocket::ReadSocks5Reply(std::string& reply) {
  // The reply's length is unknown until the address type is read, so it is fetched in steps that
  // ask for no more than the reply holds. Asking for more could swallow tunnel data that follows
  // directly. An IPv4 reply is read as 4 + 4 + 2 bytes, a name as 4 + 1 + length + 2.
  reply = RecvBufferStr(kSocks5ReplyHeaderSize, FSocksTimeout);
  if (LastError() != 0 || reply.size() < kSocks5ReplyHeaderSize) return false;
  if (reply[0] != static_cast<char>(TSocksVersion::V5)) return false;

  const auto addrType = static_cast<std::uint8_t>(reply[3]);
  if (!IsSocks5AddrType(addrType)) return false;
  std::size_t addressSize = 0;
  if (const auto fixed = Socks5FixedAddressSize(addrType)) {
    addressSize = *fixed;
  } else {
    const std::uint8_t length = RecvByte(FSocksTimeout);
    if (LastError() != 0) return false;
    // The length byte has to stay in the reply, because DecodeSocks5Reply looks for it right after
    // the header.
    reply += static_cast<char>(length);
    addressSize = length;
  }
  // A name may have length 0; the port then follows at once and no empty receive is made.
  if (addressSize > 0) {
    reply += RecvBufferStr(static_cast<std::int32_t>(addressSize), FSocksTimeout);
    if (LastError() != 0) return false;
  }
  reply += RecvBufferStr(kSocksPortSize, FSocksTimeout);
  return LastError() == 0;
}

bool TSocksBlockSocket::SocksResponse() {
  FBypassFlag = true;
  TScopeExit lowerBypass([this]() noexcept { FBypassFlag = false; });
  // Results of an earlier reply are wiped before reading, so a failure cannot show an old address
  // or code.
  FSocksResponseIP.clear();
  FSocksResponsePort.clear();
  FSocksLastError = -1;
  FSocksRefusal = TSocksRefusal::None;

  std::string reply;
  if (IsSocks5() ? !ReadSocks5Reply(reply) : !ReadSocks4Reply(reply)) {
    if (LastError() == 0) FSocksRefusal = TSocksRefusal::BadReply;
    return false;
  }
  // Through the unsigned type a code of FF becomes 255; as a signed char it could become -1 and
  // look like "no code read".
  FSocksLastError = static_cast<std::uint8_t>(reply[1]);
  if (!IsAcceptedReplyCode(FSocksLastError)) {
    FSocksRefusal = TSocksRefusal::ReplyCode;
    return false;
  }
  // Reached only for an accepted code, so after a refusal the response address and port stay
  // empty.
  DecodeSocksReply(reply);
  return true;
}

void TSocksBlockSocket::DecodeSocksReply(std::string_view reply) {
  FSocksResponseIP.clear();
  // The defaults for a reply that cannot be decoded: an empty address and port "0".
  FSocksResponsePort = "0";
  const auto decoded = IsSocks5() ? DecodeSocks5Reply(reply) : DecodeSocks4Reply(reply);
  if (!decoded) return;
  switch (decoded->Type) {
    case TSocks5AddrType::IPv4:
      FSocksResponseIP = IPv4BytesText(decoded->Address);
      break;
    case TSocks5AddrType::DomainName:
      FSocksResponseIP = ToText(decoded->Address);
      break;
    case TSocks5AddrType::IPv6: {
      TIPv6Bytes bytes{};
      // Bounded by both sizes, so a shorter address would leave the remaining bytes 0.
      for (std::size_t i = 0; i < bytes.size() && i < decoded->Address.size(); ++i) {
        bytes[i] = static_cast<std::uint8_t>(decoded->Address[i]);
      }
      FSocksResponseIP = IPv6BytesToText(bytes);
      break;
    }
  }
  FSocksResponsePort = std::to_string(decoded->Port);
}

// ---- roads -------------------------------------------------------------------------

void TSocksBlockSocket::ConnectThroughSocks(const std::string& ip, const std::string& port) {
  // A port the request cannot name (70000, an unknown service) is refused
  // as a direct connect refuses it, before the SOCKS server hears anything;
  // it would otherwise travel as port 0.
  if (const int refusal = CheckPortText(port, GetSocketProtocol(), GetSocketType())) {
    // Sets the error and reports just as the normal end of this method does, but no connection to
    // the SOCKS server is opened.
    SetLastError(refusal);
    ExceptCheck();
    ReportStatus(THookSocketReason::HR_Connect, ip + ":" + port);
    return;
  }
  // The qualified call runs the base class's own connect, aimed at the proxy instead of the final
  // target.
  TBlockSocket::Connect(FSocksIP, FSocksPort);
  if (LastError() == 0) {
    bool ok = false;
    // Built before the greeting so that a target the wire cannot carry
    // fails with nothing sent at all.
    const auto request =
        BuildSocksRequest(static_cast<std::uint8_t>(TSocksCommand::Connect), ip, port);
    if (!request) {
      // SocksOpen, which normally resets this flag, is not run on this path, so a value from an
      // earlier connection must be cleared here.
      FUsingSocks = false;
    } else {
      ok = SocksOpen() && SocksRequest(request) && SocksResponse();
    }
    // Guarantees that a failure never leaves LastError at 0; a more exact socket error is kept if
    // there is one.
    if (!ok && LastError() == 0) SetLastError(WSASYSNOTREADY);
    FSocksLocalIP = FSocksResponseIP;
    FSocksLocalPort = FSocksResponsePort;
    FSocksRemoteIP = ip;
    FSocksRemotePort = port;
  }
  ExceptCheck();
  ReportStatus(THookSocketReason::HR_Connect, ip + ":" + port);
}

void TSocksBlockSocket::ListenThroughSocks() {
  std::string address = GetLocalSinIP();
  // The wildcard address would tell the server nothing about this host, so the local name is sent
  // in its place.
  if (address == "0.0.0.0") address = LocalName();
  const std::string port = std::to_string(GetLocalSinPort());
  // The connection's outcome is not tested here: when it failed, the
  // opening stage fails on its own send or receive.
  TBlockSocket::Connect(FSocksIP, FSocksPort);
  const auto bind = static_cast<std::uint8_t>(TSocksCommand::Bind);
  const bool ok =
      SocksOpen() && SocksRequest(BuildSocksRequest(bind, address, port)) && SocksResponse();
  // The reply read above is the first of two that a BIND request gets: it says where the server
  // listens. The second comes when a peer connects and is read by AcceptThroughSocks.
  if (!ok && LastError() == 0) SetLastError(WSANO_RECOVERY);
  FSocksLocalIP = FSocksResponseIP == "0.0.0.0" ? FSocksIP : FSocksResponseIP;
  FSocksLocalPort = FSocksResponsePort;
  // No peer is known yet; the accept step fills these in.
  FSocksRemoteIP.clear();
  FSocksRemotePort.clear();
  ExceptCheck();
  ReportStatus(THookSocketReason::HR_Listen, "");
}

TSocket TSocksBlockSocket::AcceptThroughSocks() {
  // SocksResponse must be evaluated first, as it is what sets LastError. No request is sent, since
  // this reply belongs to the earlier BIND.
  if (!SocksResponse() && LastError() == 0) SetLastError(WSANO_RECOVERY);
  FSocksRemoteIP = FSocksResponseIP;
  FSocksRemotePort = FSocksResponsePort;
  ExceptCheck();
  ReportStatus(THookSocketReason::HR_Accept, "");
  // Returns the existing handle: the peer's data flows over the connection to the proxy, so no
  // second socket is created and the caller must not treat it as one.
  return Socket();
}
