#include "net/http/httpclient.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <utility>

#include "common/ascii.h"
#include "common/iptext.h"
#include "common/scopeexit.h"
#include "net/http/httprequest.h"
#include "net/http/textutil.h"
#include "net/netlimits.h"
#include "net/socket/tcpblocksocket.h"

namespace {

using Clock = std::chrono::steady_clock;

std::int32_t ClampToInt32(std::size_t value) {
  constexpr auto kMax = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());
  return static_cast<std::int32_t>(std::min(value, kMax));
}

// Cuts a socket time limit (0 or less: none of its own) to `limit` ms.
std::int32_t CutLimit(std::int32_t current, std::int32_t limit) {
  return (current <= 0 || current > limit) ? limit : current;
}

}  // namespace

THTTPClient::THTTPClient() : FSock(std::make_unique<TTCPBlockSocket>()) {
  SetTargetPort("80");
  SetTimeout(90000);
  FSock->SetConvertLineEnd(true);
  FSock->SetSizeRecvBuffer(kSocketBufferSize);
  FSock->SetSizeSendBuffer(kSocketBufferSize);
  // Every request is written whole and then answered: there is nothing for
  // the system to gather by holding small segments back, only round trips
  // to add on a link with delayed acknowledgements.
  FSock->SetNoDelay(true);
  Clear();
}

THTTPClient::~THTTPClient() = default;

void THTTPClient::Clear() {
  FRangeStart = 0;
  FRangeEnd = 0;
  FDocument.Clear();
  FHeaders.clear();
  FMimeType = "text/html";
}

void THTTPClient::DecodeStatus(const std::string& value) {
  TStatusLine status = DecodeStatusLine(value);
  FResultCode = status.Code;
  FResultString = std::move(status.Reason);
}

void THTTPClient::Abort() { FSock->SetStopFlag(true); }

bool THTTPClient::HTTPMethod(const std::string& method, const std::string& url) {
  FGiveUp = false;
  FBodyCapped = false;
  FTrailerCut = false;
  FWaitCut = false;
  FResponseStart = {};
  const bool deadlineOn = FExchangeDeadline > 0;
  FDeadline = deadlineOn ? TDeadline::In(FExchangeDeadline) : TDeadline();

  // The limits work through the socket's own settings for this exchange
  // only; the caller's values come back on every way out, also when a socket
  // step throws because the caller set RaiseExcept.
  TTCPBlockSocket& sock = *FSock;
  const std::int32_t savedMaxLine = sock.MaxLineLength();
  const bool savedInterPacket = sock.InterPacketTimeout();
  const TDeadline savedDeadline = sock.Deadline();
  TScopeExit restoreSettings([&sock, savedMaxLine, savedInterPacket, savedDeadline]() noexcept {
    sock.SetMaxLineLength(savedMaxLine);
    sock.SetInterPacketTimeout(savedInterPacket);
    sock.SetDeadline(savedDeadline);
  });
  if (FMaxHeaderLineLength > 0) sock.SetMaxLineLength(FMaxHeaderLineLength);
  if (deadlineOn) {
    // A peer that trickles a byte now and then would renew a per-packet
    // timeout for ever; with the deadline on, each wait covers its call.
    sock.SetInterPacketTimeout(false);
    // And one that answers each step just within its own timeout (the
    // connect, each SOCKS step, each line of a tunnel's answer, the
    // handshake, each piece of the request) would add them up: the socket
    // cuts every wait it makes to what is left of the exchange.
    sock.SetDeadline(FDeadline.Sooner(savedDeadline));
  }

  // An exchange that ends by an exception has failed like any other, and
  // its connection goes the same way (see below).
  TScopeExit closeOnThrow([this]() noexcept {
    try {
      CloseConnection();
    } catch (...) {
      // Already unwinding: a status callback's exception must not escape.
    }
  });
  const bool result = RunExchange(method, url);
  closeOnThrow.Dismiss();
  return SettleExchange(result, deadlineOn);
}

bool THTTPClient::SettleExchange(bool result, bool deadlineOn) {
  // A wait cut to the deadline's rest ran into the deadline, even should the
  // clock say it ended a hair before it.
  if (deadlineOn && !result &&
      (FDeadline.Expired() || (FWaitCut && FSock->LastError() == WSAETIMEDOUT))) {
    FGiveUp = true;
  }
  if (FGiveUp || !result) {
    // After any failure what is left on the connection (in the socket's line
    // buffer, or arriving late) belongs to a reply that was not read to its
    // end; a reused connection would hand it to the next exchange as its
    // own answer. So a failed exchange never leaves its connection behind.
    CloseConnection();
    return false;
  }
  return true;
}

