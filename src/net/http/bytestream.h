#pragma once
// A growable byte buffer with a current position: the request body before an
// exchange, the reply body after it.

#include <cstddef>
#include <string>
#include <string_view>

class TByteStream {
 public:
  std::string& Bytes() { return FBytes; }
  const std::string& Bytes() const { return FBytes; }
  std::size_t Size() const { return FBytes.size(); }
  bool Empty() const { return FBytes.empty(); }

  std::size_t Position() const { return FPosition; }
  // A position past the end is allowed; a write there pads with zero bytes.
  void SetPosition(std::size_t value) { FPosition = value; }

  // Empties the buffer and moves the position to its start.
  void Clear() {
    FBytes.clear();
    FPosition = 0;
  }

  // The bytes from the position to the end.
  std::string_view Remaining() const {
    if (FPosition >= FBytes.size()) return std::string_view();
    return std::string_view(FBytes).substr(FPosition);
  }

 private:
  std::string FBytes;
  std::size_t FPosition = 0;
};
