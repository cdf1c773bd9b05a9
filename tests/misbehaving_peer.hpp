// Peers that never finish an answer (an endless body, a trickle) for the
// tests of the launcher's bounds, and the process's peak memory to show that
// a refused body was never held.
#pragma once

// First: on Windows it brings winsock2.h, which must come before windows.h.
#include "fakeworld/world.hpp"

#ifdef _WIN32
#include <windows.h>
#include <psapi.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace misbehaving_peer {

struct Flood {
  // Bytes the peer offers in all; far past any bound under test, yet finite
  // so that a launcher without the bound still ends.
  std::uint64_t total = 64ull << 20;
  std::size_t chunk = 64 * 1024;
  // A pause before each chunk: a trickle when set.
  std::chrono::milliseconds pause{0};
  // Sent as Content-Length when set; the body is chunked otherwise.
  std::optional<std::uint64_t> announce = std::nullopt;
  std::string content_type = "application/octet-stream";
  // Fills the body.
  char fill = 'x';
  // The request method answered.
  std::string method = "GET";
};

// What the peer has handed to the connection, over every request.
struct FloodCount {
  std::atomic<std::uint64_t> sent{0};
  std::atomic<int> requests{0};
};

// Serves `flood` on every request of `flood.method` to `pattern`; the answer ends when its total is
// sent, the launcher goes away, or the world stops.
inline std::shared_ptr<FloodCount> serve_flood(fakeworld::World& world, const std::string& pattern, Flood flood) {
  auto count = std::make_shared<FloodCount>();
  world.handle(flood.method, pattern, [count, flood](const httplib::Request&, httplib::Response& res) {
    count->requests++;
    auto provide = [count, flood](std::size_t offset, httplib::DataSink& sink) {
      if (offset >= flood.total) {
        sink.done();
        return true;
      }
      if (flood.pause.count() > 0) std::this_thread::sleep_for(flood.pause);
      if (!sink.is_writable()) return false;
      const std::string block(std::min<std::uint64_t>(flood.chunk, flood.total - offset), flood.fill);
      if (!sink.write(block.data(), block.size())) return false;
      count->sent += block.size();
      return true;
    };
    if (flood.announce) {
      res.set_content_provider(static_cast<std::size_t>(*flood.announce), flood.content_type,
                               [provide](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 return provide(offset, sink);
                               });
    } else {
      res.set_chunked_content_provider(flood.content_type, provide);
    }
  });
  return count;
}

// The process's peak resident memory in bytes; 0 when the system does not say.
inline std::uint64_t peak_memory_bytes() {
#ifdef _WIN32
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  if (!K32GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) return 0;
  return counters.PeakWorkingSetSize;
#else
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
#endif
}

// Starts the peak anew from the current size where the system allows it
// (Linux); elsewhere a growth measured from here can only read low.
inline void reset_peak_memory() {
#ifndef _WIN32
  std::ofstream("/proc/self/clear_refs") << "5";
#endif
}

}  // namespace misbehaving_peer
