#include "farhand/protocol/protocol.h"

namespace farhand::protocol {

base::Error Errorf(const std::string& code, const std::string& message) {
  return base::Error::WithPayload(code + ": " + message, Error{code, message});
}

Error ToProtocolError(const base::Error& err) {
  if (const Error* e = err.As<Error>()) return *e;
  return Error{kEIO, err.message()};
}

}  // namespace farhand::protocol
