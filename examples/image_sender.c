/* image_sender: connects to a vinet server, sends one image and closes.
 *
 *   image_sender HOST PORT [FILE.bmp]
 *
 * Without a file it sends a generated 256 x 256 colour gradient. Try it with a server
 * that saves what it receives:
 *
 *   vinet serve --port 5000 --out .      (in one terminal)
 *   image_sender 127.0.0.1 5000          (in another)
 *
 * The library never blocks: V_InetConnect and V_InetSendBitmap start their work and
 * return, and the outcome arrives later as an event, delivered to our callback while
 * we run the library's event loop with V_InetProcessEvents. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <vinet.h>

/* What the callback has seen so far. */
struct session {
  int connected;
  int32_t connectStatus;
  int sent;
  int closed;
};

/* Every event of the connection arrives here, on the thread that runs the loop. */
static void VINET_CALL on_event(VINET_SOCKET socket, int32_t event, int32_t status, void* data,
                                int32_t value, void* userData) {
  struct session* s = (struct session*)userData;
  (void)socket;
  (void)data;
  switch (event) {
    case INET_EVENT_CONNECT: /* status: INET_SUCCESS, or why the connect failed */
      s->connected = 1;
      s->connectStatus = status;
      break;
    case INET_EVENT_DATA_QUEUED: /* the socket was full: the rest goes out later */
      if (value >= 0) printf("%d bytes wait in the send queue\n", value);
      break;
    case INET_EVENT_DATA_SENT: /* the whole frame has gone out; value: its body length */
      s->sent = 1;
      break;
    case INET_EVENT_CLOSE: /* the connection has ended */
      s->closed = 1;
      break;
    default: /* the server's greeting arrives as INET_EVENT_USER1; nothing to do */
      break;
  }
}

/* Runs the event loop until *flag is set; gives up after 10 seconds. */
static int wait_for(const int* flag) {
  const time_t deadline = time(NULL) + 10;
  while (!*flag && time(NULL) < deadline) V_InetProcessEvents(100);
  return *flag;
}

/* Paths are UTF-16 in the API; this example takes ASCII paths only, for brevity. */
static void to_utf16(const char* in, VINET_WCHAR* out, size_t room) {
  size_t i = 0;
  for (; in[i] && i + 1 < room; ++i) out[i] = (VINET_WCHAR)(unsigned char)in[i];
  out[i] = 0;
}

int main(int argc, char** argv) {
  static const char usage[] =
      "usage: image_sender HOST PORT [FILE.bmp]\n"
      "Connects to a vinet server, sends one image (FILE.bmp, or a generated gradient)\n"
      "and closes.\n";
  if (argc == 2 && (strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "--help") == 0)) {
    fputs(usage, stdout);
    return 0;
  }
  if (argc < 3 || argc > 4) {
    fputs(usage, stderr);
    return 2;
  }
  const char* host = argv[1];
  const int port = atoi(argv[2]);
  if (port < 1 || port > 65535) {
    fprintf(stderr, "image_sender: '%s' is not a port\n", argv[2]);
    return 2;
  }

  /* The image: a BMP file, or a gradient drawn pixel by pixel. */
  VINET_BITMAP image;
  memset(&image, 0, sizeof image);
  int32_t r;
  if (argc == 4) {
    VINET_WCHAR path[1024];
    to_utf16(argv[3], path, sizeof path / sizeof path[0]);
    r = V_InetBitmapLoadFile(&image, path);
  } else {
    r = V_InetBitmapCreate(&image, 256, 256);
    for (int y = 0; r == INET_SUCCESS && y < 256; ++y)
      for (int x = 0; x < 256; ++x) V_InetBitmapSetPixel(&image, x, y, (uint32_t)(x << 16 | y << 8 | 0x80));
  }
  if (r != INET_SUCCESS) {
    if (argc == 4 && r == INET_ERR_INVALID_DATA)
      fprintf(stderr, "image_sender: %s is not a BMP file\n", argv[3]);
    else if (argc == 4)
      fprintf(stderr, "image_sender: cannot read %s: %s\n", argv[3], V_InetResultText(r));
    else
      fprintf(stderr, "image_sender: no image: %s\n", V_InetResultText(r));
    return 1;
  }

  if (V_InetStartUp() != INET_SUCCESS) {
    fprintf(stderr, "image_sender: the socket layer cannot start\n");
    return 1;
  }
  struct session s = {0, 0, 0, 0};
  VINET_SOCKET socket = VINET_INVALID_SOCKET;
  int ok = 0;
  r = V_InetConnect(host, (uint16_t)port, &socket, on_event, &s);
  if (r != INET_SUCCESS) {
    fprintf(stderr, "image_sender: cannot connect: %s\n", V_InetResultText(r));
  } else if (!wait_for(&s.connected) || s.connectStatus != INET_SUCCESS) {
    fprintf(stderr, "image_sender: cannot connect: %s\n",
            s.connected ? V_InetResultText(s.connectStatus) : "no answer");
    V_InetClose(socket, 0); /* a failed connect is still ours to close */
  } else {
    /* Encoded as a 24-bit BMP file and sent as one image frame. */
    uint32_t size = 0;
    r = V_InetSendBitmap(socket, &image, VINET_FILE_BMP, 0, 0, &size);
    if (r != INET_SUCCESS) {
      fprintf(stderr, "image_sender: cannot send: %s\n", V_InetResultText(r));
    } else {
      /* It may have gone out already, inside the call; otherwise the loop sends the rest. */
      ok = wait_for(&s.sent);
      printf("%s a %d x %d image as a BMP file of %u bytes\n", ok ? "sent" : "could not send",
             image.width, image.height, size);
    }
    /* Graceful: what is still queued goes out first, then the server closes its side. */
    V_InetClose(socket, 1);
    if (!wait_for(&s.closed)) V_InetClose(socket, 0);
  }
  V_InetBitmapFree(&image);
  V_InetShutDown();
  return ok ? 0 : 1;
}
