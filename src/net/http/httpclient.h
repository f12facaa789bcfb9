#pragma once
// The HTTP client: one complete request/response exchange per HTTPMethod
// call over an owned TTCPBlockSocket, directly or through an HTTP proxy,
// with keep-alive reuse, Basic authorization, cookies and the three body
// framings (Content-Length, chunked, until close).
//
// Contract for callers:
// - Failures are reported by the Boolean result, ResultCode() and what is
//   left in Headers() and Document(); the reason is in Sock().LastError().
//   Nothing throws unless the caller sets the socket's RaiseExcept.
// - Before a call, Headers() holds extra request header lines and Document()
//   the request body; after it, the reply's status and header lines and the
//   reply body (position 0). A caller that does not empty them sends them
//   again with the next request.
// - One thread uses a client at a time; only Abort() may come from another.
// - A caller that changes the socket's SOCKS settings between two exchanges
//   to the same target closes the connection first (Sock().CloseSocket()),
//   or the second exchange travels over the first one's connection.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/deadline.h"
#include "net/http/bytestream.h"
#include "net/http/httpparse.h"

class TTCPBlockSocket;
struct TUrlParts;

class TNetClient {
 public:
  TNetClient() = default;
  ~TNetClient() = default;

  TNetClient(const TNetClient&) = delete;
  TNetClient& operator=(const TNetClient&) = delete;

  // Where the connection goes; HTTPMethod overwrites both on every call.
  const std::string& TargetHost() const { return FTargetHost; }
  void SetTargetHost(std::string value) { FTargetHost = std::move(value); }
  const std::string& TargetPort() const { return FTargetPort; }
  void SetTargetPort(std::string value) { FTargetPort = std::move(value); }
  // Local address bound before connecting; "0.0.0.0" means any.
  const std::string& IPInterface() const { return FIPInterface; }
  void SetIPInterface(std::string value) { FIPInterface = std::move(value); }
  // Limit of every single wait for data, in ms (-1 none, 0 poll).
  std::int32_t Timeout() const { return FTimeout; }
  void SetTimeout(std::int32_t value) { FTimeout = value; }
  // Basic authorization when the address names no user.
  const std::string& UserName() const { return FUserName; }
  void SetUserName(std::string value) { FUserName = std::move(value); }
  const std::string& Password() const { return FPassword; }
  void SetPassword(std::string value) { FPassword = std::move(value); }

 private:
  std::string FTargetHost = "127.0.0.1";
  std::string FTargetPort = "0";
  std::string FIPInterface = "0.0.0.0";
  std::int32_t FTimeout = 5000;
  std::string FUserName;
  std::string FPassword;
};

class THTTPClient : public TNetClient {
 public:
  THTTPClient();
  ~THTTPClient();

  // Empties Document and Headers, zeroes the range and resets MimeType to
  // "text/html". Cookies, the kept connection and the settings stay.
  void Clear();
  // Sets ResultCode and ResultString from a status line.
  void DecodeStatus(const std::string& value);
  // One exchange. True when it ended, body included, without a socket error
  // (or a limit below); the status code is not part of the result.
  bool HTTPMethod(const std::string& method, const std::string& url);
  // Makes the running exchange fail at its next socket step (any thread).
  void Abort();

  TTCPBlockSocket& Sock() { return *FSock; }
  std::vector<std::string>& Headers() { return FHeaders; }
  const std::vector<std::string>& Headers() const { return FHeaders; }
  TByteStream& Document() { return FDocument; }
  const TByteStream& Document() const { return FDocument; }
  std::vector<std::string>& Cookies() { return FCookies; }
  const std::vector<std::string>& Cookies() const { return FCookies; }