void THTTPClient::CloseConnection() {
  FSock->CloseSocket();
  FAliveHost.clear();
  FAlivePort.clear();
}

bool THTTPClient::RunExchange(const std::string& method, const std::string& url) {
  FResultCode = 500;
  FResultString.clear();
  FDownloadSize = 0;
  FUploadSize = 0;
  FHeadBytes = 0;

  const TUrlParts urlParts = SplitUrl(url);
  // A secure request reaches its host through the socket's CONNECT tunnel,
  // never with an absolute target to the proxy.
  const bool secure = UpperAsciiText(urlParts.Scheme) == "HTTPS";
  const bool proxyMode = !FProxyHost.empty() && !secure;
  const bool waitInterim = FStatus100 && FDocument.Size() > 0 && FProtocol == "1.1";
  SetTunnel(secure);
  ComposeRequestLines(method, urlParts, proxyMode, waitInterim);

  if (!ReachTarget(urlParts, proxyMode, secure)) return false;
  FDocument.SetPosition(0);
  TEarlyAnswer early;
  if (!SendRequest(waitInterim, early)) return false;

  Clear();
  FTransferEncoding = TTransferEncoding::TE_UNKNOWN;
  ReadStatusLine(early);
  const THeaderBlock block = ReadHeaderBlock(proxyMode, early);
  if (FSock->LastError() != 0 || FGiveUp) return false;

  const bool result = ReadBody(method, block);
  FDocument.SetPosition(0);
  if (block.CloseAfter || FBodyCapped || FTrailerCut) CloseConnection();
  StoreResponseCookies();
  return result && !FGiveUp;
}

void THTTPClient::SetTunnel(bool secure) {
  TTCPBlockSocket& sock = *FSock;
  if (secure) {
    sock.SetHTTPTunnelIP(FProxyHost);
    sock.SetHTTPTunnelPort(FProxyPort);
    sock.SetHTTPTunnelUser(FProxyUser);
    sock.SetHTTPTunnelPass(FProxyPass);
  } else {
    sock.SetHTTPTunnelIP("");
    sock.SetHTTPTunnelPort("");
    sock.SetHTTPTunnelUser("");
    sock.SetHTTPTunnelPass("");
  }
}

void THTTPClient::ComposeRequestLines(const std::string& method, const TUrlParts& url,
                                      bool proxyMode, bool expectContinue) {
  TRequestHeadInput head;
  head.Method = method;
  head.Url = url;
  head.HostIsIPv6 = IsIPv6Literal(url.Host);
  head.Protocol = FProtocol;
  head.ProxyMode = proxyMode;
  head.ProxyUser = FProxyUser;
  head.ProxyPass = FProxyPass;
  // Credentials in the address win over the client's own.
  head.User = url.User.empty() ? UserName() : url.User;
  head.Password = url.User.empty() ? Password() : url.Password;
  head.KeepAlive = FKeepAlive;
  head.KeepAliveTimeout = FKeepAliveTimeout;
  head.Cookies = FCookies;
  head.RangeStart = FRangeStart;
  head.RangeEnd = FRangeEnd;
  head.UserAgent = FUserAgent;
  head.MimeType = FMimeType;
  head.BodySize = FDocument.Size();
  head.ExpectContinue = expectContinue;
  head.AddPortNumberToHost = FAddPortNumberToHost;
  head.ExtraLines = std::move(FHeaders);
  FHeaders = BuildRequestLines(head);
}

bool THTTPClient::ReachTarget(const TUrlParts& url, bool proxyMode, bool secure) {
  if (proxyMode) {
    SetTargetHost(FProxyHost);
    SetTargetPort(FProxyPort);
  } else {
    SetTargetHost(url.Host);
    SetTargetPort(url.Port);
  }
  if (EnsureConnection(secure)) return true;
  FAliveHost.clear();
  FAlivePort.clear();
  return false;
}

