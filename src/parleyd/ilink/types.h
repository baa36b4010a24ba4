// Records of the WeChat iLink bot API: the stored credentials, the bind
// records (QR code, QR status), the update and message records with their
// media items, and the request/reply records of the API calls.
//
// Decoding: every Decode* reads a JSON value (or a body text through
// base::ParseJSON) the way the platform writes it: unknown members are
// ignored, null or missing members keep their zero value, a wrong type is an
// error naming the member. Encoding: Encode* writes members in the documented
// order and leaves out the "omitempty" members that are empty or zero.
//
// Thread safety: plain values and pure functions; safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace parleyd::ilink {

using Json = base::Json;
using OJson = base::OJson;

// Message item types.
inline constexpr int kItemText = 1;
inline constexpr int kItemImage = 2;
inline constexpr int kItemVoice = 3;
inline constexpr int kItemFile = 4;
inline constexpr int kItemVideo = 5;

// Media types of the upload-URL call.
inline constexpr int kMediaImage = 1;
inline constexpr int kMediaFile = 3;

// The credentials of a bound account; also their JSON form in the WeChat
// state file: "bot_token", "ilink_bot_id", "ilink_user_id", "base_url".
struct Credentials {
  std::string bot_token;
  std::string ilink_bot_id;
  std::string ilink_user_id;
  std::string base_url;
  bool operator==(const Credentials&) const = default;
};
OJson EncodeCredentials(const Credentials& c);  // all four members, always
base::Error DecodeCredentials(const Json& v, Credentials* out);

struct BindResult {
  Credentials credentials;
};

// A QR code to show the user: token is the "qrcode" value used for polling,
// img_content the text to render as the QR code.
struct QRCode {
  std::string token;
  std::string img_content;
  std::chrono::system_clock::time_point issued_at{};
};

using QRStatus = std::string;

struct CDNMedia {
  std::string encrypt_query_param;
  std::string aes_key;
  int encrypt_type = 0;
  std::string full_url;
};

struct TextItem {
  std::string text;
};

struct ImageItem {
  std::optional<CDNMedia> media;
  std::optional<CDNMedia> thumb_media;
  std::string aeskey;
  std::string url;
  int64_t mid_size = 0;
  int64_t thumb_size = 0;
  int64_t thumb_height = 0;
  int64_t thumb_width = 0;
  int64_t hd_size = 0;
};

struct VoiceItem {
  std::optional<CDNMedia> media;
  int64_t encode_type = 0;
  int64_t bits_per_sample = 0;
  int64_t sample_rate = 0;
  int64_t playtime = 0;
  std::string text;  // the platform's transcription
};

struct FileItem {
  std::optional<CDNMedia> media;
  std::string file_name;
  std::string md5;
  std::string len;  // the size as a decimal string
};

struct VideoItem {
  std::optional<CDNMedia> media;
  int64_t video_size = 0;
  int64_t play_length = 0;
  std::string video_md5;
  std::optional<CDNMedia> thumb_media;
  int64_t thumb_size = 0;
  int64_t thumb_height = 0;
  int64_t thumb_width = 0;
};

struct MessageItem;

// A quoted message: the quoted item (if any) and its title.
struct RefMessage {
  std::shared_ptr<MessageItem> message_item;
  std::string title;
};

struct MessageItem {
  int type = 0;  // kItemText .. kItemVideo
  int64_t create_time_ms = 0;
  int64_t update_time_ms = 0;
  bool is_completed = false;
  std::string msg_id;  // read from a string or an integer
  std::optional<RefMessage> ref_msg;
  std::optional<TextItem> text_item;
  std::optional<ImageItem> image_item;
  std::optional<VoiceItem> voice_item;
  std::optional<FileItem> file_item;
  std::optional<VideoItem> video_item;
};

struct WeixinMessage {
  int64_t seq = 0;
  int64_t message_id = 0;
  std::string from_user_id;
  std::string to_user_id;
  std::string client_id;
  int64_t create_time_ms = 0;
  int64_t update_time_ms = 0;
  int64_t delete_time_ms = 0;
  std::string session_id;
  std::string group_id;
  int message_type = 0;
  int message_state = 0;
  std::vector<MessageItem> item_list;
  std::string context_token;
};

struct GetUpdatesResp {
  int64_t ret = 0;
  int64_t errcode = 0;
  std::string errmsg;
  std::vector<WeixinMessage> msgs;
  std::string get_updates_buf;
  int64_t longpolling_timeout_ms = 0;
  // Why each message of "msgs" that could not be decoded was left out; the
  // rest of the batch and its cursor still count.
  std::vector<std::string> dropped;
};

struct GetConfigResp {
  int64_t ret = 0;
  std::string errmsg;
  std::string typing_ticket;
};

struct QRCodeResp {
  std::string qrcode;
  std::string qrcode_img_content;
};

struct QRStatusResp {
  std::string status;
  std::string bot_token;
  std::string ilink_bot_id;
  std::string baseurl;
  std::string ilink_user_id;
  std::string redirect_host;
};

struct GetUploadUrlReq {
  std::string filekey;
  int media_type = 0;
  std::string to_user_id;
  int64_t rawsize = 0;
  std::string rawfilemd5;
  int64_t filesize = 0;
  int64_t thumb_rawsize = 0;
  std::string thumb_rawfilemd5;
  int64_t thumb_filesize = 0;
  bool no_need_thumb = false;
  std::string aeskey;
};

struct GetUploadUrlResp {
  int64_t ret = 0;
  int64_t errcode = 0;
  std::string errmsg;
  std::string upload_param;
  std::string upload_full_url;
  std::string thumb_upload_param;
  std::string thumb_upload_full_url;
};

// ---- decoding (values already parsed) ----
base::Error DecodeCDNMedia(const Json& v, CDNMedia* out);
base::Error DecodeMessageItem(const Json& v, MessageItem* out);
base::Error DecodeWeixinMessage(const Json& v, WeixinMessage* out);
base::Error DecodeGetUpdatesResp(const Json& v, GetUpdatesResp* out);
base::Error DecodeGetConfigResp(const Json& v, GetConfigResp* out);
base::Error DecodeQRCodeResp(const Json& v, QRCodeResp* out);
base::Error DecodeQRStatusResp(const Json& v, QRStatusResp* out);
base::Error DecodeGetUploadUrlResp(const Json& v, GetUploadUrlResp* out);
base::Error DecodeGetUploadUrlReq(const Json& v, GetUploadUrlReq* out);

// ---- encoding (omitempty members left out when empty or zero) ----
OJson EncodeCDNMedia(const CDNMedia& m);
OJson EncodeMessageItem(const MessageItem& it);
OJson EncodeWeixinMessage(const WeixinMessage& m);
OJson EncodeGetUpdatesResp(const GetUpdatesResp& r);
// The request body without "base_info" (the client adds it).
OJson EncodeGetUploadUrlReq(const GetUploadUrlReq& r);

}  // namespace parleyd::ilink
