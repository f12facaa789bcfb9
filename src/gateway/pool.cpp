#include "gateway/pool.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <fstream>
#include <set>
#include <utility>

#include "common/text.h"
#include "engine/check/checktypes.h"
#include "engine/check/proxyline.h"
#include "gateway/gatewaylimits.h"

namespace {

std::string_view BaseName(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::optional<ProxyKind> KindFromName(std::string_view name) {
  for (const ProxyKind kind : {ProxyKind::HTTP, ProxyKind::SOCKS4, ProxyKind::SOCKS5}) {
    if (name == KindName(kind)) return kind;
  }
  return std::nullopt;
}

// One line of the pool with the kind it serves as; a problem text when
// the line is no proxy line.
bool AddUpstream(TPoolRead& read, std::string_view line, ProxyKind kind, std::int32_t latencyMs,
                 std::string_view where) {
  const ProxyTarget target = ParseProxyLine(line);
  if (target.Refused || !target.Allows(kind)) {
    read.Problems.push_back(std::string(where) + ": passed over " + MaskedProxyLine(line) + " (" +
                            (target.Refused ? BadLineReason(target) : "another kind") + ")");
    return false;
  }
  TUpstream upstream;
  upstream.Line = std::string(line);
  upstream.Kind = kind;
  upstream.Host = target.Host;
  upstream.Port = target.Port;
  upstream.User = target.User;
  upstream.Password = target.Password;
  upstream.LatencyMs = latencyMs;
  read.Upstreams.push_back(std::move(upstream));
  return true;
}

void ReadJsonLines(TPoolRead& read, std::string_view path, std::string_view text) {
  std::size_t number = 0;
  ForEachLine(text, [&](std::string_view line) {
    ++number;
    line = Trim(line);
    if (line.empty()) return;
    const std::string where = std::string(path) + " line " + std::to_string(number);
    const nlohmann::json record = nlohmann::json::parse(line, nullptr, false);
    if (!record.is_object() || !record.contains("proxy") || !record["proxy"].is_string() ||
        !record.contains("kind") || !record["kind"].is_string()) {
      read.Problems.push_back(where + ": no record with \"proxy\" and \"kind\"");
      return;
    }
    if (record.contains("status") && record["status"] != "good") return;
    const auto kind = KindFromName(record["kind"].get<std::string>());
    if (!kind) {
      read.Problems.push_back(where + ": unknown kind");
      return;
    }
    std::int32_t latency = -1;
    if (record.contains("latency_ms") && record["latency_ms"].is_number_integer()) {
      const auto value = record["latency_ms"].get<std::int64_t>();
      if (value >= 0 && value <= INT32_MAX) latency = static_cast<std::int32_t>(value);
    }
    AddUpstream(read, record["proxy"].get<std::string>(), *kind, latency, where);
  });
}

}  // namespace

std::optional<ProxyKind> PoolFileKind(std::string_view path) {
  const std::string_view name = BaseName(path);
  if (name.size() < 4 || name.substr(name.size() - 4) != ".txt") return std::nullopt;
  return KindFromName(name.substr(0, name.size() - 4));
}

TPoolRead ReadPoolText(std::string_view path, std::string_view text) {
  TPoolRead read;
  if (BaseName(path) == "results.json") {
    ReadJsonLines(read, path, text);
    return read;
  }
  const auto kind = PoolFileKind(path);
  if (!kind) {
    read.Problems.push_back(std::string(path) +
                            ": not a pool file (http.txt, socks4.txt, socks5.txt, results.json)");
    return read;
  }
  std::size_t number = 0;
  ForEachLine(text, [&](std::string_view line) {
    ++number;
    line = Trim(line);
    if (line.empty() || line.front() == '#') return;
    AddUpstream(read, line, *kind, -1, std::string(path) + " line " + std::to_string(number));
  });
  return read;
}

TPoolRead LoadPool(const std::vector<std::string>& paths) {
  TPoolRead all;
  std::set<std::pair<std::string, ProxyKind>> seen;
  for (const std::string& path : paths) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      all.Problems.push_back("cannot read " + path);
      continue;
    }
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    in.seekg(0, std::ios::beg);
    if (size < 0 || static_cast<std::uint64_t>(size) > kGatewayPoolFileCap) {
      all.Problems.push_back(path + ": larger than a pool file may be");
      continue;
    }
    std::string text(static_cast<std::size_t>(size), '\0');
    in.read(text.data(), static_cast<std::streamsize>(size));
    text.resize(static_cast<std::size_t>(in.gcount()));
    TPoolRead read = ReadPoolText(path, text);
    for (TUpstream& upstream : read.Upstreams) {
      if (seen.emplace(upstream.Line, upstream.Kind).second)
        all.Upstreams.push_back(std::move(upstream));
    }
    for (std::string& problem : read.Problems) all.Problems.push_back(std::move(problem));
  }
  return all;
}
