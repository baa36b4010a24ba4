#include "farhand/protocol/protocol.h"

namespace farhand::protocol {

base::Error Errorf(const std::string& code, const std::string& message) {
  return base::Error::WithPayload(code + ": " + message, Error{code, message});
}

Error ToProtocolError(const base::Error& err) {
  if (const Error* e = err.As<Error>()) return *e;
  return Error{kEIO, err.message()};
}

base::OJson ToJson(Response r) {
  base::OJson out = base::OJson::object();
  out["id"] = r.ID;
  if (r.Error) {
    base::OJson err = base::OJson::object();
    err["code"] = r.Error->Code;
    err["message"] = r.Error->Message;
    out["error"] = std::move(err);
  } else {
    out["result"] = r.Result ? std::move(*r.Result) : base::OJson();
  }
  return out;
}

base::OJson ToJson(Notification n) {
  base::OJson out = base::OJson::object();
  out["method"] = n.Method;
  out["params"] = std::move(n.Params);
  return out;
}

}  // namespace farhand::protocol
