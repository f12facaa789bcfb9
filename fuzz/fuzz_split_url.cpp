// Address decomposition on arbitrary bytes, followed by building the request
// head from it in both direct and proxy form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "net/http/httprequest.h"
#include "net/http/textutil.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view url(reinterpret_cast<const char*>(data), size);
  const TUrlParts parts = SplitUrl(url);
  if (parts.Host.empty()) std::abort();  // an empty host becomes localhost
  if (parts.Target.empty() || parts.Target.front() != '/') std::abort();
  if (parts.Path.empty() || parts.Path.front() != '/') std::abort();
  if (parts.Target.size() > url.size() + 1) std::abort();

  for (const bool proxyMode : {false, true}) {
    TRequestHeadInput in;
    in.Method = "get";
    in.Url = parts;
    in.Protocol = "1.1";
    in.ProxyMode = proxyMode;
    in.User = parts.User;
    in.Password = parts.Password;
    const auto lines = BuildRequestLines(in);
    if (lines.size() < 3 || !lines.back().empty()) std::abort();
    if (lines.front().rfind("GET ", 0) != 0) std::abort();
    const std::string head = JoinRequestHead(lines, false);
    if (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) std::abort();
  }
  return 0;
}
