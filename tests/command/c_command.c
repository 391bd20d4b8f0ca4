/* The command protocol's declarations compile as C, and its variable argument lists
 * work when C code builds them. */
#include <string.h>

#include "vinet.h"

static int32_t Build(int32_t* count, VINET_PARAMETER** list, const char* format, ...) {
  va_list args;
  int32_t r;
  va_start(args, format);
  r = V_InetGetParameters(count, list, format, args);
  va_end(args);
  return r;
}

int vinet_c_command_smoke(void) {
  static const VINET_WCHAR text[] = {'A', 'B', 0};
  VINET_PACKET packet = NULL;
  VINET_PARAMETER* list = NULL;
  int32_t count = 0;
  short small = -2; /* promoted to int, as C passes it */
  if (Build(&count, &list, "%s%ss%ud%bs", (const void*)text, small, 3u, (const void*)"xyz") != INET_SUCCESS)
    return 1;
  if (count != 4 || list[0].size != 6 || (uint16_t)list[1].value != 0xFFFE || list[3].size != 3 ||
      memcmp((const void*)list[3].value, "xyz", 3) != 0)
    return 2;
  if (V_InetCreatePacketFromParams(&packet, 0, NULL, count, list) != INET_SUCCESS) return 3;
  V_InetFreeParameters(list, count);
  V_InetFreePacket(packet);
  if (V_InetCreatePacket(&packet, 2, "ex", "%d%c", -5, 'q') != INET_SUCCESS) return 4;
  V_InetFreePacket(packet);
  if (V_InetSendCloseWinCmd(1001, 1, 2) != INET_ERR_INVALID_PARAMETER) return 5;
  return 0;
}
