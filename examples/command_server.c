/* command_server: answers the remote-window commands of one client, then exits.
 *
 *   command_server [PORT]       PORT 0 (the default) picks a free port
 *
 * It prints "listening on port N", accepts the first client and answers each command:
 * create-win opens a window (a number), size-win, show-win, set-rect and close-win
 * work on the windows it opened, and everything else is refused. Try it with
 *
 *   vinet send 127.0.0.1:N --cmd create-win --cmd show-win 1 1 --cmd close-win 1
 *
 * Commands arrive at a command callback with their parameters already decoded; the
 * server answers each with the matching response wrapper, from inside the callback. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#if defined(_WIN32)
#include <winsock2.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <vinet.h>

struct server {
  VINET_SOCKET listener;
  VINET_SOCKET client;
  int accepted;
  int done;
  uint32_t windows; /* windows 1 to `windows` are open, unless closed */
  unsigned char closed[64];
};

/* The library does not tell which port a listener got; its socket is a real one. */
static unsigned local_port(VINET_SOCKET s) {
  struct sockaddr_in address;
#if defined(_WIN32)
  int size = sizeof address;
  const SOCKET handle = (SOCKET)s;
#else
  socklen_t size = sizeof address;
  const int handle = (int)s;
#endif
  memset(&address, 0, sizeof address);
  if (getsockname(handle, (struct sockaddr*)&address, &size) != 0) return 0;
  return ntohs(address.sin_port);
}

/* The first parameter as an unsigned number: the window of most commands. Received
 * records may lie at any alignment, so they are copied out. */
static uint32_t first_uint(int32_t count, const void* parameters) {
  VINET_PARAMETER p;
  if (count < 1 || !parameters) return 0;
  memcpy(&p, parameters, sizeof p);
  return p.type == INET_PARAM_UINT ? (uint32_t)p.value : 0;
}

static int is_open(const struct server* srv, uint32_t window) {
  return window >= 1 && window <= srv->windows && window < sizeof srv->closed && !srv->closed[window];
}

static void VINET_CALL on_command(VINET_SOCKET socket, int32_t code, int32_t id, int32_t status,
                                  int32_t count, const void* parameters, uint32_t extraSize,
                                  void* extra, void* userData) {
  struct server* srv = (struct server*)userData;
  const uint32_t window = first_uint(count, parameters);
  const uint32_t cid = (uint32_t)id;
  const int32_t known = is_open(srv, window) ? INET_SUCCESS : INET_ERR_INVALID_PARAMETER;
  (void)extraSize;
  (void)extra;
  if (status != INET_SUCCESS) { /* the parameters did not fit the frame */
    V_InetSendRsp(socket, (uint32_t)code, cid, NULL, status);
    return;
  }
  printf("command %d (#%d)\n", code, id);
  switch (code) {
    case INET_CMD_CREATE_WIN:
      if (srv->windows + 1 < sizeof srv->closed) {
        V_InetSendCreateWinRsp(socket, cid, ++srv->windows, 0, NULL, INET_SUCCESS);
      } else {
        V_InetSendCreateWinRsp(socket, cid, 0, 0, NULL, INET_ERR_NO_MEMORY);
      }
      break;
    case INET_CMD_SIZE_WIN:
      V_InetSendSizeWinRsp(socket, cid, 0, NULL, known);
      break;
    case INET_CMD_SHOW_WIN:
      V_InetSendShowWinRsp(socket, cid, 0, NULL, known);
      break;
    case INET_CMD_SET_RECT:
      V_InetSendSetRectRsp(socket, cid, 0, NULL, known);
      break;
    case INET_CMD_CLOSE_WIN:
      if (known == INET_SUCCESS) srv->closed[window] = 1;
      V_InetSendCloseWinRsp(socket, cid, 0, NULL, known);
      break;
    default: /* no files and no bitmaps here */
      V_InetSendRsp(socket, (uint32_t)code, cid, NULL, INET_ERR_INVALID_PARAMETER);
      break;
  }
}

static void VINET_CALL on_client_event(VINET_SOCKET socket, int32_t event, int32_t status,
                                       void* data, int32_t value, void* userData) {
  struct server* srv = (struct server*)userData;
  (void)socket;
  (void)status;
  (void)data;
  (void)value;
  if (event == INET_EVENT_CLOSE) srv->done = 1; /* the client has gone */
}

static void VINET_CALL on_listener_event(VINET_SOCKET socket, int32_t event, int32_t status,
                                         void* data, int32_t value, void* userData) {
  struct server* srv = (struct server*)userData;
  (void)data;
  (void)value;
  if (event != INET_EVENT_CONNECT_REQUEST || status != INET_SUCCESS || srv->accepted) return;
  /* Accepting registers the client's socket and sends it the server's greeting. */
  if (V_InetAcceptConnect(socket, &srv->client, on_client_event, srv) == INET_SUCCESS) {
    srv->accepted = 1;
    V_InetSetCommandCallback(srv->client, on_command, srv);
    printf("client accepted\n");
  }
}

static const char usage[] =
    "usage: command_server [PORT]\n"
    "Answers the remote-window commands of one client, then exits. PORT 0 (the default)\n"
    "picks a free port; the port is printed as 'listening on port N'.\n";

/* A port from 0 to 65535 in decimal digits only, or -1. */
static int parse_port(const char* text) {
  long value = 0;
  if (!*text || strlen(text) > 5) return -1;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return -1;
    value = value * 10 + (*p - '0');
  }
  return value <= 65535 ? (int)value : -1;
}

int main(int argc, char** argv) {
  if (argc == 2 && (strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "--help") == 0)) {
    fputs(usage, stdout);
    return 0;
  }
  const int port = argc > 1 ? parse_port(argv[1]) : 0;
  struct server srv;
  memset(&srv, 0, sizeof srv);
  if (argc > 2 || port < 0) {
    fputs(usage, stderr);
    return 2;
  }
  if (V_InetStartUp() != INET_SUCCESS) {
    fprintf(stderr, "command_server: the socket layer cannot start\n");
    return 1;
  }
  const int32_t r = V_InetServerInit((uint16_t)port, &srv.listener, on_listener_event, &srv);
  if (r != INET_SUCCESS) {
    fprintf(stderr, "command_server: cannot listen: %s\n", V_InetResultText(r));
    V_InetShutDown();
    return 1;
  }
  printf("listening on port %u\n", local_port(srv.listener));
  fflush(stdout);

  /* The whole server is this loop: events reach the callbacks above. */
  while (!srv.done) {
    V_InetProcessEvents(-1);
    fflush(stdout);
  }
  V_InetClose(srv.listener, 0);
  V_InetShutDown();
  return 0;
}
