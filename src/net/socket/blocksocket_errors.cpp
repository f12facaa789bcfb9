// The error state of the block socket: how a system call's result becomes
// LastError, and the checkpoint every failing operation passes.

#include <string>

#include "net/socket/blocksocket.h"

void TBlockSocket::ResetLastError() {
  FLastError = 0;
  FLastErrorDesc.clear();
}

std::int32_t TBlockSocket::SockCheck(std::int32_t sockResult) {
  // The thread's error is read first: nothing may run a system call between
  // the call being checked and this line.
  const int error = sockResult == -1 ? LastSocketError() : 0;
  ResetLastError();
  if (sockResult == -1) {
    FLastError = error;
    FLastErrorDesc = GetErrorDescEx();
  }
  return FLastError;
}

void TBlockSocket::ExceptCheck() {
  FLastErrorDesc = GetErrorDescEx();
  // A would-block or in-progress outcome of a non-blocking handle is a state,
  // not a failure.
  if (FLastError == 0 || FLastError == WSAEWOULDBLOCK || FLastError == WSAEINPROGRESS) return;
  if (FOnStatus) {
    ReportStatus(THookSocketReason::HR_Error, std::to_string(FLastError) + "," + FLastErrorDesc);
  }
  if (FRaiseExcept) throw ESocketError::FromCode(FLastError, FLastErrorDesc);
}

std::string TBlockSocket::GetErrorDesc(std::int32_t errorCode) {
  return SocketErrorText(errorCode);
}

std::string TBlockSocket::GetErrorDescEx() { return GetErrorDesc(FLastError); }
