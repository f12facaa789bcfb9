#pragma once
// Socket options that wait for a handle, the status reasons a socket reports
// and the callback types it calls.
//
// An option asked for while the socket has no handle is queued and applied,
// in the order of the requests, right after the next handle is made; one
// asked for while a handle exists is applied at once and not remembered.

#include <cstdint>
#include <functional>
#include <string>

class TBlockSocket;

enum class TSocketOptionType : std::uint8_t {
  SOT_Linger = 0,
  SOT_RecvBuff = 1,
  SOT_SendBuff = 2,
  SOT_NonBlock = 3,
  SOT_RecvTimeout = 4,
  SOT_SendTimeout = 5,
  SOT_Reuse = 6,
  SOT_TTL = 7,
  SOT_Broadcast = 8,
  SOT_MulticastTTL = 9,
  SOT_MulticastLoop = 10,
};

// One pending option. Which of Enabled and Value an option uses:
//   SOT_Linger          both (Value in ms)
//   SOT_NonBlock, SOT_Reuse, SOT_Broadcast, SOT_MulticastLoop   Enabled
//   every other one     Value
struct TSocketOption {
  TSocketOptionType Option = TSocketOptionType::SOT_Linger;
  bool Enabled = false;
  std::int32_t Value = 0;
};

enum class THookSocketReason : std::uint8_t {
  HR_ResolvingBegin = 0,
  HR_ResolvingEnd = 1,
  HR_SocketCreate = 2,
  HR_SocketClose = 3,
  HR_Bind = 4,
  HR_Connect = 5,
  HR_CanRead = 6,
  HR_CanWrite = 7,
  HR_Listen = 8,
  HR_Accept = 9,
  HR_ReadCount = 10,
  HR_WriteCount = 11,
  HR_Wait = 12,
  HR_Error = 13,
};

// Callbacks run on the thread of the socket operation that reports them,
// inside that operation. A callback counts as assigned when it holds a
// target.
using THookSocketStatus =
    std::function<void(TBlockSocket* sender, THookSocketReason reason, const std::string& value)>;
// May rewrite the received bytes in place; a longer result is cut back to
// the received length.
using THookDataFilter = std::function<void(TBlockSocket* sender, std::string& value)>;
using THookCreateSocket = std::function<void(TBlockSocket* sender)>;
// Sees every buffer handed to send (writing true, once per call) and every
// one a receive returned (writing false).
using THookMonitor =
    std::function<void(TBlockSocket* sender, bool writing, const void* buffer, std::int32_t len)>;
using THookAfterConnect = std::function<void(TBlockSocket* sender)>;
using THookHeartbeat = std::function<void(TBlockSocket* sender)>;