bool THTTPClient::SendRequest(bool waitInterim, TEarlyAnswer& early) {
  TTCPBlockSocket& sock = *FSock;
  const std::string requestHead = BuildRequestHead();
  const std::size_t bodySize = FDocument.Size();
  if (waitInterim) {
    SendWaitingForInterim(requestHead, early);
  } else if (bodySize == 0) {
    sock.SendString(requestHead);
  } else if (bodySize < kInlineBodyLimit) {
    // A small body travels in the same write as the head.
    const std::string data = requestHead + ReadBytesFromStream(FDocument, bodySize);
    FUploadSize = ClampToInt32(data.size());
    sock.SendString(data);
  } else {
    // A large one goes straight from Document's memory, without a copy.
    sock.SendString(requestHead);
    FUploadSize = ClampToInt32(bodySize);
    if (sock.LastError() == 0) sock.SendBuffer(FDocument.Bytes().data(), ClampToInt32(bodySize));
  }
  return sock.LastError() == 0 && !FGiveUp;
}

void THTTPClient::SendWaitingForInterim(const std::string& requestHead, TEarlyAnswer& early) {
  TTCPBlockSocket& sock = *FSock;
  sock.SendString(requestHead);
  if (sock.LastError() != 0) return;
  std::string status;
  ReadAnswerStart(status);
  DecodeStatus(status);
  std::vector<std::string> lines;
  if (sock.LastError() == 0) ReadHeaderLines(&lines);
  if (FGiveUp) return;
  if (FResultCode >= 100 && FResultCode <= 199) {
    const std::size_t bodySize = FDocument.Size();
    FUploadSize = ClampToInt32(bodySize);
    sock.SendBuffer(FDocument.Bytes().data(), ClampToInt32(bodySize));
    return;
  }
  // A final answer in place of the interim one: the body stays unsent and
  // what the wait read is that answer's beginning.
  early.Came = true;
  early.StatusLine = std::move(status);
  early.HeaderLines = std::move(lines);
}

void THTTPClient::ReadStatusLine(TEarlyAnswer& early) {
  if (early.Came) {
    FHeaders.push_back(std::move(early.StatusLine));
    return;
  }
  // Interim answers (1xx other than 101) come before the final one, each
  // with a header block of its own: their status lines stay in Headers,
  // their header lines are read and dropped.
  int interimAnswers = 0;
  bool interim = false;
  do {
    std::string line;
    ReadAnswerStart(line);
    if (IsStatusLine(line)) {
      FHeaders.push_back(line);
      DecodeStatus(line);
    } else {
      // No status line: the reply is a bare body that starts here.
      FDocument.Bytes() += line;
      FDocument.Bytes() += "\r\n";
      FDocument.SetPosition(FDocument.Size());
      FResultCode = 0;
    }
    if (FMaxHeaderLineLength > 0 && ++interimAnswers > kMaxInterimAnswersWhenLimited) {
      FGiveUp = true;
    }
    interim = FSock->LastError() == 0 && !FGiveUp && IsInterimStatus(FResultCode);
    if (interim) ReadHeaderLines(nullptr);
  } while (interim && FSock->LastError() == 0 && !FGiveUp);
}

THeaderBlock THTTPClient::ReadHeaderBlock(bool proxyMode, TEarlyAnswer& early) {
  THeaderBlock block;
  // A final answer that came in place of the interim one leaves the server's
  // view of the stream unknown: the body it announced was never sent.
  block.CloseAfter = FProtocol != "1.1" || early.Came;
  // A reply without a status line has no header block.
  if (FHeaders.empty()) return block;
  // The lines go into Headers as they come and are unfolded and read there:
  // a head is held once, never copied into a second list.
  const std::size_t first = FHeaders.size();
  if (early.Came) {
    FHeaders.insert(FHeaders.end(), std::make_move_iterator(early.HeaderLines.begin()),
                    std::make_move_iterator(early.HeaderLines.end()));
    early.HeaderLines.clear();
  } else {
    ReadHeaderLines(&FHeaders);
  }
  ParseHeaderBlock(FHeaders, first, proxyMode, block);
  if (block.ContentType) FMimeType = *block.ContentType;
  FTransferEncoding = block.TransferEncoding;
  return block;
}

bool THTTPClient::ReadBody(const std::string& method, const THeaderBlock& block) {
  if (UpperAsciiText(method) == "HEAD" || FResultCode == 204 || FResultCode == 304) return true;
  if (block.FramingInvalid) {
    // RFC 9112 section 6.3, item 5: the answer is discarded and the
    // connection, whose place in the stream is unknown, closed.
    FGiveUp = true;
    return false;
  }
  switch (FTransferEncoding) {
    case TTransferEncoding::TE_UNKNOWN:
      return ReadBodyToClose();
    case TTransferEncoding::TE_IDENTITY:
      return ReadBodySized(block.ContentLength);
    case TTransferEncoding::TE_CHUNKED:
      return ReadBodyChunked();
  }
  return true;
}

