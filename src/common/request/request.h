// The primary-host transport: one HTTPS POST to the service's API through a client whose
// connections are dialled to DNS-over-HTTPS answers (falling back to the system resolver).
#pragma once

#include <string>

#include "common/doh/doh.h"

namespace ostrel::request {

using Result = doh::BytesResult;

// POSTs `data` to `uri` with "Authorization: <token>" when `token` is not empty. Status 200
// gives the whole body; any other status the error "404 Not Found!, <status>"; transport
// errors are returned as they are. Blocks the calling thread.
Result Do(const std::string& uri, const std::string& token, const std::string& data);

// Do without a token.
Result Post(const std::string& endpoint, const std::string& data);

}  // namespace ostrel::request
