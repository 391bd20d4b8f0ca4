// nng as its users write it: push0/pull0 and req0/rep0 over tcp://127.0.0.1, nng_send
// copying from the caller's buffer, nng_recvmsg on the other side. An empty message
// marks the end.
#include <nng/nng.h>
#include <nng/protocol/pipeline0/pull.h>
#include <nng/protocol/pipeline0/push.h>
#include <nng/protocol/reqrep0/rep.h>
#include <nng/protocol/reqrep0/req.h>

#include "peers.h"

namespace peers {
namespace {

// nng calls return their error code instead of leaving it in errno, so the shared Check, which
// throws with errno's text, would name the wrong error here.
void NCheck(int rv, const char* what) {
  if (rv != 0) throw std::runtime_error(std::string(what) + ": " + nng_strerror(rv));
}

struct Socket {
  // Takes the protocol's open function, such as nng_push0_open, so one type serves push, pull, req
  // and rep sockets.
  explicit Socket(int (*open)(nng_socket*)) {
    NCheck(open(&sock), "nng open");
    // Bounded: a stalled peer fails the run.
    NCheck(nng_socket_set_ms(sock, NNG_OPT_SENDTIMEO, 10000), "NNG_OPT_SENDTIMEO");
    NCheck(nng_socket_set_ms(sock, NNG_OPT_RECVTIMEO, 10000), "NNG_OPT_RECVTIMEO");
  }
  ~Socket() { nng_close(sock); }
  // The size is separate from data.size() so that the same body, passed with size 0, makes the end
  // marker. With flags 0 nng does not take over the buffer, so the const_cast does not lead to a
  // write or a free.
  void Send(const std::vector<char>& data, std::size_t size) {
    NCheck(nng_send(sock, const_cast<char*>(data.data()), size, 0), "nng_send");
  }
  nng_socket sock;
};

// Port 0 lets the system pick a free port, which can be read back from the listener once
// nng_listen has bound it.
int Listen(Socket& s) {
  nng_listener l;
  NCheck(nng_listen(s.sock, "tcp://127.0.0.1:0", &l, 0), "nng_listen");
  int port = 0;
  NCheck(nng_listener_get_int(l, NNG_OPT_TCP_BOUND_PORT, &port), "NNG_OPT_TCP_BOUND_PORT");
  return port;
}

// Dialing is synchronous, so the pipe is up before any timing starts.
void Dial(Socket& s, int port) {
  const std::string url = "tcp://127.0.0.1:" + std::to_string(port);
  NCheck(nng_dial(s.sock, url.c_str(), nullptr, 0), "nng_dial");
}

Result Oneway(const Job& job, const Limits& lim) {
  Peer peer("nng", job);
  Socket push(nng_push0_open);
  Dial(push, peer.port());
  const std::vector<char> body = MakeBody(job.size, job.random);
  const Budget budget(job.size, lim);
  const std::int64_t start = NowNs();
  std::uint64_t sent = 0;
  for (; budget.More(sent); ++sent) push.Send(body, body.size());
  // The marker is not counted in `sent`, and the receiver leaves its loop before counting it:
  // after 1000 bodies both sides hold 1000.
  push.Send(body, 0);
  // Wait runs while `push` is still open. nng_send may return with the message merely queued, and
  // closing the socket then could drop it.
  return OneWayResult(peer.Wait(), sent, start);
}

Result Rtt(const Job& job, const Limits& lim) {
  Peer peer("nng", job);
  Socket req(nng_req0_open);
  Dial(req, peer.port());
  const std::vector<char> body = MakeBody(job.size, job.random);
  // Returns the length alone, so the message can be freed here on behalf of both callers.
  auto recv_size = [&] {
    nng_msg* msg;
    NCheck(nng_recvmsg(req.sock, &msg, 0), "nng_recvmsg");
    const std::size_t n = nng_msg_len(msg);
    nng_msg_free(msg);
    return n;
  };
  const Result r = TimeRoundTrips(lim, [&] {
    req.Send(body, body.size());
    if (recv_size() != job.size) throw std::runtime_error("reply of the wrong size");
  });
  req.Send(body, 0);
  // The server echoes the empty message too; taking that reply completes the last exchange before
  // the wait for the report.
  recv_size();
  peer.Wait();
  return r;
}

void Serve(const Job& job, Control& control) {
  Report r;
  if (job.workload == "oneway") {
    Socket pull(nng_pull0_open);
    // Ready comes after listening, because the driving side dials as soon as it has the port.
    control.Ready(Listen(pull));
    const std::vector<char> body = MakeBody(job.size, job.random);
    for (;;) {
      nng_msg* msg;
      NCheck(nng_recvmsg(pull.sock, &msg, 0), "nng_recvmsg");
      const std::size_t n = nng_msg_len(msg);
      const bool ok = BodyLooksRight(nng_msg_body(msg), n, body);
      // The length and the check result are taken first, since the body belongs to the message.
      // Freeing before the tests below means the throw cannot leak it.
      nng_msg_free(msg);
      // Tested before `ok`, because the empty marker is not expected to match the body.
      if (n == 0) break;
      if (!ok) throw std::runtime_error("a message arrived damaged or of the wrong size");
      ++r.msgs;
    }
    r.end_ns = NowNs();
  } else {
    Socket rep(nng_rep0_open);
    control.Ready(Listen(rep));
    // `got` starts at 1 just to enter the loop. The empty message is echoed before the condition
    // sees 0, which gives the requester its final reply.
    for (std::size_t got = 1; got != 0; ++r.msgs) {
      nng_msg* msg;
      NCheck(nng_recvmsg(rep.sock, &msg, 0), "nng_recvmsg");
      // Read before sending: after a successful nng_sendmsg the message is no longer ours to look
      // at.
      got = nng_msg_len(msg);
      const int rv = nng_sendmsg(rep.sock, msg, 0);  // takes msg only on success
      if (rv != 0) nng_msg_free(msg);
      NCheck(rv, "nng_sendmsg");
    }
  }
  control.Done(r);
}

std::string Version() { return std::string("nng-") + nng_version(); }

}  // namespace

// The two nulls are cmd and notify. Serve's else branch would treat any workload other than oneway
// as rtt.
System NngSystem() { return {"nng", Oneway, Rtt, nullptr, nullptr, Serve, Version}; }

}  // namespace peers
