// The HTTP front's head reader on arbitrary bytes: what any client may
// send. An unfinished head stays within the cap (the front's buffer is
// bounded by it and one read); a refusal is 400 or 431; a finished head is
// within the cap and the header count, the bytes after it change nothing,
// and the heads written for the target and for an HTTP upstream hold none
// of the hop-by-hop headers (the upstream's head one Proxy-Authorization,
// its own) and end the connection after the answer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/ascii.h"
#include "gateway/gatewaylimits.h"
#include "gateway/proxyrequest.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const TProxyRequest request = ReadProxyRequest(bytes);
  switch (request.State) {
    case ProxyReadState::Incomplete:
      Check(size <= kGatewayHeadCap);
      break;
    case ProxyReadState::Refused:
      Check(request.Status == 400 || request.Status == 431);
      break;
    case ProxyReadState::Done: {
      Check(request.Consumed > 0 && request.Consumed <= size &&
            request.Consumed <= kGatewayHeadCap);
      Check(request.Headers.size() <= kGatewayMaxHeaders + 1);
      Check(!request.Host.empty() && !request.Port.empty());
      const TProxyRequest alone = ReadProxyRequest(bytes.substr(0, request.Consumed));
      Check(alone.State == ProxyReadState::Done && alone.Consumed == request.Consumed &&
            alone.Headers == request.Headers);
      if (request.Tunnel()) break;
      const std::string head = OriginRequestHead(request);
      Check(head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0);
      const TProxyRequest again = ReadProxyRequest(head);
      // Origin form is no proxy request: the front would refuse it.
      Check(again.State == ProxyReadState::Refused);
      const std::string lower = LowerAsciiText(head);
      Check(lower.find("\r\nproxy-authorization:") == std::string::npos);
      Check(lower.find("\r\nproxy-connection:") == std::string::npos);
      Check(lower.find("\r\nkeep-alive:") == std::string::npos);
      // An HTTP upstream gets the upstream's own credentials, never the
      // client's.
      const std::string upstream = LowerAsciiText(UpstreamRequestHead(request, "dXA6cHc="));
      const std::size_t auth = upstream.find("\r\nproxy-authorization:");
      Check(auth != std::string::npos &&
            upstream.find("\r\nproxy-authorization:", auth + 1) == std::string::npos);
      break;
    }
  }
  return 0;
}
