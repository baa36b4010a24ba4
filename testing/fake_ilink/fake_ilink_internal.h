// Shared by the two source files of the fake: its state and small helpers.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "testing/fake_ilink/fake_ilink.h"

namespace fake_ilink {
namespace internal {

bool IEq(std::string_view a, std::string_view b);
int HexVal(char c);
std::map<std::string, std::string> ParseQuery(std::string_view q);
std::string Hex(std::string_view data);
std::string Base64(std::string_view data);
// AES-128-ECB with OpenSSL's own PKCS#7 padding: independent of the client.
bool Ecb(const std::string& key, const std::string& in, bool encrypt, std::string* out);
std::string Random(size_t n);

}  // namespace internal

struct FakeILink::State {
  bool stopping = false;
  std::string bot_token = "fake-bot-token-SECRET";
  std::string messaging_base;
  // QR
  std::deque<QRStep> qr_steps;
  std::chrono::milliseconds qr_hold{200};
  int qr_issued = 0;
  int qr_fail_status = 0;
  int qr_fail_times = 0;
  // updates
  std::deque<Json> pending_msgs;
  std::deque<std::string> raw_updates;
  int update_fail_status = 0;
  int update_fail_times = 0;
  bool session_expired = false;
  std::chrono::milliseconds update_hold{200};
  int cursor_seq = 0;
  std::vector<Json> batches;  // every batch answered, in order; "cursor-N" has seen the first N
  std::vector<std::string> poll_cursors;
  // sends and typing
  std::vector<SentMessage> sent;
  int send_fail_status = 0;
  int send_fail_times = 0;
  int send_refuse_ret = 0;
  std::string send_refuse_msg;
  int send_refuse_times = 0;
  std::vector<TypingPost> typing;
  std::map<std::string, std::set<std::string>> valid_tickets;  // every ticket issued since the last invalidation
  int tickets_issued = 0;
  // uploads
  bool upload_full_url = false;
  std::deque<std::string> raw_upload_urls;
  std::deque<int> upload_statuses;
  int upload_seq = 0;
  std::map<std::string, Upload> announced;  // by upload param
  std::vector<Upload> uploads;
  int download_seq = 0;
  std::map<std::string, std::string> blobs;  // download param -> ciphertext
  std::map<std::string, std::string> raw_files;
  std::map<std::string, int64_t> zero_files;
  int downloads = 0;
  bool hold_downloads = false;
  std::vector<Request> requests;
};

}  // namespace fake_ilink