  const std::string& MimeType() const { return FMimeType; }
  void SetMimeType(std::string value) { FMimeType = std::move(value); }
  // "0.9" and "1.1" are treated specially; anything else as "1.0".
  const std::string& Protocol() const { return FProtocol; }
  void SetProtocol(std::string value) { FProtocol = std::move(value); }
  bool KeepAlive() const { return FKeepAlive; }
  void SetKeepAlive(bool value) { FKeepAlive = value; }
  // Seconds, sent as the Keep-Alive header.
  std::int32_t KeepAliveTimeout() const { return FKeepAliveTimeout; }
  void SetKeepAliveTimeout(std::int32_t value) { FKeepAliveTimeout = value; }
  // Waits for an interim (1xx) answer before sending a body.
  bool Status100() const { return FStatus100; }
  void SetStatus100(bool value) { FStatus100 = value; }
  const std::string& ProxyHost() const { return FProxyHost; }
  void SetProxyHost(std::string value) { FProxyHost = std::move(value); }
  const std::string& ProxyPort() const { return FProxyPort; }
  void SetProxyPort(std::string value) { FProxyPort = std::move(value); }
  const std::string& ProxyUser() const { return FProxyUser; }
  void SetProxyUser(std::string value) { FProxyUser = std::move(value); }
  const std::string& ProxyPass() const { return FProxyPass; }
  void SetProxyPass(std::string value) { FProxyPass = std::move(value); }
  std::int32_t ResultCode() const { return FResultCode; }
  const std::string& ResultString() const { return FResultString; }
  const std::string& UserAgent() const { return FUserAgent; }
  void SetUserAgent(std::string value) { FUserAgent = std::move(value); }
  // The Content-Length, or the size of the last chunk, of the last sized
  // read; a length past the 32-bit range reads as the largest 32-bit value.
  std::int32_t DownloadSize() const { return FDownloadSize; }
  std::int32_t UploadSize() const { return FUploadSize; }
  std::int32_t RangeStart() const { return FRangeStart; }
  void SetRangeStart(std::int32_t value) { FRangeStart = value; }
  std::int32_t RangeEnd() const { return FRangeEnd; }
  void SetRangeEnd(std::int32_t value) { FRangeEnd = value; }
  bool AddPortNumberToHost() const { return FAddPortNumberToHost; }
  void SetAddPortNumberToHost(bool value) { FAddPortNumberToHost = value; }

  // Limits against a hostile server; 0 (the default) means none.
  //
  // MaxBodySize: bytes of a reply body kept. The read stops there; the
  // exchange ends normally with the first MaxBodySize bytes in Document and
  // the connection is closed, since the rest of the body is unread.
  std::size_t MaxBodySize() const { return FMaxBodySize; }
  void SetMaxBodySize(std::size_t value) { FMaxBodySize = value; }
  // MaxHeaderLineLength: longest status or header line accepted; while it is
  // set, the number of header lines is capped too. A reply past either
  // fails the exchange and closes the connection.
  std::int32_t MaxHeaderLineLength() const { return FMaxHeaderLineLength; }
  void SetMaxHeaderLineLength(std::int32_t value) { FMaxHeaderLineLength = value; }
  // MaxHeaderBlockSize: bytes the head of an answer may take, counted as
  // sent (each line with its CR LF): the status lines of the interim answers
  // and of the final one, their header lines and the empty lines that end
  // them, together. A chunked body's trailer section gets as much again of
  // its own. A head or trailer past it fails the exchange and closes the
  // connection; so the header text an exchange holds stays within it.
  std::size_t MaxHeaderBlockSize() const { return FMaxHeaderBlockSize; }
  void SetMaxHeaderBlockSize(std::size_t value) { FMaxHeaderBlockSize = value; }
  // ExchangeDeadline: ms the whole exchange may take from the connect on.
  // Every wait is cut to what is left, and while it is set each wait covers
  // its whole call rather than each arriving packet. Running out fails the
  // exchange and closes the connection.
  std::int32_t ExchangeDeadline() const { return FExchangeDeadline; }
  void SetExchangeDeadline(std::int32_t value) { FExchangeDeadline = value; }

  // When the last exchange read the first line of its answer (the status
  // line, or the start of a bare body): the arrival of the answer's first
  // packet, give or take the time to find its line end. A default-made time
  // point when no answer came.
  std::chrono::steady_clock::time_point ResponseStartTime() const { return FResponseStart; }

 private:
  std::string BuildRequestHead() const;
  bool EnsureConnection(bool needSecure);
  bool OpenConnection(bool needSecure);
  // Closes the connection and forgets its target.
  void CloseConnection();
  bool ReadBodyToClose();
  bool ReadBodySized(std::int64_t size);
  bool ReadBodyChunked();
  // Reads the trailer section after the zero-size chunk.
  void ReadTrailer();
  void StoreResponseCookies();

  // What the wait for an interim answer read when a final answer came in
  // its place: that answer's status line and header lines.
  struct TEarlyAnswer {
    bool Came = false;
    std::string StatusLine;
    std::vector<std::string> HeaderLines;
  };

