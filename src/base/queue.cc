#include "base/queue.h"

namespace base {

const Error& QueueClosed() {
  static const Error* e = new Error(Error::New("queue closed"));
  return *e;
}

}  // namespace base
