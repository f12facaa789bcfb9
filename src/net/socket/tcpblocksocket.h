#pragma once
// The TCP stream socket the system creates: it chooses how Connect reaches
// its target and owns the secure-layer object.

#include <cstdint>
#include <memory>
#include <string>

#include "net/socket/sockssocket.h"
#include "net/socket/socketoptions.h"

class TCustomSSL;

class TTCPBlockSocket : public TSocksBlockSocket {
 public:
  TTCPBlockSocket();
  ~TTCPBlockSocket() override;

  // Signals the end of sending and drains what has arrived before closing a
  // healthy connection; one that ended in an error closes at once.
  void CloseSocket() override;
  // Connects to the target and, on success, calls OnAfterConnect.
  void Connect(const std::string& ip, const std::string& port) override;
  // Listens with the system's largest backlog; reports HR_Listen.
  virtual void Listen();
  // Accepts one connection into a new handle, which the caller owns (hand it
  // to another socket's SetSocket); RemoteSin() becomes its peer. Reports
  // HR_Accept.
  virtual TSocket Accept();

  std::int32_t GetSocketType() override;
  std::int32_t GetSocketProtocol() override;

  const THookAfterConnect& OnAfterConnect() const { return FOnAfterConnect; }
  void SetOnAfterConnect(THookAfterConnect value) { FOnAfterConnect = std::move(value); }
  TCustomSSL* SSL() const { return FSSL.get(); }

 protected:
  void ReportAfterConnect();

 private:
  THookAfterConnect FOnAfterConnect;
  std::unique_ptr<TCustomSSL> FSSL;
};