TFieldLimits THTTPClient::FieldLimits() const {
  TFieldLimits limits;
  if (FMaxHeaderLineLength > 0) limits.MaxLines = kMaxHeaderLinesWhenLimited;
  limits.MaxBytes = FMaxHeaderBlockSize;
  return limits;
}

void THTTPClient::ReadHeaderLines(std::vector<std::string>* lines) {
  if (FGiveUp) return;
  const TFieldsEnd end = ReadFieldLines([this](std::string& line) { return ReadLine(line); },
                                        FieldLimits(), FHeadBytes, lines);
  if (end == TFieldsEnd::TooManyLines || end == TFieldsEnd::TooLarge) {
    FGiveUp = true;
  } else if (lines != nullptr) {
    // The empty line that ended the block, or the one that could not be read.
    lines->emplace_back();
  }
}

bool THTTPClient::ReadNonEmptyLine(std::string& line) {
  while (ReadLine(line)) {
    if (!line.empty()) return true;
  }
  return false;
}

bool THTTPClient::ReadAnswerStart(std::string& line) {
  const bool read = ReadNonEmptyLine(line);
  if (read && FResponseStart == Clock::time_point{}) FResponseStart = Clock::now();
  // A bare body's first line is body, not head.
  if (read && IsStatusLine(line)) {
    FHeadBytes += line.size() + 2;
    if (FMaxHeaderBlockSize > 0 && FHeadBytes > FMaxHeaderBlockSize) FGiveUp = true;
  }
  return read;
}

std::string THTTPClient::BuildRequestHead() const {
  return JoinRequestHead(FHeaders, FProtocol == "0.9");
}

bool THTTPClient::EnsureConnection(bool needSecure) {
  // The remembered target and its security decide, not the SOCKS or
  // tunnel settings, nor how the last exchange ended: a plain connection
  // must never carry a request meant to be encrypted, nor the other way
  // round. Bytes that are waiting, in the system or already in the
  // socket's line buffer, are no answer to a request not yet sent: such a
  // connection is not reused either.
  if (FSock->Socket() != kInvalidSocket && FAliveHost == TargetHost() &&
      FAlivePort == TargetPort() && FAliveSecure == needSecure && !FSock->CanReadEx(0)) {
    return true;
  }
  return OpenConnection(needSecure);
}

bool THTTPClient::OpenConnection(bool needSecure) {
  FSock->CloseSocket();
  FSock->Bind(IPInterface(), "0");
  if (FSock->LastError() != 0) return false;
  FSock->Connect(TargetHost(), TargetPort());
  if (FSock->LastError() != 0) return false;
  if (needSecure) {
    // The URL's host: its name goes out as the server name and the
    // certificate must be issued for it (for an address, for the address),
    // whichever proxy the connection runs through.
    FSock->SSL()->SetSNIHost(TargetHost());
    // The handshake waits for the server's answer like any read of the
    // reply, so it gets no more than Timeout: a server that takes the
    // connection and never answers must not hold the caller for the secure
    // layer's own, far longer, limit. The TCP connect above keeps its own.
    const std::int32_t savedConnectTimeout = FSock->ConnectionTimeout();
    TScopeExit restoreConnectTimeout([this, savedConnectTimeout]() noexcept {
      FSock->SetConnectionTimeout(savedConnectTimeout);
    });
    if (Timeout() > 0) FSock->SetConnectionTimeout(CutLimit(savedConnectTimeout, Timeout()));
    FSock->SSLDoConnect();
    if (FSock->LastError() != 0) return false;
  }
  FAliveHost = TargetHost();
  FAlivePort = TargetPort();
  FAliveSecure = needSecure;
  return true;
}

bool THTTPClient::NextWait(std::int32_t& wait) {
  wait = Timeout();
  FWaitCut = false;
  if (!FDeadline.IsSet()) return true;
  const auto now = Clock::now();
  if (FDeadline.Expired(now)) {
    FGiveUp = true;
    return false;
  }
  const std::int32_t cut = FDeadline.Cap(wait, now);
  FWaitCut = cut != wait;
  wait = cut;
  return true;
}

