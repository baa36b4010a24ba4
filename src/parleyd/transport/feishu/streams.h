// The Feishu transport's table of open streaming cards: which card entity a
// chat message shows and the last sequence number used for that card. The
// platform applies card updates only with increasing sequence numbers, so
// every update of one card takes its number here. The table is bounded:
// adopting a stream into a full table evicts the oldest one (its card stays
// as it is on the platform; later edits of that message fail as unknown).
//
// Thread safety: all operations are thread-safe; each holds the table's
// mutex for the table operation only (callers never hold it across a
// platform call). Two callers asking for the next number of one card get
// distinct, increasing numbers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace parleyd::feishu {

inline constexpr size_t kMaxStreams = 256;

struct streamTicket {
  std::string card_id;
  int32_t sequence = 0;  // the number this call must use
  // Where in the message's full text this card begins: a text too large for
  // one card continues in further cards, each showing the part from here.
  size_t offset = 0;
};

class streamTable {
 public:
  explicit streamTable(size_t capacity = kMaxStreams) : capacity_(capacity) {}

  // Adds (or replaces) the stream of message_id with a card whose last used
  // sequence number is last_seq.
  void adopt(const std::string& message_id, const std::string& card_id, int32_t last_seq);
  // The card of message_id with its next sequence number taken, or nothing.
  std::optional<streamTicket> next(const std::string& message_id);
  // The stream of message_id continues in a new card that shows its text
  // from offset on (the previous card is complete). False when the stream
  // is gone.
  bool roll(const std::string& message_id, size_t offset, const std::string& card_id, int32_t last_seq);
  // Removes the stream of message_id; its card with the next sequence number
  // taken, or nothing when there was no stream.
  std::optional<streamTicket> unregisterNext(const std::string& message_id);
  bool contains(const std::string& message_id) const;
  size_t size() const;

 private:
  struct handle {
    std::string card_id;
    int32_t last_seq = 0;
    size_t offset = 0;
  };
  const size_t capacity_;
  mutable std::mutex mu_;
  std::map<std::string, handle> streams_;
  std::deque<std::string> order_;  // keys of streams_, oldest first
};

}  // namespace parleyd::feishu
