#pragma once
// The block socket with a SOCKS client: TTCPBlockSocket connects through it
// whenever a SOCKS server is set.

#include "net/socket/blocksocket.h"

class TSocksBlockSocket : public TBlockSocket {
 public:
  TSocksBlockSocket() = default;
  ~TSocksBlockSocket() override = default;
};
