#include "common/proxykinds.h"

#include <utility>

const std::vector<std::string>& GoodLists::List(ProxyKind kind) const {
  switch (kind) {
    case ProxyKind::HTTP:
      return GoodHttp;
    case ProxyKind::SOCKS4:
      return GoodSocks4;
    case ProxyKind::SOCKS5:
      break;
  }
  return GoodSocks5;
}

std::vector<std::string>& GoodLists::List(ProxyKind kind) {
  return const_cast<std::vector<std::string>&>(std::as_const(*this).List(kind));
}
