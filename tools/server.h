// The receiving side shared by `vinet serve` and `vinet demo`: listens, accepts every
// client, logs its events, saves what arrives into an output folder under names of its
// own, and answers the remote-window commands.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "log.h"
#include "remote.h"
#include "vinet.h"

namespace vinet::tool {

// One thing that arrived: a frame, or a connection's unframed bytes (all of them).
struct Arrival {
  std::int32_t event = 0;   // INET_EVENT_IMAGE, _SOUND, _MMDATA, _USER1.._USER4
  bool unframed = false;    // raw bytes, outside any frame
  std::uint64_t size = 0;   // bytes of the body (of the BMP file for images)
  std::uint64_t digest = 0; // Digest() of those bytes; of the samples for sound
  std::string path;         // where it was saved, or empty
  std::int32_t width = 0, height = 0;  // images
};

// FNV-1a, 64 bits: enough to tell whether bytes arrived as sent.
std::uint64_t Digest(const void* data, std::size_t size, std::uint64_t seed = 14695981039346656037ull);

class Server {
 public:
  // `outDir` empty: nothing is saved.
  Server(Log& log, std::string outDir);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on `port` (0: any free port; port() tells which). A result code.
  std::int32_t Listen(std::uint16_t port);
  std::uint16_t port() const { return port_; }
  // Closes every connection and the listener at once, without events.
  void Close();
  // Accept clients on 127.0.0.1 only (the listener itself takes every address).
  void AcceptLoopbackOnly() { loopbackOnly_ = true; }
  // The largest frame body each client may send (V_InetSetMaxFrameSize); 0: no limit.
  void SetMaxFrameSize(std::uint32_t bytes) { maxFrame_ = bytes; }
  // Log each client's statistics when it goes.
  void ShowStatistics() { showStats_ = true; }

  const std::vector<Arrival>& arrivals() const { return arrivals_; }
  int clientsAccepted() const { return accepted_; }
  int clientsOpen() const { return static_cast<int>(clients_.size()); }
  int commandsAnswered() const { return commands_; }
  // The file the last save command wrote, or empty.
  const std::string& lastSaved() const { return windows_.lastSaved(); }

 private:
  struct Client;
  static void VINET_CALL OnListenEvent(VINET_SOCKET, std::int32_t, std::int32_t, void*, std::int32_t, void*);
  static void VINET_CALL OnClientEvent(VINET_SOCKET, std::int32_t, std::int32_t, void*, std::int32_t, void*);
  static void VINET_CALL OnCommand(VINET_SOCKET, std::int32_t, std::int32_t, std::int32_t, std::int32_t,
                                   const void*, std::uint32_t, void*, void*);
  void Accept();
  void ClientEvent(Client& c, std::int32_t event, std::int32_t status, void* data, std::int32_t value);
  void Deliver(Client& c, std::int32_t event, std::int32_t status, void* data, std::int32_t value);
  void Unframed(Client& c, const std::uint8_t* data, std::size_t size);
  // The client's statistics: kept up to date while it is there, logged when it goes.
  void NoteStatistics(Client& c);
  void LogStatistics(const Client& c);
  // Saves bytes into a new numbered file; the path, or empty (logged).
  std::string Save(const std::string& stem, const char* extension, const void* data, std::size_t size);

  Log& log_;
  std::string outDir_;
  RemoteWindows windows_;
  VINET_SOCKET listener_ = VINET_INVALID_SOCKET;
  std::uint16_t port_ = 0;
  std::map<Client*, std::unique_ptr<Client>> clients_;
  std::vector<Arrival> arrivals_;
  int accepted_ = 0;
  int commands_ = 0;
  std::uint32_t images_ = 0;
  bool loopbackOnly_ = false;
  std::uint32_t maxFrame_ = 0;
  bool showStats_ = false;
};

}  // namespace vinet::tool
