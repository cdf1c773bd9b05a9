/*
 * Holds the Winsock bodies of the socket calls. Winsock is started once, by the first open_socket,
 * and sockets are made and accepted with inheritance turned off. connect_loopback waits with
 * select and reads SO_ERROR to learn the outcome. Winsock can poll only sockets, so the Waker is a
 * pair of UDP sockets whose writer is connected to the reader's loopback port.
 */
#include "core/net.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "core/wide_text.hpp"

namespace core::net {

sockaddr_in loopback_address(std::uint16_t port);  // net.cpp

namespace {

void start_winsock_once() {
  // The function-local static runs WSAStartup once, even with several threads. Its result is kept
  // only for that purpose, and a failure is not reported here.
  static const int started = [] {
    WSADATA data{};
    return ::WSAStartup(MAKEWORD(2, 2), &data);
  }();
  (void)started;
}

DWORD to_ms(Duration d) {
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  // The lower bound is 1 ms because a zero SO_RCVTIMEO or SO_SNDTIMEO means no limit on Winsock.
  return static_cast<DWORD>(std::clamp<long long>(ms, 1, 1'000'000'000));
}

}  // namespace

void Socket::reset() {
  if (handle_ != kNoSocket) ::closesocket(handle_);
  handle_ = kNoSocket;
}

void close_socket(SocketHandle handle) {
  if (handle != kNoSocket) ::closesocket(handle);
}

int last_error() { return ::WSAGetLastError(); }
std::string error_text(int error) {
  return fmt::format("{} (os error {})", windows_error_text(static_cast<unsigned long>(error)), error);
}
bool interrupted(int error) { return error == WSAEINTR; }
// WSAETIMEDOUT is included because a send or receive time-out set with set_timeouts reports it
// here.
bool would_block(int error) { return error == WSAEWOULDBLOCK || error == WSAETIMEDOUT; }
bool connection_gone(int error) {
  return error == WSAEINTR || error == WSAEWOULDBLOCK || error == WSAECONNRESET || error == WSAECONNABORTED;
}
// The POSIX version also lists ENFILE and ENOMEM. Winsock's set is these two.
bool short_of_resources(int error) { return error == WSAEMFILE || error == WSAENOBUFS; }

Socket open_socket(SocketKind kind) {
  start_winsock_once();
  const bool stream = kind == SocketKind::Stream;
  // WSA_FLAG_NO_HANDLE_INHERIT keeps child processes from inheriting the socket.
  return Socket(::WSASocketW(AF_INET, stream ? SOCK_STREAM : SOCK_DGRAM, stream ? IPPROTO_TCP : IPPROTO_UDP, nullptr,
                             0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
}

// Left empty, because on Windows this option would let a second listener share the port.
void allow_address_reuse(SocketHandle) {}

Socket accept(SocketHandle listener) {
  Socket s(::accept(listener, nullptr, nullptr));
  // accept has no flag against inheritance, so the flag is cleared on the handle afterwards.
  if (s.valid()) ::SetHandleInformation(reinterpret_cast<HANDLE>(s.get()), HANDLE_FLAG_INHERIT, 0);
  return s;
}

std::optional<std::string> connect_loopback(SocketHandle s, std::uint16_t port, Duration timeout) {
  sockaddr_in addr = loopback_address(port);
  u_long on = 1;
  ::ioctlsocket(s, FIONBIO, &on);
  if (::connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    const int error = ::WSAGetLastError();
    if (error != WSAEWOULDBLOCK) return error_text(error);
    // select(), not WSAPoll(): older WSAPoll() never reports a refused connect.
    fd_set writable, failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(s, &writable);
    FD_SET(s, &failed);
    const DWORD ms = to_ms(timeout);
    // For example, 2500 ms gives {2, 500000}.
    timeval limit{static_cast<long>(ms / 1000), static_cast<long>((ms % 1000) * 1000)};
    // Winsock ignores the first argument of select.
    const int ready = ::select(0, nullptr, &writable, &failed, &limit);
    if (ready == 0) return std::string("connection timed out");
    if (ready < 0) return error_text(::WSAGetLastError());
    int err = 0;
    int len = sizeof err;
    ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len);
    if (err != 0) return error_text(err);
    // A refused connect shows up in the exception set. SO_ERROR is read first for the exact code,
    // and WSAECONNREFUSED is used if that gives 0.
    if (FD_ISSET(s, &failed)) return error_text(WSAECONNREFUSED);
  }
  u_long off = 0;
  ::ioctlsocket(s, FIONBIO, &off);
  return std::nullopt;
}

void set_timeouts(SocketHandle s, Duration receive, Duration send) {
  const DWORD rcv = to_ms(receive);
  const DWORD snd = to_ms(send);
  (void)::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&rcv), sizeof rcv);
  (void)::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&snd), sizeof snd);
}

void shutdown_send(SocketHandle s) { ::shutdown(s, SD_SEND); }

// Winsock can poll sockets only: a datagram to a socket of our own, never
// read, keeps it readable.
std::optional<Waker> Waker::create() {
  Waker w;
  w.read_ = open_socket(SocketKind::Datagram);
  w.write_ = open_socket(SocketKind::Datagram);
  // Binding to port 0 lets the system pick the reader's port, which local_port then reports.
  if (!w.read_.valid() || !w.write_.valid() || bind_loopback(w.read_.get(), 0) != 0) return std::nullopt;
  auto port = local_port(w.read_.get());
  if (!port) return std::nullopt;
  sockaddr_in addr = loopback_address(*port);
  // Connecting fixes the destination, so wake() can use send without an address.
  if (::connect(w.write_.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return std::nullopt;
  return w;
}

Waker::~Waker() = default;

// Sends a one-byte datagram and ignores the result. If the send fails, a waiting poll is not
// woken.
void Waker::wake() { (void)::send(write_.get(), "!", 1, 0); }

}  // namespace core::net
