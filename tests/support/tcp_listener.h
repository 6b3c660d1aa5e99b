#pragma once
// A TCP port on 127.0.0.1 that something listens on (a local tool of the user's, such as a
// debugging proxy): connections are taken by the system's backlog and never accepted. Closed with
// the object. Standard C++ and sockets only, for every suite.
#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace orvane::test {

class TcpListener {
 public:
  TcpListener() {
#ifdef _WIN32
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
#endif
    _socket = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t size = sizeof address;
    if (::bind(_socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(_socket, 16) == 0 &&
        ::getsockname(_socket, reinterpret_cast<sockaddr*>(&address), &size) == 0)
      _port = ntohs(address.sin_port);
  }
  ~TcpListener() {
#ifdef _WIN32
    closesocket(_socket);
    WSACleanup();
#else
    ::close(_socket);
#endif
  }
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  // The port, or 0 when nothing could listen.
  int port() const { return _port; }

 private:
#ifdef _WIN32
  SOCKET _socket = INVALID_SOCKET;
#else
  int _socket = -1;
#endif
  int _port = 0;
};

}  // namespace orvane::test
