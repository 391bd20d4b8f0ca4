// Delivery of complete frames (see delivery.h).
#include "transport/delivery.h"

#include <cstring>

#include "core/callbacks.h"
#include "platform/little_endian.h"
#include "toolkit/filelib.h"
#include "toolkit/kernel.h"
#include "transport/frame.h"
#include "platform/hot_path.h"

namespace vinet {
namespace {


void DeliverImage(Connection& c, std::int32_t status, const std::uint8_t* body, std::int32_t length) {
  if (status != INET_SUCCESS) {
    RaiseEvent(c, INET_EVENT_IMAGE, status, nullptr, 0);
    return;
  }
  filelib::FileInfoRecord info{};
  info.size = sizeof info;
  const auto size = static_cast<std::uint32_t>(length);
  std::int32_t r = filelib::FileLibGetInfoFromMemory(body, &info, sizeof info, size, 0, 0);
  if (r != 1) {
    StatAdd(c.stats.framesMalformed, 1);
    RaiseEvent(c, INET_EVENT_IMAGE, r, nullptr, 0);
    return;
  }
  VINET_BITMAP bitmap{};
  r = filelib::FileLibLoadFromMemory(body, &bitmap, sizeof bitmap, 0, 1, size, nullptr, &info);
  if (r != 1) {
    if (r != INET_ERR_NO_MEMORY) StatAdd(c.stats.framesMalformed, 1);
    RaiseEvent(c, INET_EVENT_IMAGE, r, nullptr, 0);
    return;
  }
  RaiseEvent(c, INET_EVENT_IMAGE, INET_SUCCESS, &bitmap, 0);
  kernel::KernelFreeBitmap(&bitmap);
}

// The sound body: WAVEFORMATEX (18 bytes, plus cbSize extra bytes unless PCM), a
// 32-byte WAVEHDR, then dwBytesRecorded bytes of samples.
void DeliverSound(Connection& c, std::int32_t status, std::uint8_t* body, std::int32_t length) {
  constexpr std::uint64_t kFormatSize = 18, kHeaderSize = 32;
  constexpr std::uint16_t kPcm = 1;
  if (status != INET_SUCCESS) {
    RaiseEvent(c, INET_EVENT_SOUND, status, nullptr, 0);
    return;
  }
  const auto size = static_cast<std::uint64_t>(length);
  std::uint64_t f = kFormatSize;
  bool valid = size >= kFormatSize;
  const bool pcm = valid && Read16(body) == kPcm;
  if (valid && !pcm) f += Read16(body + 16);
  valid = valid && size >= f + kHeaderSize;
  std::uint32_t samples = valid ? Read32(body + f + 8) : 0;
  valid = valid && size - f - kHeaderSize >= samples;  // 64-bit: cannot wrap
  if (!valid) {
    StatAdd(c.stats.framesMalformed, 1);
    RaiseEvent(c, INET_EVENT_SOUND, INET_ERR_INVALID_DATA, nullptr, 0);
    return;
  }
  if (pcm) body[16] = body[17] = 0;
  std::uint8_t* header = body + f;
  // lpData: where the samples lie. A 32-bit field cannot hold a wider address: there
  // it holds the samples' offset from the start of the body.
  const std::uint8_t* data = header + kHeaderSize;
  const std::uint32_t where =
      sizeof(void*) == 4 ? static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(data))
                         : static_cast<std::uint32_t>(data - body);
  Write32(header + 0, where);
  Write32(header + 4, samples);  // dwBufferLength
  Write32(header + 16, 0);       // dwFlags
  Write32(header + 24, 0);       // lpNext
  Write32(header + 28, 0);       // reserved
  RaiseEvent(c, INET_EVENT_SOUND, INET_SUCCESS, body, length);
}

}  // namespace

VINET_HOT
void DeliverFrame(Connection& c, std::int32_t status, std::uint8_t* body, std::int32_t length) {
  if (!InetCallbackOf(c).callback) return;  // no InetCallback: nothing is delivered
  const std::int32_t type = c.recvType;
  switch (type) {
    case INET_TYPE_IMAGE:
      DeliverImage(c, status, body, length);
      return;
    case INET_TYPE_SOUND:
      DeliverSound(c, status, body, length);
      return;
    case INET_TYPE_COMMAND:
    case INET_TYPE_RESPONSE:
      kPacketDeliveryHook.deliver(c, status, body, length);
      return;
    default:
      break;
  }
  // Multimedia and user data pass as they lie, also with an error status.
  RaiseEvent(c, INET_EVENT_IMAGE + type, status, body, length);
}

}  // namespace vinet