bool THTTPClient::ReadLine(std::string& line) {
  line.clear();
  std::int32_t wait = 0;
  if (!NextWait(wait)) return false;
  line = FSock->RecvString(wait);
  if (FMaxHeaderLineLength > 0 && FSock->LastError() == WSAENOBUFS) FGiveUp = true;
  return FSock->LastError() == 0;
}

std::size_t THTTPClient::BodyRoom() const {
  if (FMaxBodySize == 0) return std::numeric_limits<std::size_t>::max();
  return FMaxBodySize > FDocument.Size() ? FMaxBodySize - FDocument.Size() : 0;
}

bool THTTPClient::ReadIntoDocument(std::int64_t size) {
  // Pieces, not one read of `size`: memory follows what arrives, never a
  // length the peer announced, and the deadline is looked at between them.
  std::int64_t left = size;
  while (left > 0) {
    const std::size_t room = BodyRoom();
    if (room == 0) {
      FBodyCapped = true;
      return true;
    }
    const auto piece = static_cast<std::int32_t>(
        std::min<std::size_t>({static_cast<std::size_t>(left), kBodyPiece, room}));
    std::int32_t wait = 0;
    if (!NextWait(wait)) return false;
    FSock->RecvStreamSize(FDocument.Bytes(), wait, piece);
    if (FSock->LastError() != 0) return false;
    left -= piece;
  }
  return true;
}

bool THTTPClient::ReadBodyToClose() {
  for (;;) {
    std::int32_t wait = 0;
    if (!NextWait(wait)) return false;
    const std::string packet = FSock->RecvPacket(wait);
    if (FSock->LastError() != 0) break;
    const std::size_t room = BodyRoom();
    if (packet.size() >= room) {
      FDocument.Bytes().append(packet, 0, room);
      FBodyCapped = true;
      return true;
    }
    FDocument.Bytes() += packet;
  }
  FDocument.SetPosition(FDocument.Size());
  if (FSock->LastError() == WSAECONNRESET) {
    // The server's close is how this framing ends.
    FSock->ResetLastError();
    return true;
  }
  return false;
}

bool THTTPClient::ReadBodySized(std::int64_t size) {
  if (size <= 0) return true;
  // A length past the 32-bit range still frames the body; only the
  // figure reported is cut to what the property holds.
  FDownloadSize = static_cast<std::int32_t>(
      std::min<std::int64_t>(size, std::numeric_limits<std::int32_t>::max()));
  const bool ok = ReadIntoDocument(size);
  FDocument.SetPosition(FDocument.Size());
  return ok && FSock->LastError() == 0;
}

bool THTTPClient::ReadBodyChunked() {
  // Each chunk:  <hex size>[;extension]CRLF <size bytes> CRLF
  // The CRLF after the data reads as an empty line before the next size.
  // The zero-size chunk is followed by the trailer section.
  for (;;) {
    std::string line;
    ReadNonEmptyLine(line);
    if (FSock->LastError() != 0 || FGiveUp) break;
    const std::optional<std::int32_t> size = ParseChunkSize(line);
    if (!size) {
      FGiveUp = true;
      break;
    }
    if (*size == 0) {
      ReadTrailer();
      break;
    }
    if (!ReadBodySized(*size)) break;
    if (FBodyCapped) break;
  }
  return FSock->LastError() == 0 && !FGiveUp;
}

void THTTPClient::ReadTrailer() {
  // The trailer's fields are not kept, only counted against the caps;
  // reading them up to the empty line leaves the connection at the start of
  // the next answer.
  std::size_t bytes = 0;
  const TFieldsEnd end = ReadFieldLines([this](std::string& line) { return ReadLine(line); },
                                        FieldLimits(), bytes, nullptr);
  if (end == TFieldsEnd::Complete || FGiveUp) return;
  if (end == TFieldsEnd::TooManyLines || end == TFieldsEnd::TooLarge) {
    FGiveUp = true;
    return;
  }
  // The body is complete; only the end of its trailer did not come: the
  // server closed, or went quiet for a whole Timeout. The answer stands,
  // the connection, whose place in the stream is unknown, does not. Any
  // other failure (an abort, the deadline, a line past a limit) fails the
  // exchange as it would anywhere else.
  const std::int32_t error = FSock->LastError();
  if (error == WSAECONNRESET || (error == WSAETIMEDOUT && !FWaitCut)) {
    FTrailerCut = true;
    FSock->ResetLastError();
  }
}

void THTTPClient::StoreResponseCookies() { StoreCookies(FHeaders, FCookies); }
