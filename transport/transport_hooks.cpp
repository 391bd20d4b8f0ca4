// The operations core calls upward (see core/transport_hooks.h).
#include "core/transport_hooks.h"

#include "transport/frame.h"
#include "transport/receive_engine.h"
#include "transport/send_queue.h"

namespace vinet {
namespace {

void SendGreeting(Connection& c) {
  std::uint32_t length = kGreetingSize;
  SendOrQueue(c, kServerGreeting.bytes, &length, 0, 0);
}

}  // namespace

const TransportHooks kTransportHooks = {
    &ReceiveEngine, &FlushSendQueue, &SendGreeting, &MarkLastRun, &ReleaseSendQueue,
};

}  // namespace vinet
