#pragma once

// The HTTP side's codec: Base64Encode, shared with the socket layer.
#include "net/socket/base64.h"
