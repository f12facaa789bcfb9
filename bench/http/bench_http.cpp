// Fetches per second of a small page over loopback: directly, through an
// HTTP proxy and through a SOCKS5 server, each with a reused connection and
// with a new connection per fetch; the same fetches made by libcurl run in
// the same process, and a table of the ratios closes the run.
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

namespace {

// Sets up one benchmark for each pairing of client, road and connection mode, twelve in all, and
// runs them against loopback servers that live in main's frame. The fetch functions reach those
// servers through gServers, so it has to be set before the run starts. Each function reports its
// iterations as items processed; the reporter keeps the resulting rates by benchmark name and
// pairs the two clients for the closing table. The names built at registration must therefore
// match those rebuilt for the table.
enum class Road { Direct, HttpProxy, Socks5 };

struct Servers {
  benchhttp::TLoopbackServer origin{benchhttp::HttpResponder(
      "<html><body>" + std::string(900, 'x') + " zentrelix-marker </body></html>")};
  benchhttp::TLoopbackServer proxy{benchhttp::HttpProxyForwarder()};
  benchhttp::TLoopbackServer socks{benchhttp::Socks5Forwarder()};
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(origin.Port()) + "/page"; }
};

Servers* gServers = nullptr;

// Direct matches neither branch, so the client keeps its default of no proxy settings.
void Configure(THTTPClient& client, Road road) {
  client.SetProtocol("1.1");
  client.SetTimeout(5000);
  if (road == Road::HttpProxy) {
    client.SetProxyHost("127.0.0.1");
    client.SetProxyPort(std::to_string(gServers->proxy.Port()));
  } else if (road == Road::Socks5) {
    client.Sock().SetSocksIP("127.0.0.1");
    client.Sock().SetSocksPort(std::to_string(gServers->socks.Port()));
    client.Sock().SetSocksType(TSocksType::ST_Socks5);
    client.Sock().SetSocksTimeout(5000);
  }
}

void ZentrelixFetch(benchmark::State& state, Road road, bool reuse) {
  THTTPClient client;
  Configure(client, road);
  const std::string url = gServers->Url();
  for (auto _ : state) {
    // Closing first makes the coming fetch connect again; with reuse the socket is left as the
    // previous fetch left it.
    if (!reuse) client.Sock().CloseSocket();
    client.Document().Clear();
    client.Headers().clear();
    if (!client.HTTPMethod("GET", url) || client.ResultCode() != 200) {
      // The reporter ignores runs that ended in an error, so a failed fetch costs the road its
      // table row instead of giving a false rate.
      state.SkipWithError("fetch failed");
      break;
    }
    benchmark::DoNotOptimize(client.Document().Size());
  }
  state.SetItemsProcessed(state.iterations());
}

// libcurl takes any return value other than the full byte count as a write error and aborts the
// transfer.
std::size_t Discard(char*, std::size_t size, std::size_t count, void* userdata) {
  *static_cast<std::size_t*>(userdata) += size * count;
  return size * count;
}

void CurlFetch(benchmark::State& state, Road road, bool reuse) {
  CURL* curl = curl_easy_init();
  const std::string url = gServers->Url();
  std::size_t received = 0;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Discard);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &received);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 5000L);
  std::string proxy;
  if (road == Road::HttpProxy) proxy = "http://127.0.0.1:" + std::to_string(gServers->proxy.Port());
  if (road == Road::Socks5) proxy = "socks5://127.0.0.1:" + std::to_string(gServers->socks.Port());
  // The empty string also overrides proxy variables in the environment, so the direct road stays
  // direct on a machine that sets http_proxy.
  curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());  // "" means none
  if (!reuse) {
    curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
  }
  for (auto _ : state) {
    long code = 0;
    // curl_easy_perform also returns CURLE_OK for an error status such as 404, hence the separate
    // check of the code.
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
      return "http-proxy";
    case Road::Socks5:
      return "socks5";
  }
  return "?";
}

}  // namespace

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  Servers servers;
  gServers = &servers;

  for (Road road : {Road::Direct, Road::HttpProxy, Road::Socks5}) {
    for (bool reuse : {true, false}) {
      const std::string suffix = std::string(RoadName(road)) + (reuse ? "/reused" : "/new");
      // Wall time is the measure because the servers work in other threads, which the CPU time of
      // the benchmark thread would not show.
      benchmark::RegisterBenchmark(("zentrelix/" + suffix).c_str(), ZentrelixFetch, road, reuse)
          ->MinTime(1.0)
          ->UseRealTime();
      benchmark::RegisterBenchmark(("curl/" + suffix).c_str(), CurlFetch, road, reuse)
          ->MinTime(1.0)
          ->UseRealTime();
    }
  }

  benchmark::Initialize(&argc, argv);
  benchhttp::TRatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  reporter.PrintHeader();
  for (Road road : {Road::Direct, Road::HttpProxy, Road::Socks5}) {
    for (bool reuse : {true, false}) {
      const std::string suffix = std::string(RoadName(road)) + (reuse ? "/reused" : "/new");
      // The tail repeats what MinTime(1.0) and UseRealTime() add to the registered name. If either
      // changes there and not here, the lookup fails and the row silently disappears.
      reporter.PrintRow(suffix, "/min_time:1.000/real_time");
    }
  }
  benchmark::Shutdown();
  gServers = nullptr;
  curl_global_cleanup();
  return 0;
}
