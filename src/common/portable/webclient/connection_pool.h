#pragma once
// Kept-alive connections for the program's libcurl transfers: a later request to the same
// server over the same settings goes out on an open connection instead of paying for a new one
// (over HTTPS a handshake, whose certificate check under Wine costs tens of ms).

#include <curl/curl.h>

namespace web_client {

// Lends one of the process's connection caches (a libcurl share object) to one transfer at a
// time: a transfer holds its lease from before its handle is made until after the handle is
// cleaned up, so no cache is ever used by two threads at once, and transfers that run at the
// same time each get a cache of their own. libcurl reuses a cached connection only for a
// transfer whose TLS settings (trusted authorities and checks included) match those it was
// opened with, and it tests the connection before it reuses it.
class ConnectionLease {
 public:
  ConnectionLease();   // takes an idle cache, or makes one
  ~ConnectionLease();  // hands it back, or ends it and its connections when enough are idle
  ConnectionLease(const ConnectionLease&) = delete;
  ConnectionLease& operator=(const ConnectionLease&) = delete;

  // Null when no cache could be made: the transfer then goes out on a connection of its own.
  CURLSH* get() const { return share_; }
  // Lets `curl` take its connection from this lease's cache and leave it there when done.
  void Attach(CURL* curl) const;

 private:
  CURLSH* share_;
};

// Ends the connections that no transfer holds now (each one costs its share of the process's
// memory while open); later transfers open new ones. Any thread.
void CloseIdleConnections();

}  // namespace web_client
