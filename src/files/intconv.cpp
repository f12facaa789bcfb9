/*
 * Reads decimal text as a 32-bit integer; the throwing form wraps the optional one, so both accept
 * the same texts.
 */
#include "files/intconv.h"

#include "common/numbers.h"
#include "files/errors.h"

namespace files {

std::optional<int> TryStrToInt(std::string_view text) {
  return ReadInt32(text, TSignRule::PlusOrMinus);
}

int StrToInt(std::string_view text) {
  if (auto value = TryStrToInt(text)) return *value;
  throw ConvertError(InvalidIntegerMessage(text));
}

}  // namespace files
