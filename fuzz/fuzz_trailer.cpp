// The trailer reader over the socket's line reader, on arbitrary bytes cut
// into arbitrary packets. The outcome must be what the line rules give for
// the whole stream at once, wherever the packets end: the same trailer
// fields, the same ending, and the same bytes left for whatever reads the
// connection next. That is where a line end carried from one packet into
// the next, or paired with the byte after it, could eat a byte that belongs
// to the body after a block.
//
// The line rules: a line ends at the first CR or LF; CR LF and LF CR are one
// end when both bytes are there; an empty line whose lone CR or LF repeats
// the lone byte that ended the line before it ends there and takes no
// partner.
//
// Input: byte 0 is the line-length cap (0: none), byte 1 seeds the packet
// sizes, the rest is what the server sends from the chunk-size line on:
// the size line itself, then the trailer and anything after it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "net/http/httpparse.h"
#include "net/socket/blocksocket.h"

namespace {

constexpr std::size_t kMaxTrailerLines = 8;

// A connection whose peer has sent `packets` and then closed: each system
// receive hands out the next packet (or its rest), and once they are all
// taken the socket reads as closed.
class TPacketSocket : public TBlockSocket {
 public:
  explicit TPacketSocket(std::vector<std::string> packets) : FPackets(std::move(packets)) {}

  std::int32_t WaitingData() override {
    return FNext < FPackets.size() ? static_cast<std::int32_t>(FPackets[FNext].size()) : 0;
  }
  std::int32_t RecvBuffer(void* buffer, std::int32_t length) override {
    if (FNext >= FPackets.size() || length <= 0) return 0;
    std::string& packet = FPackets[FNext];
    const std::size_t n = std::min(packet.size(), static_cast<std::size_t>(length));
    std::memcpy(buffer, packet.data(), n);
    packet.erase(0, n);
    if (packet.empty()) ++FNext;
    return static_cast<std::int32_t>(n);
  }
  bool CanRead(std::int32_t /*timeout*/) override { return true; }

 private:
  std::vector<std::string> FPackets;
  std::size_t FNext = 0;
};

struct TOutcome {
  TFieldsEnd End = TFieldsEnd::ReadFailed;
  std::vector<std::string> Fields;
  // A line over the cap ends the read. What is left then differs by design
  // (a line whose end was at hand is dropped, one still growing is kept),
  // and the connection is given up, so it is not compared.
  bool OverCap = false;
  std::string Rest;

  bool operator==(const TOutcome&) const = default;
};

// The line rules applied to the whole stream at once.
class TLineModel {
 public:
  TLineModel(std::string stream, std::int32_t maxLineLength)
      : FStream(std::move(stream)), FMaxLineLength(maxLineLength) {}

  // False at the end of the stream or for a line over the cap.
  bool ReadLine(std::string& line) {
    line.clear();
    const std::size_t end = FStream.find_first_of("\r\n", FPos);
    const std::size_t length = (end == std::string::npos ? FStream.size() : end) - FPos;
    if (FMaxLineLength > 0 && length > static_cast<std::size_t>(FMaxLineLength)) {
      OverCap = true;
      return false;
    }
    if (end == std::string::npos) return false;
    const char byte = FStream[end];
    const char partner = byte == '\r' ? '\n' : '\r';
    std::size_t endLength = 1;
    const bool repeatsLoneEnd = end == FPos && FLoneEnd == byte;
    if (!repeatsLoneEnd && end + 1 < FStream.size() && FStream[end + 1] == partner) endLength = 2;
    FLoneEnd = endLength == 1 ? byte : '\0';
    line = FStream.substr(FPos, length);
    FPos = end + endLength;
    return true;
  }
  std::string Rest() const { return FStream.substr(FPos); }

  bool OverCap = false;

 private:
  std::string FStream;
  std::int32_t FMaxLineLength;
  std::size_t FPos = 0;
  char FLoneEnd = '\0';  // the lone byte that ended the last line, if any
};

TOutcome Model(const std::string& stream, std::int32_t maxLineLength) {
  TLineModel model(stream, maxLineLength);
  TOutcome outcome;
  std::string line;
  model.ReadLine(line);
  if (model.OverCap) {
    outcome.OverCap = true;
    return outcome;
  }
  std::size_t bytes = 0;
  outcome.End = ReadFieldLines([&model](std::string& l) { return model.ReadLine(l); },
                               {kMaxTrailerLines, 0}, bytes, &outcome.Fields);
  if (model.OverCap) {
    outcome.OverCap = true;
    return outcome;
  }
  outcome.Rest = model.Rest();
  return outcome;
}

TOutcome Read(std::vector<std::string> packets, std::int32_t maxLineLength) {
  TPacketSocket sock(std::move(packets));
  sock.SetConvertLineEnd(true);
  sock.SetMaxLineLength(maxLineLength);
  TOutcome outcome;
  // The chunk-size line before the trailer; its end may carry over.
  sock.RecvString(0);
  if (sock.LastError() == WSAENOBUFS) {
    outcome.OverCap = true;
    return outcome;
  }
  std::size_t bytes = 0;
  outcome.End = ReadFieldLines(
      [&sock](std::string& line) {
        line = sock.RecvString(0);
        return sock.LastError() == 0;
      },
      {kMaxTrailerLines, 0}, bytes, &outcome.Fields);
  if (sock.LastError() == WSAENOBUFS) {
    outcome.OverCap = true;
    return outcome;
  }
  // What the next reader of the connection gets, packet by packet.
  for (int i = 0; i < 1 << 16; ++i) {
    const std::string packet = sock.RecvPacket(0);
    if (sock.LastError() != 0) break;
    outcome.Rest += packet;
  }
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::int32_t maxLineLength = data[0];
  std::uint32_t seed = data[1];
  const std::string stream(reinterpret_cast<const char*>(data + 2), size - 2);

  std::vector<std::string> whole;
  if (!stream.empty()) whole.push_back(stream);
  std::vector<std::string> pieces;
  for (std::size_t at = 0; at < stream.size();) {
    seed = seed * 1103515245u + 12345u;
    const std::size_t length = 1 + (seed >> 16) % 16;
    pieces.push_back(stream.substr(at, length));
    at += length;
  }

  const TOutcome expected = Model(stream, maxLineLength);
  if (!(Read(whole, maxLineLength) == expected)) std::abort();
  if (!(Read(pieces, maxLineLength) == expected)) std::abort();

  if (expected.Fields.size() > kMaxTrailerLines) std::abort();
  for (const std::string& field : expected.Fields) {
    if (field.empty()) std::abort();
  }
  return 0;
}
