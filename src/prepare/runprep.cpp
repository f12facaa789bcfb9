#include "prepare/runprep.h"

#include <cstdint>

#include "common/ascii.h"
#include "common/numbers.h"
#include "files/geodbsearch.h"

namespace {

RunPrepFault AddressFault(RunPrepFault::Kind kind, const std::string& address, std::string reason) {
  RunPrepFault fault;
  fault.What = kind;
  fault.Address = address;
  fault.Reason = std::move(reason);
  return fault;
}

// The first fault of the configuration and of the addresses it would fetch.
std::optional<RunPrepFault> ConfigFault(const RunConfig& config, const RunPrepRules& rules) {
  for (const RunConfigFault found : CheckRunConfig(config)) {
    if (found == RunConfigFault::ThreadsBelowOne && rules.WorkersMayBeNone) continue;
    RunPrepFault fault;
    fault.Config = found;
    return fault;
  }
  // Checked before anything is looked up or opened.
  if (rules.TestAddressNamed || config.JudgeUrl.empty()) {
    if (std::string reason = WebAddressFault(config.TestUrl); !reason.empty())
      return AddressFault(RunPrepFault::Kind::TestAddress, config.TestUrl, std::move(reason));
  }
  for (const std::string& judge : JudgeUrls(config)) {
    if (std::string reason = WebAddressFault(judge); !reason.empty())
      return AddressFault(RunPrepFault::Kind::Judge, judge, std::move(reason));
  }
  return std::nullopt;
}

}  // namespace

std::string WebAddressFault(std::string_view url) {
  const std::size_t schemeEnd = url.find("://");
  const std::string scheme =
      schemeEnd == std::string_view::npos ? "" : LowerAsciiText(url.substr(0, schemeEnd));
  if (scheme != "http" && scheme != "https") return "is not an http:// or https:// URL";
  // Taken apart as the client takes it: the credentials end at the first
  // "@" before the path, and the host and port run to the path's "/", so a
  // password holding "?" or "#" is no part of the host.
  std::string_view authority = url.substr(schemeEnd + 3);
  const std::size_t slash = authority.find('/');
  if (const std::size_t at = authority.find('@'); at != std::string_view::npos && at < slash)
    authority.remove_prefix(at + 1);
  authority = authority.substr(0, authority.find('/'));
  std::string_view host = authority;
  std::string_view port;
  if (host.starts_with('[')) {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) return "has a [ without its ] around the host";
    port = host.substr(close + 1);
    host = host.substr(1, close - 1);
    if (!port.empty() && !port.starts_with(':')) return "has text after the ] of its host";
  } else if (const std::size_t colon = host.find(':'); colon != std::string_view::npos) {
    port = host.substr(colon);
    host = host.substr(0, colon);
  }
  if (host.empty()) return "names no host";
  if (!port.empty()) {
    port.remove_prefix(1);
    const std::optional<std::uint32_t> number = ReadDigits(port, 65535);
    if (!number || *number < 1) return "has a port that is not 1 to 65535";
  }
  return {};
}

RunPrep PrepareRun(RunConfig config, const RunPrepRules& rules) {
  RunPrep prep;
  prep.Fault = ConfigFault(config, rules);
  if (prep.Fault) {
    prep.Config = std::move(config);
    return prep;
  }
  config.GeoDb = files::GeoDbPath(config.GeoDb, files::GeoDbRole::Country, &prep.PassedOver);
  config.AsnDb = files::GeoDbPath(config.AsnDb, files::GeoDbRole::Asn, &prep.PassedOver);
  prep.Config = std::move(config);
  if (rules.OwnChecks) rules.OwnChecks(prep);
  if (prep.Config.GeoDb.empty() && prep.Config.AsnDb.empty()) return prep;
  try {
    prep.Places = std::make_shared<geo::Places>(prep.Config.GeoDb, prep.Config.AsnDb);
  } catch (const geo::GeoDbError& e) {
    RunPrepFault fault;
    fault.What = RunPrepFault::Kind::Database;
    fault.Reason = e.what();
    prep.Fault = std::move(fault);
  }
  return prep;
}
