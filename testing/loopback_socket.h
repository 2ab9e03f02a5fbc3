// A TCP socket of the tests bound to a free port of 127.0.0.1.
//
// Bound but not listening, it is a port that refuses connections and that
// nobody else takes while it lives; listening, it is the start of a small
// test server. The socket is closed with the object.
//
// Thread safety: fd() and Port() may be read from any thread.
#pragma once

#include <string>

namespace tosk {

class LoopbackSocket {
 public:
  // Binds (and listens, with a backlog of 16, when `listen`); on failure
  // fd() is -1 and Port() 0.
  explicit LoopbackSocket(bool listen = false);
  ~LoopbackSocket();
  LoopbackSocket(const LoopbackSocket&) = delete;
  LoopbackSocket& operator=(const LoopbackSocket&) = delete;

  int Fd() const { return fd_; }
  int Port() const { return port_; }
  // "tcp://127.0.0.1:<port>".
  std::string Uri() const;

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace tosk
