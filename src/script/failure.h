// The engine's run-time failure: ends the whole script invocation at once; caught and logged by
// the event dispatch that started the invocation (timer tick, HTTP client event, host call).
#pragma once

#include <stdexcept>
#include <string>

namespace script {

class RuntimeFailure : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

}  // namespace script
