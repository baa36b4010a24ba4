// Decoding and encoding of the iLink records.
#include "parleyd/ilink/types.h"

#include <utility>

namespace parleyd::ilink {

using base::Error;

namespace {

// Reads an integer member into an int (range-checked by GetInt).
Error Int(const Json& v, std::string_view key, int* out) { return base::GetInt(v, key, out); }
Error Int64(const Json& v, std::string_view key, int64_t* out) { return base::GetInt64(v, key, out); }
Error Str(const Json& v, std::string_view key, std::string* out) { return base::GetString(v, key, out); }

Error NotObject(std::string_view what) { return Error::New(std::string(what) + ": not an object"); }

// Decodes an optional nested object member with fn.
template <typename T, typename Fn>
Error Nested(const Json& v, std::string_view key, std::optional<T>* out, Fn fn) {
  const Json* m = nullptr;
  if (Error e = base::GetObject(v, key, &m)) return e;
  if (!m) return Error();
  T value;
  if (Error e = fn(*m, &value)) return Error::Wrap(std::string(key), e);
  *out = std::move(value);
  return Error();
}

Error DecodeTextItem(const Json& v, TextItem* out) { return Str(v, "text", &out->text); }

Error DecodeImageItem(const Json& v, ImageItem* out) {
  Error e = Nested(v, "media", &out->media, DecodeCDNMedia);
  if (!e) e = Nested(v, "thumb_media", &out->thumb_media, DecodeCDNMedia);
  if (!e) e = Str(v, "aeskey", &out->aeskey);
  if (!e) e = Str(v, "url", &out->url);
  if (!e) e = Int64(v, "mid_size", &out->mid_size);
  if (!e) e = Int64(v, "thumb_size", &out->thumb_size);
  if (!e) e = Int64(v, "thumb_height", &out->thumb_height);
  if (!e) e = Int64(v, "thumb_width", &out->thumb_width);
  if (!e) e = Int64(v, "hd_size", &out->hd_size);
  return e;
}

Error DecodeVoiceItem(const Json& v, VoiceItem* out) {
  Error e = Nested(v, "media", &out->media, DecodeCDNMedia);
  if (!e) e = Int64(v, "encode_type", &out->encode_type);
  if (!e) e = Int64(v, "bits_per_sample", &out->bits_per_sample);
  if (!e) e = Int64(v, "sample_rate", &out->sample_rate);
  if (!e) e = Int64(v, "playtime", &out->playtime);
  if (!e) e = Str(v, "text", &out->text);
  return e;
}

Error DecodeFileItem(const Json& v, FileItem* out) {
  Error e = Nested(v, "media", &out->media, DecodeCDNMedia);
  if (!e) e = Str(v, "file_name", &out->file_name);
  if (!e) e = Str(v, "md5", &out->md5);
  if (!e) e = Str(v, "len", &out->len);
  return e;
}

Error DecodeVideoItem(const Json& v, VideoItem* out) {
  Error e = Nested(v, "media", &out->media, DecodeCDNMedia);
  if (!e) e = Int64(v, "video_size", &out->video_size);
  if (!e) e = Int64(v, "play_length", &out->play_length);
  if (!e) e = Str(v, "video_md5", &out->video_md5);
  if (!e) e = Nested(v, "thumb_media", &out->thumb_media, DecodeCDNMedia);
  if (!e) e = Int64(v, "thumb_size", &out->thumb_size);
  if (!e) e = Int64(v, "thumb_height", &out->thumb_height);
  if (!e) e = Int64(v, "thumb_width", &out->thumb_width);
  return e;
}

Error DecodeRefMessage(const Json& v, RefMessage* out) {
  const Json* item = nullptr;
  if (Error e = base::GetObject(v, "message_item", &item)) return e;
  if (item) {
    auto m = std::make_shared<MessageItem>();
    if (Error e = DecodeMessageItem(*item, m.get())) return Error::Wrap("message_item", e);
    out->message_item = std::move(m);
  }
  return Str(v, "title", &out->title);
}

// Members of an omitempty record.
void PutStr(OJson& o, const char* key, const std::string& s) {
  if (!s.empty()) o[key] = s;
}
void PutInt(OJson& o, const char* key, int64_t n) {
  if (n != 0) o[key] = n;
}
void PutMedia(OJson& o, const char* key, const std::optional<CDNMedia>& m) {
  if (m) o[key] = EncodeCDNMedia(*m);
}

}  // namespace

OJson EncodeCredentials(const Credentials& c) {
  OJson o = OJson::object();
  o["bot_token"] = c.bot_token;
  o["ilink_bot_id"] = c.ilink_bot_id;
  o["ilink_user_id"] = c.ilink_user_id;
  o["base_url"] = c.base_url;
  return o;
}

Error DecodeCredentials(const Json& v, Credentials* out) {
  if (!v.is_object()) return NotObject("credentials");
  Error e = Str(v, "bot_token", &out->bot_token);
  if (!e) e = Str(v, "ilink_bot_id", &out->ilink_bot_id);
  if (!e) e = Str(v, "ilink_user_id", &out->ilink_user_id);
  if (!e) e = Str(v, "base_url", &out->base_url);
  return e;
}

Error DecodeCDNMedia(const Json& v, CDNMedia* out) {
  if (!v.is_object()) return NotObject("media");
  Error e = Str(v, "encrypt_query_param", &out->encrypt_query_param);
  if (!e) e = Str(v, "aes_key", &out->aes_key);
  if (!e) e = Int(v, "encrypt_type", &out->encrypt_type);
  if (!e) e = Str(v, "full_url", &out->full_url);
  return e;
}

Error DecodeMessageItem(const Json& v, MessageItem* out) {
  if (!v.is_object()) return NotObject("item");
  Error e = Int(v, "type", &out->type);
  if (!e) e = Int64(v, "create_time_ms", &out->create_time_ms);
  if (!e) e = Int64(v, "update_time_ms", &out->update_time_ms);
  if (!e) e = base::GetBool(v, "is_completed", &out->is_completed);
  if (!e) {
    // The message ID of an item comes as text or as a number.
    const Json* id = base::FindMember(v, "msg_id");
    if (id && id->is_number_integer()) {
      out->msg_id = id->dump();
    } else {
      e = Str(v, "msg_id", &out->msg_id);
    }
  }
  if (!e) e = Nested(v, "ref_msg", &out->ref_msg, DecodeRefMessage);
  if (!e) e = Nested(v, "text_item", &out->text_item, DecodeTextItem);
  if (!e) e = Nested(v, "image_item", &out->image_item, DecodeImageItem);
  if (!e) e = Nested(v, "voice_item", &out->voice_item, DecodeVoiceItem);
  if (!e) e = Nested(v, "file_item", &out->file_item, DecodeFileItem);
  if (!e) e = Nested(v, "video_item", &out->video_item, DecodeVideoItem);
  return e;
}

Error DecodeWeixinMessage(const Json& v, WeixinMessage* out) {
  if (!v.is_object()) return NotObject("message");
  Error e = Int64(v, "seq", &out->seq);
  if (!e) e = Int64(v, "message_id", &out->message_id);
  if (!e) e = Str(v, "from_user_id", &out->from_user_id);
  if (!e) e = Str(v, "to_user_id", &out->to_user_id);
  if (!e) e = Str(v, "client_id", &out->client_id);
  if (!e) e = Int64(v, "create_time_ms", &out->create_time_ms);
  if (!e) e = Int64(v, "update_time_ms", &out->update_time_ms);
  if (!e) e = Int64(v, "delete_time_ms", &out->delete_time_ms);
  if (!e) e = Str(v, "session_id", &out->session_id);
  if (!e) e = Str(v, "group_id", &out->group_id);
  if (!e) e = Int(v, "message_type", &out->message_type);
  if (!e) e = Int(v, "message_state", &out->message_state);
  if (!e) e = Str(v, "context_token", &out->context_token);
  if (e) return e;
  const Json* items = nullptr;
  if (Error ae = base::GetArray(v, "item_list", &items)) return ae;
  if (items) {
    out->item_list.reserve(items->size());
    for (size_t i = 0; i < items->size(); i++) {
      MessageItem it;
      if (Error ie = DecodeMessageItem((*items)[i], &it)) {
        return Error::Wrap("item_list[" + std::to_string(i) + "]", ie);
      }
      out->item_list.push_back(std::move(it));
    }
  }
  return Error();
}

Error DecodeGetUpdatesResp(const Json& v, GetUpdatesResp* out) {
  if (!v.is_object()) return NotObject("getupdates reply");
  Error e = Int64(v, "ret", &out->ret);
  if (!e) e = Int64(v, "errcode", &out->errcode);
  if (!e) e = Str(v, "errmsg", &out->errmsg);
  if (!e) e = Str(v, "get_updates_buf", &out->get_updates_buf);
  if (!e) e = Int64(v, "longpolling_timeout_ms", &out->longpolling_timeout_ms);
  if (e) return e;
  const Json* msgs = nullptr;
  if (Error ae = base::GetArray(v, "msgs", &msgs)) return ae;
  if (msgs) {
    out->msgs.reserve(msgs->size());
    for (size_t i = 0; i < msgs->size(); i++) {
      WeixinMessage m;
      // One undecodable message must not fail the batch: the cursor would
      // never move and every later message would wait behind it forever.
      if (Error me = DecodeWeixinMessage((*msgs)[i], &m)) {
        out->dropped.push_back("msgs[" + std::to_string(i) + "]: " + me.message());
        continue;
      }
      out->msgs.push_back(std::move(m));
    }
  }
  return Error();
}

Error DecodeGetConfigResp(const Json& v, GetConfigResp* out) {
  if (!v.is_object()) return NotObject("getconfig reply");
  Error e = Int64(v, "ret", &out->ret);
  if (!e) e = Str(v, "errmsg", &out->errmsg);
  if (!e) e = Str(v, "typing_ticket", &out->typing_ticket);
  return e;
}

Error DecodeQRCodeResp(const Json& v, QRCodeResp* out) {
  if (!v.is_object()) return NotObject("qrcode reply");
  Error e = Str(v, "qrcode", &out->qrcode);
  if (!e) e = Str(v, "qrcode_img_content", &out->qrcode_img_content);
  return e;
}

Error DecodeQRStatusResp(const Json& v, QRStatusResp* out) {
  if (!v.is_object()) return NotObject("qrcode status reply");
  Error e = Str(v, "status", &out->status);
  if (!e) e = Str(v, "bot_token", &out->bot_token);
  if (!e) e = Str(v, "ilink_bot_id", &out->ilink_bot_id);
  if (!e) e = Str(v, "baseurl", &out->baseurl);
  if (!e) e = Str(v, "ilink_user_id", &out->ilink_user_id);
  if (!e) e = Str(v, "redirect_host", &out->redirect_host);
  return e;
}

Error DecodeGetUploadUrlResp(const Json& v, GetUploadUrlResp* out) {
  if (!v.is_object()) return NotObject("getuploadurl reply");
  Error e = Int64(v, "ret", &out->ret);
  if (!e) e = Int64(v, "errcode", &out->errcode);
  if (!e) e = Str(v, "errmsg", &out->errmsg);
  if (!e) e = Str(v, "upload_param", &out->upload_param);
  if (!e) e = Str(v, "upload_full_url", &out->upload_full_url);
  if (!e) e = Str(v, "thumb_upload_param", &out->thumb_upload_param);
  if (!e) e = Str(v, "thumb_upload_full_url", &out->thumb_upload_full_url);
  return e;
}

Error DecodeGetUploadUrlReq(const Json& v, GetUploadUrlReq* out) {
  if (!v.is_object()) return NotObject("getuploadurl request");
  Error e = Str(v, "filekey", &out->filekey);
  if (!e) e = Int(v, "media_type", &out->media_type);
  if (!e) e = Str(v, "to_user_id", &out->to_user_id);
  if (!e) e = Int64(v, "rawsize", &out->rawsize);
  if (!e) e = Str(v, "rawfilemd5", &out->rawfilemd5);
  if (!e) e = Int64(v, "filesize", &out->filesize);
  if (!e) e = Int64(v, "thumb_rawsize", &out->thumb_rawsize);
  if (!e) e = Str(v, "thumb_rawfilemd5", &out->thumb_rawfilemd5);
  if (!e) e = Int64(v, "thumb_filesize", &out->thumb_filesize);
  if (!e) e = base::GetBool(v, "no_need_thumb", &out->no_need_thumb);
  if (!e) e = Str(v, "aeskey", &out->aeskey);
  return e;
}

OJson EncodeCDNMedia(const CDNMedia& m) {
  OJson o = OJson::object();
  PutStr(o, "encrypt_query_param", m.encrypt_query_param);
  PutStr(o, "aes_key", m.aes_key);
  PutInt(o, "encrypt_type", m.encrypt_type);
  PutStr(o, "full_url", m.full_url);
  return o;
}

OJson EncodeMessageItem(const MessageItem& it) {
  OJson o = OJson::object();
  PutInt(o, "type", it.type);
  PutInt(o, "create_time_ms", it.create_time_ms);
  PutInt(o, "update_time_ms", it.update_time_ms);
  if (it.is_completed) o["is_completed"] = true;
  PutStr(o, "msg_id", it.msg_id);
  if (it.ref_msg) {
    OJson r = OJson::object();
    if (it.ref_msg->message_item) r["message_item"] = EncodeMessageItem(*it.ref_msg->message_item);
    PutStr(r, "title", it.ref_msg->title);
    o["ref_msg"] = std::move(r);
  }
  if (it.text_item) {
    OJson t = OJson::object();
    PutStr(t, "text", it.text_item->text);
    o["text_item"] = std::move(t);
  }
  if (it.image_item) {
    const ImageItem& im = *it.image_item;
    OJson t = OJson::object();
    PutMedia(t, "media", im.media);
    PutMedia(t, "thumb_media", im.thumb_media);
    PutStr(t, "aeskey", im.aeskey);
    PutStr(t, "url", im.url);
    PutInt(t, "mid_size", im.mid_size);
    PutInt(t, "thumb_size", im.thumb_size);
    PutInt(t, "thumb_height", im.thumb_height);
    PutInt(t, "thumb_width", im.thumb_width);
    PutInt(t, "hd_size", im.hd_size);
    o["image_item"] = std::move(t);
  }
  if (it.voice_item) {
    const VoiceItem& vi = *it.voice_item;
    OJson t = OJson::object();
    PutMedia(t, "media", vi.media);
    PutInt(t, "encode_type", vi.encode_type);
    PutInt(t, "bits_per_sample", vi.bits_per_sample);
    PutInt(t, "sample_rate", vi.sample_rate);
    PutInt(t, "playtime", vi.playtime);
    PutStr(t, "text", vi.text);
    o["voice_item"] = std::move(t);
  }
  if (it.file_item) {
    const FileItem& fi = *it.file_item;
    OJson t = OJson::object();
    PutMedia(t, "media", fi.media);
    PutStr(t, "file_name", fi.file_name);
    PutStr(t, "md5", fi.md5);
    PutStr(t, "len", fi.len);
    o["file_item"] = std::move(t);
  }
  if (it.video_item) {
    const VideoItem& vi = *it.video_item;
    OJson t = OJson::object();
    PutMedia(t, "media", vi.media);
    PutInt(t, "video_size", vi.video_size);
    PutInt(t, "play_length", vi.play_length);
    PutStr(t, "video_md5", vi.video_md5);
    PutMedia(t, "thumb_media", vi.thumb_media);
    PutInt(t, "thumb_size", vi.thumb_size);
    PutInt(t, "thumb_height", vi.thumb_height);
    PutInt(t, "thumb_width", vi.thumb_width);
    o["video_item"] = std::move(t);
  }
  return o;
}

OJson EncodeWeixinMessage(const WeixinMessage& m) {
  OJson o = OJson::object();
  PutInt(o, "seq", m.seq);
  PutInt(o, "message_id", m.message_id);
  PutStr(o, "from_user_id", m.from_user_id);
  PutStr(o, "to_user_id", m.to_user_id);
  PutStr(o, "client_id", m.client_id);
  PutInt(o, "create_time_ms", m.create_time_ms);
  PutInt(o, "update_time_ms", m.update_time_ms);
  PutInt(o, "delete_time_ms", m.delete_time_ms);
  PutStr(o, "session_id", m.session_id);
  PutStr(o, "group_id", m.group_id);
  PutInt(o, "message_type", m.message_type);
  PutInt(o, "message_state", m.message_state);
  if (!m.item_list.empty()) {
    OJson items = OJson::array();
    for (const MessageItem& it : m.item_list) items.push_back(EncodeMessageItem(it));
    o["item_list"] = std::move(items);
  }
  PutStr(o, "context_token", m.context_token);
  return o;
}

OJson EncodeGetUpdatesResp(const GetUpdatesResp& r) {
  OJson o = OJson::object();
  PutInt(o, "ret", r.ret);
  PutInt(o, "errcode", r.errcode);
  PutStr(o, "errmsg", r.errmsg);
  if (!r.msgs.empty()) {
    OJson msgs = OJson::array();
    for (const WeixinMessage& m : r.msgs) msgs.push_back(EncodeWeixinMessage(m));
    o["msgs"] = std::move(msgs);
  }
  PutStr(o, "get_updates_buf", r.get_updates_buf);
  PutInt(o, "longpolling_timeout_ms", r.longpolling_timeout_ms);
  return o;
}

OJson EncodeGetUploadUrlReq(const GetUploadUrlReq& r) {
  OJson o = OJson::object();
  o["filekey"] = r.filekey;
  o["media_type"] = r.media_type;
  o["to_user_id"] = r.to_user_id;
  o["rawsize"] = r.rawsize;
  o["rawfilemd5"] = r.rawfilemd5;
  o["filesize"] = r.filesize;
  PutInt(o, "thumb_rawsize", r.thumb_rawsize);
  PutStr(o, "thumb_rawfilemd5", r.thumb_rawfilemd5);
  PutInt(o, "thumb_filesize", r.thumb_filesize);
  if (r.no_need_thumb) o["no_need_thumb"] = true;
  o["aeskey"] = r.aeskey;
  return o;
}

}  // namespace parleyd::ilink
