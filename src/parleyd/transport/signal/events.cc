#include "parleyd/transport/signal/events.h"

#include "base/text.h"

namespace parleyd::signalcli {

namespace {

using base::Error;
using base::Json;

Error typeError(const Json& j, const std::string& what) {
  return Error::New(std::string("json: cannot unmarshal ") + j.type_name() + " into " + what);
}

// The member when present and not null.
const Json* member(const Json& o, std::string_view key) {
  const Json* m = base::FindMember(o, key);
  return (m && !m->is_null()) ? m : nullptr;
}

Error objectMember(const Json& o, std::string_view key, const Json** out) {
  *out = member(o, key);
  if (*out && !(*out)->is_object()) return typeError(**out, "field " + base::Quote(key) + " of type object");
  return Error();
}

Error decodeDataMessage(const Json& j, dataMessage* d) {
  if (Error e = base::GetString(j, "message", &d->message)) return e;
  if (Error e = base::GetInt64(j, "timestamp", &d->timestamp)) return e;
  const Json* obj = nullptr;
  if (Error e = objectMember(j, "groupInfo", &obj)) return e;
  if (obj) {
    if (Error e = base::GetString(*obj, "groupId", &d->groupId)) return e;
  }
  if (const Json* list = member(j, "attachments")) {
    if (!list->is_array()) return typeError(*list, "field \"attachments\" of type []attachmentMeta");
    for (const Json& a : *list) {
      if (!a.is_object()) return typeError(a, "attachmentMeta");
      attachmentMeta m;
      if (Error e = base::GetString(a, "contentType", &m.contentType)) return e;
      if (Error e = base::GetString(a, "filename", &m.filename)) return e;
      if (Error e = base::GetString(a, "id", &m.id)) return e;
      d->attachments.push_back(std::move(m));
    }
  }
  if (Error e = objectMember(j, "quote", &obj)) return e;
  if (obj) {
    if (Error e = base::GetInt64(*obj, "id", &d->quoteId)) return e;
    if (Error e = base::GetString(*obj, "author", &d->quoteAuthor)) return e;
  }
  return Error();
}

}  // namespace

base::Result<std::optional<envelope>> DecodeEventFrame(std::string_view data) {
  auto parsed = base::ParseJSON(data);
  if (!parsed.ok()) return parsed.error();
  const Json& frame = *parsed;
  if (!frame.is_object()) return typeError(frame, "eventFrame");
  // The object holding "envelope" (and "account").
  const Json* holder = &frame;
  if (base::FindMember(frame, "method") || !base::FindMember(frame, "envelope")) {
    std::string method;
    if (Error e = base::GetString(frame, "method", &method)) return e;
    if (method != "receive") return std::optional<envelope>();
    const Json* params = nullptr;
    if (Error e = objectMember(frame, "params", &params)) return e;
    if (!params) return std::optional<envelope>();
    holder = params;
    const Json* result = nullptr;
    if (Error e = objectMember(*params, "result", &result)) return e;
    if (result) holder = result;
  }
  const Json* env = nullptr;
  if (Error e = objectMember(*holder, "envelope", &env)) return e;
  if (!env) return std::optional<envelope>();
  envelope out;
  if (Error e = base::GetString(*holder, "account", &out.account)) return e;
  if (Error e = base::GetString(*env, "sourceNumber", &out.sourceNumber)) return e;
  if (Error e = base::GetString(*env, "sourceUuid", &out.sourceUuid)) return e;
  if (Error e = base::GetInt64(*env, "timestamp", &out.timestamp)) return e;
  const Json* dm = nullptr;
  if (Error e = objectMember(*env, "dataMessage", &dm)) return e;
  if (dm) {
    dataMessage d;
    if (Error e = decodeDataMessage(*dm, &d)) return e;
    out.data = std::move(d);
  }
  const Json* sync = nullptr;
  if (Error e = objectMember(*env, "syncMessage", &sync)) return e;
  out.hasSync = sync != nullptr;
  if (sync) {
    const Json* sent = nullptr;
    if (Error e = objectMember(*sync, "sentMessage", &sent)) return e;
    if (sent) {
      sentMessage sm;
      std::string destination;
      if (Error e = base::GetString(*sent, "destination", &destination)) return e;
      if (Error e = base::GetString(*sent, "destinationNumber", &sm.destinationNumber)) return e;
      if (Error e = base::GetString(*sent, "destinationUuid", &sm.destinationUuid)) return e;
      if (sm.destinationNumber.empty() && !destination.empty() && destination.front() == '+') {
        sm.destinationNumber = destination;
      } else if (sm.destinationUuid.empty() && !destination.empty() && destination.front() != '+') {
        sm.destinationUuid = destination;
      }
      if (Error e = decodeDataMessage(*sent, &sm.data)) return e;
      out.sent = std::move(sm);
    }
  }
  out.hasReceipt = member(*env, "receiptMessage") != nullptr;
  out.hasTyping = member(*env, "typingMessage") != nullptr;
  out.raw = *env;
  return std::optional<envelope>(std::move(out));
}

Error EventStreamDecoder::Feed(std::string_view chunk) {
  return lines_.Feed(chunk, [this](std::string_view line) { return OnLine(line); });
}

Error EventStreamDecoder::Finish() {
  if (Error e = lines_.Finish([this](std::string_view line) { return OnLine(line); })) return e;
  return Flush();
}

Error EventStreamDecoder::OnLine(std::string_view line) {
  if (line.empty()) return Flush();
  if (line.substr(0, 5) != "data:") return Error();
  std::string_view rest = line.substr(5);
  if (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  if (has_data_) data_.push_back('\n');
  data_.append(rest);
  has_data_ = true;
  return Error();
}

Error EventStreamDecoder::Flush() {
  if (!has_data_) return Error();
  std::string data = std::move(data_);
  data_.clear();
  has_data_ = false;
  return on_data_(data);
}

}  // namespace parleyd::signalcli
