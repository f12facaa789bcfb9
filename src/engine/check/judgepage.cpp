#include "engine/check/judgepage.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <nlohmann/json.hpp>

#include "common/ascii.h"
#include "common/text.h"

namespace {

// ---- the JSON format ---------------------------------------------------------

using Json = nlohmann::json;

// The addresses of an "origin" text: the last is the one the request came
// from. An origin that lists none leaves the echo as it was.
void ReadOrigin(std::string_view origin, JudgeEcho& echo) {
  std::vector<std::string> addresses;
  std::size_t pos = 0;
  while (pos <= origin.size()) {
    const auto comma = std::min(origin.find(',', pos), origin.size());
    const std::string_view item = Trim(origin.substr(pos, comma - pos));
    if (!item.empty()) addresses.emplace_back(item);
    pos = comma + 1;
  }
  if (addresses.empty()) return;
  echo.RemoteAddr = addresses.back();
  addresses.pop_back();
  echo.OtherAddrs = std::move(addresses);
}

// Takes the events of one JSON object as the parser reads them and keeps
// the two members of an echo; every other value is only counted through.
// The page is never built as a tree, so a huge page costs no more memory
// than its longest text. Where it stands is told by the number of open
// objects and lists:
//
//   1  the page's members           "origin" is read here
//   2  the members of "headers"     a text is one header
//   3  a header's list              its texts are joined
class EchoReader final : public nlohmann::json_sax<Json> {
 public:
  explicit EchoReader(JudgeEcho& echo) : FEcho(echo) {}

  bool null() override { return Fits(); }
  bool boolean(bool) override { return Fits(); }
  bool number_integer(number_integer_t) override { return Fits(); }
  bool number_unsigned(number_unsigned_t) override { return Fits(); }
  bool number_float(number_float_t, const string_t&) override { return Fits(); }
  bool binary(binary_t&) override { return Fits(); }

  bool string(string_t& text) override {
    if (!Fits()) return false;
    if (FOpen == 1 && EqualsNoCaseAscii(FKey, "origin")) {
      ReadOrigin(text, FEcho);
    } else if (FInHeaders && FOpen == 2) {
      FEcho.Headers.emplace_back(FKey, std::move(text));
    } else if (FInList && FOpen == 3) {
      if (!FList.empty()) FList += ", ";
      FList += text;
    }
    return true;
  }

  bool key(string_t& name) override {
    FKey = std::move(name);
    return true;
  }

  bool start_object(std::size_t) override {
    if (!Fits()) return false;
    if (FOpen == 1 && EqualsNoCaseAscii(FKey, "headers")) FInHeaders = true;
    ++FOpen;
    return true;
  }

  bool start_array(std::size_t) override {
    if (!Fits()) return false;
    if (FInHeaders && FOpen == 2) {
      // Objects inside the list have keys of their own: the header's name
      // is kept apart from them.
      FInList = true;
      FListName = FKey;
      FList.clear();
    }
    ++FOpen;
    return true;
  }

  bool end_object() override { return Close(); }
  bool end_array() override { return Close(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  // A value may stand at most kMaxJudgeJsonDepth levels deep.
  bool Fits() const { return FOpen <= kMaxJudgeJsonDepth; }

  bool Close() {
    --FOpen;
    if (FInList && FOpen == 2) {
      FInList = false;
      FEcho.Headers.emplace_back(std::move(FListName), std::move(FList));
      FList.clear();
    } else if (FInHeaders && FOpen == 1) {
      FInHeaders = false;
    }
    return true;
  }

  JudgeEcho& FEcho;
  int FOpen = 0;
  std::string FKey;
  bool FInHeaders = false;
  bool FInList = false;
  std::string FListName;
  std::string FList;
};

// The page is one JSON object; what follows it is not read.
bool ReadJsonEcho(std::string_view body, JudgeEcho& echo) {
  EchoReader reader(echo);
  const bool read = Json::sax_parse(body.begin(), body.end(), &reader,
                                    nlohmann::detail::input_format_t::json, /*strict=*/false);
  return read && (!echo.RemoteAddr.empty() || !echo.Headers.empty());
}

// ---- the text format ---------------------------------------------------------

// The line without its HTML tags and with the common entities decoded.
std::string PlainLine(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '<') {
      const auto close = line.find('>', i);
      if (close == std::string_view::npos) break;
      i = close;
      continue;
    }
    if (c == '&') {
      static constexpr std::array<std::pair<std::string_view, char>, 6> kEntities{{
          {"&amp;", '&'},
          {"&lt;", '<'},
          {"&gt;", '>'},
          {"&quot;", '"'},
          {"&#39;", '\''},
          {"&apos;", '\''},
      }};
      const auto entity = std::find_if(kEntities.begin(), kEntities.end(), [&](const auto& e) {
        return line.substr(i, e.first.size()) == e.first;
      });
      if (entity != kEntities.end()) {
        out.push_back(entity->second);
        i += entity->first.size() - 1;
        continue;
      }
    }
    out.push_back(c);
  }
  return out;
}

bool IsNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

void ReadTextLine(std::string_view rawLine, JudgeEcho& echo) {
  const std::string line = PlainLine(rawLine);
  const std::string_view text = Trim(line);
  std::size_t end = 0;
  while (end < text.size() && IsNameChar(text[end])) ++end;
  if (end == 0) return;
  const std::string_view name = text.substr(0, end);
  const std::string_view rest = Trim(text.substr(end));
  if (rest.empty() || rest.front() != '=') return;
  const std::string_view value = Trim(rest.substr(1));
  if (EqualsNoCaseAscii(name, "REMOTE_ADDR")) {
    if (echo.RemoteAddr.empty()) echo.RemoteAddr = std::string(value);
    return;
  }
  constexpr std::string_view kHeaderPrefix = "HTTP_";
  if (name.size() > kHeaderPrefix.size() &&
      EqualsNoCaseAscii(name.substr(0, kHeaderPrefix.size()), kHeaderPrefix)) {
    std::string header(name.substr(kHeaderPrefix.size()));
    std::replace(header.begin(), header.end(), '_', '-');
    echo.Headers.emplace_back(std::move(header), std::string(value));
  }
}

}  // namespace

JudgeEcho ParseJudgeEcho(std::string_view text) {
  JudgeEcho echo;
  const std::string_view body = Trim(text);
  if (!body.empty() && body.front() == '{') {
    echo.Parsed = ReadJsonEcho(body, echo);
    if (!echo.Parsed) echo = JudgeEcho{};
    return echo;
  }
  ForEachLine(body, [&](std::string_view line) { ReadTextLine(line, echo); });
  echo.Parsed = !echo.RemoteAddr.empty() || !echo.Headers.empty();
  return echo;
}

JudgeEcho ReadJudgePage(std::string_view body) {
  std::size_t nulLine = 0;
  JudgeEcho echo = ParseJudgeEcho(DecodeText(std::string(body), &nulLine));
  echo.CutAtNul = nulLine != 0;
  return echo;
}
