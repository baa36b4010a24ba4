// Media through the WeChat CDN: the upload-URL call, encrypted upload with
// retries, image and file messages, and download with decryption.
#include <algorithm>
#include <chrono>
#include <utility>

#include "base/text.h"
#include "parleyd/ilink/client.h"
#include "parleyd/ilink/media.h"

namespace parleyd::ilink {

using base::Error;

namespace {

constexpr std::chrono::milliseconds kCDNTimeout{60000};
constexpr int kUploadAttempts = 3;
constexpr size_t kRawResponseCut = 512;

std::string CutRaw(const std::string& raw) {
  if (raw.size() <= kRawResponseCut) return raw;
  return raw.substr(0, kRawResponseCut) + "\xE2\x80\xA6";  // "…"
}

bool IsHTTPURL(const std::string& url) {
  auto starts = [&](std::string_view p) {
    return url.size() >= p.size() && base::EqualFoldASCII(std::string_view(url).substr(0, p.size()), p);
  };
  return starts("http://") || starts("https://");
}

std::string LastPathElement(const std::string& name) {
  std::string s = name;
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  size_t slash = s.rfind('/');
  if (slash != std::string::npos && s.size() > 1) s = s.substr(slash + 1);
  return s;
}

}  // namespace

base::Result<std::string> Client::UploadCiphertext(const base::Ctx& ctx, const std::string& url,
                                                   const std::string& ciphertext) {
  if (url.empty()) return Error::New("ilink: upload url required");
  for (int attempt = 1; attempt <= kUploadAttempts; attempt++) {
    if (attempt > 1) {
      if (Error e = base::SleepFor(ctx, upload_retry_step_ * (attempt - 1))) {
        return Error::Wrap("ilink: cdn upload transport", e);
      }
    }
    httpx::Request req;
    req.method = "POST";
    req.url = url;
    req.timeout = kCDNTimeout;
    req.body = ciphertext;
    req.headers.emplace_back("Content-Type", "application/octet-stream");
    req.headers.emplace_back("Content-Length", std::to_string(ciphertext.size()));
    // Only the head matters; at most 2048 bytes of the body are read.
    httpx::ResponseHead head;
    bool have_head = false;
    int64_t seen = 0;
    req.on_head = [&](const httpx::ResponseHead& h) {
      head = h;
      have_head = true;
    };
    req.on_body = [&](std::string_view chunk) {
      seen += static_cast<int64_t>(chunk.size());
      return seen < kMaxCDNErrorBody;
    };
    base::Result<httpx::Response> resp = httpc_->Do(ctx, req);
    bool cut_short = !resp.ok() && resp.error().Is(httpx::ErrAborted()) && have_head;
    if (!resp.ok() && !cut_short) {
      logger_->Warn("cdn upload transport error", {{"attempt", attempt}, {"err", resp.error().message()}});
      if (attempt == kUploadAttempts || ctx->Done()) return Error::Wrap("ilink: cdn upload transport", resp.error());
      continue;
    }
    if (!cut_short) head = httpx::ResponseHead{resp->status, resp->headers};
    std::string param = httpx::FindHeader(head.headers, "x-encrypted-param");
    std::string errmsg = httpx::FindHeader(head.headers, "x-error-message");
    if (head.status >= 400 && head.status <= 499) {
      return Error::New("ilink: cdn upload HTTP " + std::to_string(head.status) + " (" + errmsg + ")");
    }
    if (head.status >= 500) {
      logger_->Warn("cdn upload 5xx, retrying", {{"attempt", attempt}, {"status", head.status}, {"err", errmsg}});
      if (attempt == kUploadAttempts) {
        return Error::New("ilink: cdn upload HTTP " + std::to_string(head.status) + " (" + errmsg + ")");
      }
      continue;
    }
    if (param.empty()) {
      return Error::New("ilink: cdn upload OK but missing x-encrypted-param header (err=" + base::Quote(errmsg) + ")");
    }
    return param;
  }
  return Error::New("ilink: cdn upload transport: no attempt made");  // not reached
}

base::Result<Client::UploadResult> Client::uploadMedia(const base::Ctx& ctx, const std::string& peer, int media_type,
                                                       const std::string& plaintext) {
  std::string base, token;
  if (Error e = requireCredentials(&base, &token)) return e;
  base::Result<std::string> key = RandomBytes(16);
  if (!key.ok()) return Error::Wrap("ilink: generate aes key", key.error());
  base::Result<std::string> cipher = AesEcbEncrypt(*key, plaintext);
  if (!cipher.ok()) return cipher.error();
  base::Result<std::string> fk = RandomBytes(16);
  if (!fk.ok()) return Error::Wrap("ilink: generate filekey", fk.error());

  GetUploadUrlReq req;
  req.filekey = HexEncode(*fk);
  req.media_type = media_type;
  req.to_user_id = peer;
  req.rawsize = static_cast<int64_t>(plaintext.size());
  req.rawfilemd5 = MD5Hex(plaintext);
  req.filesize = static_cast<int64_t>(cipher->size());
  req.no_need_thumb = true;
  req.aeskey = HexEncode(*key);
  base::Result<std::string> raw = postJSON(ctx, base, "ilink/bot/getuploadurl", EncodeGetUploadUrlReq(req),
                                           api_timeout_, "getuploadurl");
  if (!raw.ok()) return raw.error();

  GetUploadUrlResp resp;
  base::Result<Json> v = base::ParseJSON(*raw);
  Error de = v.ok() ? DecodeGetUploadUrlResp(*v, &resp) : v.error();
  if (de) return Error::Wrap("ilink: unmarshal getuploadurl response " + base::Quote(CutRaw(*raw)), de);
  if (resp.ret != 0 || resp.errcode != 0) {
    return Error::New("ilink: getuploadurl ret=" + std::to_string(resp.ret) + " errcode=" +
                      std::to_string(resp.errcode) + " errmsg=" + base::Quote(resp.errmsg) +
                      " rawResponse=" + CutRaw(*raw));
  }
  std::string url = resp.upload_full_url;
  if (url.empty() && !resp.upload_param.empty()) url = BuildCDNUploadURL(cdn_base_url_, resp.upload_param, req.filekey);
  if (url.empty()) {
    logger_->Warn("ilink getuploadurl returned no upload url", {{"mediaType", media_type},
                                                                {"peerUserID", peer},
                                                                {"rawsize", req.rawsize},
                                                                {"filesize", req.filesize},
                                                                {"rawResponse", *raw}});
    return Error::New("ilink: getuploadurl returned no upload url (rawResponse=" + CutRaw(*raw) + ")");
  }
  base::Result<std::string> param = UploadCiphertext(ctx, url, *cipher);
  if (!param.ok()) return param.error();
  UploadResult out;
  out.encrypt_query_param = std::move(*param);
  out.aes_key = std::move(*key);
  out.cipher_size = req.filesize;
  out.plain_size = req.rawsize;
  return out;
}

base::Result<std::string> Client::SendImage(const base::Ctx& ctx, const std::string& peer,
                                            const std::string& plaintext, const std::string& context_token) {
  if (peer.empty()) return Error::New("ilink: SendImage: PeerUserID required");
  if (plaintext.empty()) return Error::New("ilink: SendImage: empty plaintext");
  base::Result<UploadResult> up = uploadMedia(ctx, peer, kMediaImage, plaintext);
  if (!up.ok()) return up.error();
  MessageItem item;
  item.type = kItemImage;
  ImageItem image;
  image.media = CDNMedia{up->encrypt_query_param, EncodeAESKeyBase64(up->aes_key), 1, ""};
  image.mid_size = up->cipher_size;
  image.hd_size = up->cipher_size;
  item.image_item = std::move(image);
  return sendSingleItem(ctx, peer, std::move(item), context_token);
}

base::Result<std::string> Client::SendFile(const base::Ctx& ctx, const std::string& peer,
                                           const std::string& plaintext, const std::string& file_name,
                                           const std::string& context_token) {
  if (peer.empty()) return Error::New("ilink: SendFile: PeerUserID required");
  if (plaintext.empty()) return Error::New("ilink: SendFile: empty plaintext");
  base::Result<UploadResult> up = uploadMedia(ctx, peer, kMediaFile, plaintext);
  if (!up.ok()) return up.error();
  MessageItem item;
  item.type = kItemFile;
  FileItem file;
  file.media = CDNMedia{up->encrypt_query_param, EncodeAESKeyBase64(up->aes_key), 1, ""};
  file.file_name = file_name.empty() ? "file.bin" : LastPathElement(file_name);
  file.md5 = MD5Hex(plaintext);
  file.len = std::to_string(up->plain_size);
  item.file_item = std::move(file);
  return sendSingleItem(ctx, peer, std::move(item), context_token);
}

base::Result<std::string> Client::DownloadAndDecrypt(const base::Ctx& ctx, const std::string& url,
                                                     const std::string& aes_key) {
  if (url.empty()) return Error::New("ilink: download url required");
  // Item URLs come from the peer's message: never let them reach a file or
  // another scheme through the HTTP library.
  if (!IsHTTPURL(url)) return Error::New("ilink: download url must use http or https");
  httpx::Request req;
  req.method = "GET";
  req.url = url;
  req.timeout = kCDNTimeout;
  int status = 0;
  bool too_large = false;
  std::string body;
  req.on_head = [&](const httpx::ResponseHead& h) { status = h.status; };
  req.on_body = [&](std::string_view chunk) {
    if (status >= 200 && status <= 299) {
      // One byte past the cap tells a body over the cap from one at it.
      size_t room = static_cast<size_t>(kMaxDownloadBytes + 1) - body.size();
      body.append(chunk.substr(0, std::min(room, chunk.size())));
      too_large = static_cast<int64_t>(body.size()) > kMaxDownloadBytes;
      return !too_large;
    }
    size_t room = static_cast<size_t>(kMaxCDNErrorBody) - body.size();
    body.append(chunk.substr(0, std::min(room, chunk.size())));
    return static_cast<int64_t>(body.size()) < kMaxCDNErrorBody;
  };
  base::Result<httpx::Response> resp = cdn_httpc_->Do(ctx, req);
  bool cut_short = !resp.ok() && resp.error().Is(httpx::ErrAborted());
  if (!resp.ok() && !cut_short) return Error::Wrap("ilink: cdn download", resp.error());
  if (status < 200 || status > 299) return NewHTTPError("cdn download", status, std::move(body));
  if (too_large) {
    return Error::New("ilink: cdn download exceeds " + std::to_string(kMaxDownloadBytes) + "-byte cap");
  }
  if (aes_key.empty()) return body;
  base::Result<std::string> key = ParseAESKey(aes_key);
  if (!key.ok()) return key.error();
  base::Result<std::string> plain = AesEcbDecrypt(*key, body);
  if (!plain.ok()) return Error::Wrap("ilink: aes decrypt", plain.error());
  return std::move(*plain);
}

}  // namespace parleyd::ilink
