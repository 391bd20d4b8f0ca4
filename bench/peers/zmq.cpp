// ZeroMQ as its users write it: PUSH/PULL and REQ/REP over tcp://127.0.0.1, default
// options, zmq_send copying from the caller's buffer and the receiver taking each
// message as a zmq_msg_t. An empty message marks the end.
#include <zmq.h>

#include <cstring>

#include "peers.h"

namespace peers {
namespace {

// Runs one benchmark job from both ends: Oneway and Rtt create a Peer and drive it through a PUSH
// or REQ socket, while Serve receives on the matching PULL or REP socket. Serve binds before it
// passes its port to Control, and the driving side connects to the port its Peer gives. Either end
// builds the one-way body from its job's size and random flag, which lets the receiver check
// content as well as length. A failed call under ZCheck becomes an exception carrying ZeroMQ's
// error text.
void ZCheck(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string(what) + ": " + zmq_strerror(zmq_errno()));
}

struct Context {
  Context() : ptr(zmq_ctx_new()) { ZCheck(ptr != nullptr, "zmq_ctx_new"); }
  // zmq_ctx_term waits until the context's sockets are closed, so declare a Context before its
  // Sockets; reverse destruction then closes them first.
  ~Context() { zmq_ctx_term(ptr); }
  void* ptr;
};

struct Socket {
  Socket(Context& ctx, int type) : ptr(zmq_socket(ctx.ptr, type)) {
    ZCheck(ptr != nullptr, "zmq_socket");
    // Bounded: a stalled peer fails the run, and closing never blocks for long.
    const int timeout_ms = 10000, linger_ms = 1000;
    ZCheck(zmq_setsockopt(ptr, ZMQ_SNDTIMEO, &timeout_ms, sizeof(int)) == 0, "ZMQ_SNDTIMEO");
    ZCheck(zmq_setsockopt(ptr, ZMQ_RCVTIMEO, &timeout_ms, sizeof(int)) == 0, "ZMQ_RCVTIMEO");
    ZCheck(zmq_setsockopt(ptr, ZMQ_LINGER, &linger_ms, sizeof(int)) == 0, "ZMQ_LINGER");
  }
  ~Socket() { zmq_close(ptr); }
  void Send(const void* data, std::size_t size) {
    ZCheck(zmq_send(ptr, data, size, 0) >= 0, "zmq_send");
  }
  void* ptr;
};

struct Message {
  Message() { zmq_msg_init(&msg); }
  ~Message() { zmq_msg_close(&msg); }
  // Each receive releases the previous content, so a pointer from zmq_msg_data holds only until
  // the next call. A result of 0 is the end marker.
  std::size_t Recv(Socket& s) {
    ZCheck(zmq_msg_recv(&msg, s.ptr, 0) >= 0, "zmq_msg_recv");
    return zmq_msg_size(&msg);
  }
  zmq_msg_t msg;
};

int Bind(Socket& s) {
  ZCheck(zmq_bind(s.ptr, "tcp://127.0.0.1:*") == 0, "zmq_bind");
  char endpoint[256];
  std::size_t len = sizeof endpoint;
  ZCheck(zmq_getsockopt(s.ptr, ZMQ_LAST_ENDPOINT, endpoint, &len) == 0, "ZMQ_LAST_ENDPOINT");
  const char* colon = std::strrchr(endpoint, ':');
  return colon ? std::atoi(colon + 1) : 0;
}

void Connect(Socket& s, int port) {
  const std::string endpoint = "tcp://127.0.0.1:" + std::to_string(port);
  ZCheck(zmq_connect(s.ptr, endpoint.c_str()) == 0, "zmq_connect");
}

Result Oneway(const Job& job, const Limits& lim) {
  Peer peer("zmq", job);
  Context ctx;
  Socket push(ctx, ZMQ_PUSH);
  Connect(push, peer.port());
  const std::vector<char> body = MakeBody(job.size, job.random);
  const Budget budget(job.size, lim);
  const std::int64_t start = NowNs();
  std::uint64_t sent = 0;
  for (; budget.More(sent); ++sent) push.Send(body.data(), body.size());
  push.Send(body.data(), 0);
  return OneWayResult(peer.Wait(), sent, start);
}

Result Rtt(const Job& job, const Limits& lim) {
  Peer peer("zmq", job);
  Context ctx;
  Socket req(ctx, ZMQ_REQ);
  Connect(req, peer.port());
  const std::vector<char> body = MakeBody(job.size, job.random);
  Message reply;
  const Result r = TimeRoundTrips(lim, [&] {
    req.Send(body.data(), body.size());
    if (reply.Recv(req) != job.size) throw std::runtime_error("reply of the wrong size");
  });
  // The echo of the marker must be awaited too, since Serve replies to it before leaving its loop.
  req.Send(body.data(), 0);
  reply.Recv(req);
  peer.Wait();
  return r;
}

void Serve(const Job& job, Control& control) {
  Context ctx;
  Report r;
  if (job.workload == "oneway") {
    Socket pull(ctx, ZMQ_PULL);
    control.Ready(Bind(pull));
    const std::vector<char> body = MakeBody(job.size, job.random);
    Message m;
    for (std::size_t got; (got = m.Recv(pull)) != 0; ++r.msgs)
      if (!BodyLooksRight(zmq_msg_data(&m.msg), got, body))
        throw std::runtime_error("a message arrived damaged or of the wrong size");
    // Taken after the marker arrives, so the receipt and checking of the bodies before it are
    // included.
    r.end_ns = NowNs();
  } else {
    Socket rep(ctx, ZMQ_REP);
    control.Ready(Bind(rep));
    Message m;
    // Starting at 1 only gets the loop entered. The marker is echoed and counted as well: three
    // requests and the marker make msgs 4, whereas the one-way loop leaves the marker out.
    for (std::size_t got = 1; got != 0; ++r.msgs) {
      got = m.Recv(rep);
      // REP must answer before it can receive again. A successful send takes the content and
      // leaves m empty, ready for the next receive.
      ZCheck(zmq_msg_send(&m.msg, rep.ptr, 0) >= 0, "zmq_msg_send");
    }
  }
  control.Done(r);
}

std::string Version() {
  int major, minor, patch;
  zmq_version(&major, &minor, &patch);
  return "libzmq-" + std::to_string(major) + "." + std::to_string(minor) + "." +
         std::to_string(patch);
}

}  // namespace

System ZmqSystem() { return {"zmq", Oneway, Rtt, nullptr, nullptr, Serve, Version}; }

}  // namespace peers
