/*
 * Runs a one-thread TCP listener on a loopback port picked by the system, keeps each request's raw
 * bytes and answers every connection with the same fixed reply. The constructor binds, listens and
 * starts Serve on a background thread. Serve takes one connection at a time: ReadRequest reads it,
 * the bytes are stored under mutex_, then the reply is sent, the send side is shut and the socket
 * is drained before closing. The destructor sets stop_ and closes the listener so the blocked
 * accept fails and the thread can be joined. Tests take url() for the address and requests() for a
 * copy of what arrived.
 */
#pragma once
// A bare HTTP server on 127.0.0.1 for what the loopback server cannot show: the request bytes
// exactly as they came over the wire, and replies without a Content-Length (ended by a close).

#include <winsock2.h>
#include <ws2tcpip.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/process_winsock.h"

namespace test {

class RawHttpServer {
 public:
  // `reply` is sent verbatim to every request; the connection is then closed.
  explicit RawHttpServer(std::string reply) : reply_(std::move(reply)) {
    base::StartWinsockForProcess();  // the process's, never ended: see process_winsock.h
    listener_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    // The port was left 0, so bind took a free one; getsockname writes the chosen port back into
    // address.
    int size = sizeof(address);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    ::listen(listener_, 8);
    thread_ = std::thread([this] { Serve(); });
  }
  ~RawHttpServer() {
    // Order matters: stop_ is set first, then closing the listener makes the pending accept return
    // INVALID_SOCKET, so Serve returns and join can finish.
    stop_ = true;
    ::closesocket(listener_);
    thread_.join();
  }

  std::string url(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void Serve() {
    while (!stop_) {
      SOCKET client = ::accept(listener_, nullptr, nullptr);
      // A failed accept is how the destructor ends the loop.
      if (client == INVALID_SOCKET) return;
      std::string request = ReadRequest(client);
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
      }
      ::send(client, reply_.data(), static_cast<int>(reply_.size()), 0);
      ::shutdown(client, SD_SEND);
      // Reading until the peer closes means the socket is not closed with unread request bytes
      // pending, which would reset the connection and could cut off the reply.
      char drain[256];
      while (::recv(client, drain, sizeof(drain), 0) > 0) {
      }
      ::closesocket(client);
    }
  }

  static std::string ReadRequest(SOCKET client) {
    std::string data;
    char buffer[4096];
    size_t body_length = 0;
    size_t header_end = std::string::npos;
    for (;;) {
      // Stops once the head, its four-byte blank line and Content-Length body bytes are all in;
      // e.g. header_end 100 and length 20 need 124 bytes. With no Content-Length the body length
      // stays 0, so only the head is awaited.
      if (header_end != std::string::npos && data.size() >= header_end + 4 + body_length) break;
      const int got = ::recv(client, buffer, sizeof(buffer), 0);
      if (got <= 0) break;
      data.append(buffer, static_cast<size_t>(got));
      // The head is searched only once. The lowercased copy makes the header match
      // case-insensitive, and at + 17 skips the 17 characters of "\r\ncontent-length:", leaving
      // stoul to parse the value.
      if (header_end == std::string::npos && (header_end = data.find("\r\n\r\n")) != std::string::npos) {
        std::string lower = data.substr(0, header_end);
        for (char& c : lower) c = static_cast<char>(::tolower(static_cast<unsigned char>(c)));
        const size_t at = lower.find("\r\ncontent-length:");
        if (at != std::string::npos) body_length = std::stoul(lower.substr(at + 17));
      }
    }
    return data;
  }

  std::string reply_;
  SOCKET listener_ = INVALID_SOCKET;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  // mutable so the const requests() can lock it.
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
};

}  // namespace test
