// The typed calls of Client: messages, card entities, uploads, resources and
// the app's event subscription.
#include <utility>

#include "parleyd/larkapi/client.h"

namespace parleyd::larkapi {

using base::Error;

namespace {

const Json& Data(const Json& body) {
  static const Json kEmpty = Json::object();
  const Json* d = base::FindMember(body, "data");
  return d && d->is_object() ? *d : kEmpty;
}

std::string DataString(const Json& body, const char* key) {
  const Json* v = base::FindMember(Data(body), key);
  return v && v->is_string() ? v->get<std::string>() : "";
}

SentMessage ToSent(const CallReply& r) {
  SentMessage out;
  out.data = Data(r.body);
  out.message_id = DataString(r.body, "message_id");
  out.chat_id = DataString(r.body, "chat_id");
  return out;
}

std::string BaseName(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

void AddSource(httpx::Multipart& mp, const std::string& field, const FileSource& src, const std::string& fallback) {
  std::string name = !src.name.empty() ? src.name : !src.path.empty() ? BaseName(src.path) : fallback;
  if (name.empty()) name = fallback;
  if (!src.path.empty()) {
    mp.AddFileFromPath(field, name, src.path);
  } else {
    mp.AddFile(field, name, src.data);
  }
}

}  // namespace

base::Result<SentMessage> Client::SendMessage(const base::Ctx& ctx, const std::string& receive_id_type,
                                              const std::string& receive_id, const std::string& msg_type,
                                              const std::string& content, const std::string& uuid) const {
  CallRequest req;
  req.method = "POST";
  req.path = "/open-apis/im/v1/messages";
  req.query = {{"receive_id_type", receive_id_type}};
  Json body = {{"receive_id", receive_id}, {"msg_type", msg_type}, {"content", content}};
  if (!uuid.empty()) body["uuid"] = uuid;
  req.json = std::move(body);
  auto r = Call(ctx, req);
  if (!r.ok()) return r.error();
  return ToSent(*r);
}

base::Result<SentMessage> Client::ReplyMessage(const base::Ctx& ctx, const std::string& message_id,
                                               const std::string& msg_type, const std::string& content,
                                               bool reply_in_thread, const std::string& uuid) const {
  CallRequest req;
  req.method = "POST";
  req.path = "/open-apis/im/v1/messages/" + EscapeComponent(message_id) + "/reply";
  Json body = {{"msg_type", msg_type}, {"content", content}};
  if (reply_in_thread) body["reply_in_thread"] = true;
  if (!uuid.empty()) body["uuid"] = uuid;
  req.json = std::move(body);
  auto r = Call(ctx, req);
  if (!r.ok()) return r.error();
  return ToSent(*r);
}

base::Result<std::string> Client::CreateCard(const base::Ctx& ctx, const std::string& type,
                                             const std::string& data) const {
  CallRequest req;
  req.method = "POST";
  req.path = "/open-apis/cardkit/v1/cards";
  req.json = Json{{"type", type}, {"data", data}};
  auto r = Call(ctx, req);
  if (!r.ok()) return r.error();
  return DataString(r->body, "card_id");
}

base::Error Client::UpdateCardSettings(const base::Ctx& ctx, const std::string& card_id, const std::string& settings,
                                       int32_t sequence) const {
  CallRequest req;
  req.method = "PATCH";
  req.path = "/open-apis/cardkit/v1/cards/" + EscapeComponent(card_id) + "/settings";
  req.json = Json{{"settings", settings}, {"sequence", sequence}};
  auto r = Call(ctx, req);
  return r.ok() ? Error() : r.error();
}

base::Error Client::UpdateCardElementContent(const base::Ctx& ctx, const std::string& card_id,
                                             const std::string& element_id, const std::string& content,
                                             int32_t sequence) const {
  CallRequest req;
  req.method = "PUT";
  req.path = "/open-apis/cardkit/v1/cards/" + EscapeComponent(card_id) + "/elements/" + EscapeComponent(element_id) + "/content";
  req.json = Json{{"content", content}, {"sequence", sequence}};
  auto r = Call(ctx, req);
  return r.ok() ? Error() : r.error();
}

base::Result<std::string> Client::UploadImage(const base::Ctx& ctx, const std::string& image_type,
                                              const FileSource& image) const {
  CallRequest req;
  req.method = "POST";
  req.path = "/open-apis/im/v1/images";
  httpx::Multipart mp;
  mp.AddField("image_type", image_type);
  AddSource(mp, "image", image, "image");
  req.multipart = std::move(mp);
  req.transfer = true;
  auto r = Call(ctx, req);
  if (!r.ok()) return r.error();
  return DataString(r->body, "image_key");
}

base::Result<std::string> Client::UploadFile(const base::Ctx& ctx, const std::string& file_type,
                                             const std::string& file_name, const FileSource& file,
                                             int64_t duration_ms) const {
  CallRequest req;
  req.method = "POST";
  req.path = "/open-apis/im/v1/files";
  httpx::Multipart mp;
  mp.AddField("file_type", file_type);
  mp.AddField("file_name", file_name);
  if (duration_ms > 0) mp.AddField("duration", std::to_string(duration_ms));
  FileSource src = file;
  if (src.name.empty()) src.name = file_name;
  AddSource(mp, "file", src, "file");
  req.multipart = std::move(mp);
  req.transfer = true;
  auto r = Call(ctx, req);
  if (!r.ok()) return r.error();
  return DataString(r->body, "file_key");
}

base::Result<std::string> Client::GetMessageResource(const base::Ctx& ctx, const std::string& message_id,
                                                     const std::string& file_key, const std::string& type,
                                                     int64_t max_bytes) const {
  CallRequest req;
  req.method = "GET";
  req.path = "/open-apis/im/v1/messages/" + EscapeComponent(message_id) + "/resources/" + EscapeComponent(file_key);
  req.query = {{"type", type}};
  req.raw_body = true;
  req.transfer = true;
  req.max_body = max_bytes > 0 ? max_bytes : -1;
  auto r = Call(ctx, req);
  if (!r.ok()) return r.error();
  return std::move(r->raw);
}

base::Error Client::UpdateEventSubscription(const base::Ctx& ctx, const std::string& app_id,
                                            const std::string& subscription_type,
                                            const std::vector<std::string>& add_events) const {
  CallRequest req;
  req.method = "PATCH";
  req.path = "/open-apis/application/v7/applications/" + EscapeComponent(app_id) + "/config";
  req.json = Json{{"event", {{"subscription_type", subscription_type}, {"add_events", add_events}}}};
  auto r = Call(ctx, req);
  return r.ok() ? Error() : r.error();
}

}  // namespace parleyd::larkapi