  // The exchange proper, one step per call below; HTTPMethod wraps it with
  // the limit set-up.
  bool RunExchange(const std::string& method, const std::string& url);
  // The exchange's verdict once it has run: a give-up at the deadline, and
  // no connection left behind by a failure.
  bool SettleExchange(bool result, bool deadlineOn);
  // Hands the proxy settings to the socket's tunnel for a secure request,
  // and clears the tunnel otherwise.
  void SetTunnel(bool secure);
  // Replaces Headers (the caller's extra lines) with the request head lines.
  void ComposeRequestLines(const std::string& method, const TUrlParts& url, bool proxyMode,
                           bool expectContinue);
  // Points the target at the server or the proxy and connects, reusing the
  // kept connection when it may be; a failure forgets the kept target.
  bool ReachTarget(const TUrlParts& url, bool proxyMode, bool secure);
  // Sends the head and the body; false on a socket error or a limit.
  bool SendRequest(bool waitInterim, TEarlyAnswer& early);
  // Sends the head, reads the answer to it, and sends the body only after
  // an interim one.
  void SendWaitingForInterim(const std::string& requestHead, TEarlyAnswer& early);
  // The final status line into Headers, after any interim answers; a reply
  // that starts without one is a bare body.
  void ReadStatusLine(TEarlyAnswer& early);
  // Reads the header lines after the status line (or takes those the wait
  // read) and learns the framing, type and close request from them.
  THeaderBlock ReadHeaderBlock(bool proxyMode, TEarlyAnswer& early);
  // Reads the body by its framing; nothing for HEAD, 204 and 304. A body
  // whose framing is invalid fails the exchange.
  bool ReadBody(const std::string& method, const THeaderBlock& block);
  // The timeout for the next wait: Timeout cut to the deadline's rest.
  // False, with the exchange marked as over its limits, once the deadline
  // has passed.
  bool NextWait(std::int32_t& wait);
  // The caps on a section of field lines: the line count while the header
  // line limit is on, and MaxHeaderBlockSize.
  TFieldLimits FieldLimits() const;
  // Reads header lines up to and including the empty line that ends them,
  // appending them to `lines` when given, the empty one too (a line that
  // could not be read lands there as an empty one). Each counts in the
  // head's size; past a cap the exchange gives up.
  void ReadHeaderLines(std::vector<std::string>* lines);
  // Skips empty lines; false when no other line could be read.
  bool ReadNonEmptyLine(std::string& line);
  // ReadNonEmptyLine for the first line of an answer; notes when it came
  // and counts a status line in the head's size.
  bool ReadAnswerStart(std::string& line);
  // Reads one line for the status or header block; false on a socket error,
  // an expired deadline or a line past the limit.
  bool ReadLine(std::string& line);
  // Bytes a body may still add to Document under MaxBodySize.
  std::size_t BodyRoom() const;
  // Appends up to `size` bytes straight into Document in bounded pieces.
  bool ReadIntoDocument(std::int64_t size);

  // Declared in reverse order of destruction: the socket goes first, then
  // Document, Cookies and Headers.
  std::vector<std::string> FHeaders;
  std::vector<std::string> FCookies;
  TByteStream FDocument;
  std::unique_ptr<TTCPBlockSocket> FSock;

  TTransferEncoding FTransferEncoding = TTransferEncoding::TE_UNKNOWN;
  std::string FAliveHost;
  std::string FAlivePort;
  // Whether the kept connection carries the secure layer.
  bool FAliveSecure = false;
  std::string FMimeType = "text/html";
  std::string FProtocol = "1.0";
  bool FKeepAlive = true;
  std::int32_t FKeepAliveTimeout = 300;
  bool FStatus100 = false;
  std::string FProxyHost;
  std::string FProxyPort = "8080";
  std::string FProxyUser;
  std::string FProxyPass;
  std::int32_t FResultCode = 0;
  std::string FResultString;
  std::string FUserAgent = "Mozilla/4.0 (compatible; Zentrelix)";
  std::int32_t FDownloadSize = 0;
  std::int32_t FUploadSize = 0;
  std::int32_t FRangeStart = 0;
  std::int32_t FRangeEnd = 0;
  bool FAddPortNumberToHost = true;

  std::size_t FMaxBodySize = 0;
  std::int32_t FMaxHeaderLineLength = 0;
  std::size_t FMaxHeaderBlockSize = 0;
  std::int32_t FExchangeDeadline = 0;

  // State of the running exchange.
  TDeadline FDeadline;  // of the exchange; none while ExchangeDeadline is 0
  std::chrono::steady_clock::time_point FResponseStart;
  // The exchange failed in a way that leaves the connection out of step
  // with the reply (a limit above, or a chunk size it cannot frame); it is
  // closed afterwards.
  bool FGiveUp = false;
  // Bytes of the answer's head read so far, as MaxHeaderBlockSize counts them.
  std::size_t FHeadBytes = 0;
  bool FBodyCapped = false;  // MaxBodySize cut the body short
  bool FTrailerCut = false;  // the body was complete, the end of its trailer never came
  bool FWaitCut = false;     // the last wait was shortened to the deadline
};
