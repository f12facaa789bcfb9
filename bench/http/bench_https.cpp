// Fresh TLS fetches per second of a small page over loopback: directly,
// through an HTTP proxy's CONNECT tunnel and through a SOCKS5 server, each
// fetch on a new connection with a full handshake and the certificate
// verified; the same fetches made by libcurl (over the same OpenSSL) run in
// the same process, and a table of the ratios closes the run. The site is
// nginx with a certificate of a test authority made for the run.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "bench_servers.h"
#include "net/http/httpclient.h"
#include "net/socket/tcpblocksocket.h"
#include "ratioreporter.h"
#include "support/realservers.h"
#include "support/testpki.h"

namespace {

enum class Road { Direct, HttpProxy, Socks5 };

struct Servers {
  zentrelix::test::TestPki pki;
  zentrelix::test::NginxTlsServer origin{pki.Server().cert, pki.Server().key, "ZentrelixMarker-OK",
                                         2};
  benchhttp::TLoopbackServer proxy{benchhttp::HttpProxyForwarder()};
  benchhttp::TLoopbackServer socks{benchhttp::Socks5Forwarder()};
  std::string Url() const { return origin.Url("/"); }
};

Servers* gServers = nullptr;

void ZentrelixFetch(benchmark::State& state, Road road) {
  THTTPClient client;
  client.SetProtocol("1.1");
  client.SetTimeout(5000);
  client.Sock().SSL()->SetCertCAFile(gServers->pki.CaFile());
  if (road == Road::HttpProxy) {
    client.SetProxyHost("127.0.0.1");
    client.SetProxyPort(std::to_string(gServers->proxy.Port()));
  } else if (road == Road::Socks5) {
    client.Sock().SetSocksIP("127.0.0.1");
    client.Sock().SetSocksPort(std::to_string(gServers->socks.Port()));
    client.Sock().SetSocksType(TSocksType::ST_Socks5);
    client.Sock().SetSocksTimeout(5000);
  }
  const std::string url = gServers->Url();
  for (auto _ : state) {
    client.Sock().CloseSocket();
    client.Document().Clear();
    client.Headers().clear();
    if (!client.HTTPMethod("GET", url) || client.ResultCode() != 200) {
      state.SkipWithError(("fetch failed: " + client.Sock().LastErrorDesc()).c_str());
      break;
    }
    benchmark::DoNotOptimize(client.Document().Size());
  }
  client.Sock().CloseSocket();
  state.SetItemsProcessed(state.iterations());
}

std::size_t Discard(char*, std::size_t size, std::size_t count, void* userdata) {
  *static_cast<std::size_t*>(userdata) += size * count;
  return size * count;
}

void CurlFetch(benchmark::State& state, Road road) {
  CURL* curl = curl_easy_init();
  const std::string url = gServers->Url();
  std::size_t received = 0;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Discard);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &received);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 5000L);
  curl_easy_setopt(curl, CURLOPT_CAINFO, gServers->pki.CaFile().c_str());
  std::string proxy;
  if (road == Road::HttpProxy) proxy = "http://127.0.0.1:" + std::to_string(gServers->proxy.Port());
  if (road == Road::Socks5) proxy = "socks5://127.0.0.1:" + std::to_string(gServers->socks.Port());
  curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());  // "" means none
  // Every fetch a new connection with a full handshake, as a check makes.
  curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  for (auto _ : state) {
    long code = 0;
    if (curl_easy_perform(curl) != CURLE_OK ||
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code) != CURLE_OK || code != 200) {
      state.SkipWithError("curl fetch failed");
      break;
    }
  }
  benchmark::DoNotOptimize(received);
  state.SetItemsProcessed(state.iterations());
  curl_easy_cleanup(curl);
}

const char* RoadName(Road road) {
  switch (road) {
    case Road::Direct:
      return "direct";
    case Road::HttpProxy:
      return "connect";
    case Road::Socks5:
      return "socks5";
  }
  return "?";
}

}  // namespace

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  auto servers = std::make_unique<Servers>();
  gServers = servers.get();

  // Alternating ours and libcurl's, road by road, so that a change in the
  // machine's load falls on both alike.
  for (Road road : {Road::Direct, Road::HttpProxy, Road::Socks5}) {
    const std::string suffix = std::string("tls-new/") + RoadName(road);
    benchmark::RegisterBenchmark(("zentrelix/" + suffix).c_str(), ZentrelixFetch, road)
        ->MinTime(2.0)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("curl/" + suffix).c_str(), CurlFetch, road)
        ->MinTime(2.0)
        ->UseRealTime();
  }

  benchmark::Initialize(&argc, argv);
  benchhttp::TRatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  reporter.PrintHeader();
  for (Road road : {Road::Direct, Road::HttpProxy, Road::Socks5}) {
    const std::string suffix = std::string("tls-new/") + RoadName(road);
    reporter.PrintRow(suffix, "/min_time:2.000/real_time");
  }
  benchmark::Shutdown();
  gServers = nullptr;
  servers.reset();
  curl_global_cleanup();
  return 0;
}
