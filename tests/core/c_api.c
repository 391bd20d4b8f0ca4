/* The public header compiles as C and its functions can be called from C. */
#include "vinet.h"

static void VINET_CALL Callback(VINET_SOCKET socket, int32_t event, int32_t status, void* data,
                                int32_t value, void* userData) {
  (void)socket, (void)event, (void)status, (void)data, (void)value, (void)userData;
}

/* Returns 0 when every check holds, otherwise the number of the first one that failed. */
int vinet_c_api_smoke(void) {
  VINET_INET_CALLBACK callback = Callback;
  void* userData = &callback;
  int32_t size = 0;
  if (V_InetGetCallback(1001, &callback, &userData) != INET_ERR_INVALID_PARAMETER) return 1;
  if (V_InetGetQueueSize(1001, &size) != INET_ERR_INVALID_PARAMETER) return 2;
  /* No connection was opened here with this pair, and closing an empty group still counts as
     success. */
  if (V_InetCloseSockets(callback, userData, 0) != INET_SUCCESS) return 3;
  if (INET_EVENT_RESPONSE != 16 || PART_DETACH_AFTER_SEND != 16 || INET_TYPE_RESPONSE != 8) return 4;
  return 0;
}
