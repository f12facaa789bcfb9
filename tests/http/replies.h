// HTTP answers for the scripts of the loopback fixture server.
#pragma once

#include <string>

namespace httptest {

// A complete reply with a Content-Length.
inline std::string Reply(int code, const std::string& reason, const std::string& body,
                         const std::string& extraHeaders = "") {
  return "HTTP/1.1 " + std::to_string(code) + " " + reason +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extraHeaders + "\r\n" +
         body;
}

}  // namespace httptest
