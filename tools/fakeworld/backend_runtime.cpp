#include "fakeworld/backend_runtime.hpp"

#include <zlib.h>

#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

#include "core/digest.hpp"

namespace fakeworld {

namespace {

// --- tar (ustar) ---

void put_octal(char* field, std::size_t width, std::uint64_t value) {
  // Writes width-1 zero-padded octal digits and then a NUL, the ustar numeric field form; e.g.
  // mode 0755 in an 8-wide field becomes "0000755" followed by a NUL.
  auto text = fmt::format("{:0{}o}", value, width - 1);
  std::memcpy(field, text.data(), width - 1);
  field[width - 1] = '\0';
}

// Builds the 512-byte ustar header block: the name at offset 0, mode, uid and gid 0, size, a fixed
// mtime, type flag '5' for a folder or '0' for a file, and the ustar magic and version at 257.
std::string tar_header(const ArchiveEntry& e, bool folder) {
  std::string h(512, '\0');
  // The name field holds 100 bytes and must keep a terminating NUL, so names over 99 bytes throw
  // rather than spill into the mode field.
  if (e.path.size() > 99) throw std::invalid_argument("tar name too long: " + e.path);
  std::memcpy(h.data(), e.path.data(), e.path.size());
  put_octal(h.data() + 100, 8, e.mode);
  put_octal(h.data() + 108, 8, 0);
  put_octal(h.data() + 116, 8, 0);
  // Folders carry size 0, so no data blocks follow their header.
  put_octal(h.data() + 124, 12, folder ? 0 : e.content.size());
  put_octal(h.data() + 136, 12, 1'700'000'000);
  h[156] = folder ? '5' : '0';
  std::memcpy(h.data() + 257, "ustar\0" "00", 8);
  // The checksum is summed with its own field counted as eight spaces, so the spaces go in before
  // the sum is taken.
  std::memset(h.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  // Six octal digits and a NUL, then a trailing space in the field's last byte.
  put_octal(h.data() + 148, 7, sum);
  h[155] = ' ';
  return h;
}

// Compresses in one deflate call; windowBits 15 + 16 makes zlib write a gzip wrapper instead of a
// bare zlib stream.
std::string gzip(const std::string& raw) {
  z_stream z{};
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  // deflateBound gives the worst-case output size, so one Z_FINISH call into this buffer is
  // expected to end the stream; any result other than Z_STREAM_END throws, after deflateEnd has
  // freed the stream.
  std::string out(deflateBound(&z, raw.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
  z.avail_in = static_cast<uInt>(raw.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate failed");
  return out;
}

// --- zip (stored entries, made on Unix so the modes travel) ---

void put16(std::string& out, std::uint16_t v) {
  // Little-endian, as every zip field is: low byte first.
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}

void put32(std::string& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v & 0xffff));
  put16(out, static_cast<std::uint16_t>(v >> 16));
}

}  // namespace

// Each file header is followed by its bytes, padded with NULs to the next 512 boundary; e.g. 27
// bytes add 485 NULs, while 512 bytes add none because of the outer % 512.
std::string make_tar_gz(const std::vector<ArchiveEntry>& entries) {
  std::string tar;
  for (const auto& e : entries) {
    bool folder = e.path.ends_with('/');
    tar += tar_header(e, folder);
    if (folder) continue;
    tar += e.content;
    tar.append((512 - e.content.size() % 512) % 512, '\0');
  }
  // Two zero blocks mark the end of the archive.
  tar.append(1024, '\0');
  return gzip(tar);
}

// Writes stored (uncompressed) entries, so the compressed and plain sizes are equal. The central
// directory is built in a second buffer alongside and appended after all local entries.
std::string make_zip(const std::vector<ArchiveEntry>& entries) {
  std::string out;
  std::string central;
  for (const auto& e : entries) {
    bool folder = e.path.ends_with('/');
    auto crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(e.content.data()), static_cast<uInt>(e.content.size())));
    auto size = static_cast<std::uint32_t>(e.content.size());
    // Taken before the local header is written, because the central record points back to where
    // this entry starts.
    auto offset = static_cast<std::uint32_t>(out.size());
    // Unix file type bits (directory or regular file) joined with the permission bits; they are
    // stored later in the high half of the external attributes.
    std::uint32_t unix_mode = (folder ? 0040000u : 0100000u) | e.mode;

    // Local header: version, flags, method 0 (stored), fixed time and date fields, CRC, both
    // sizes, the name length and no extra field.
    put32(out, 0x04034b50);
    put16(out, 10);  // version needed
    put16(out, 0);   // flags
    put16(out, 0);   // stored
    put16(out, 0);   // time
    put16(out, 0x5821);  // date
    put32(out, crc);
    put32(out, size);
    put32(out, size);
    put16(out, static_cast<std::uint16_t>(e.path.size()));
    put16(out, 0);
    out += e.path;
    out += e.content;

    // The central record repeats the local fields and adds made-by host 3 (Unix), so readers take
    // the mode from the external attributes.
    put32(central, 0x02014b50);
    put16(central, (3 << 8) | 20);  // made by Unix
    put16(central, 10);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0x5821);
    put32(central, crc);
    put32(central, size);
    put32(central, size);
    put16(central, static_cast<std::uint16_t>(e.path.size()));
    put16(central, 0);  // extra
    put16(central, 0);  // comment
    put16(central, 0);  // disk
    put16(central, 0);  // internal attributes
    // Unix mode goes in the upper 16 bits; 0x10 is the DOS directory flag, set for folder entries.
    put32(central, unix_mode << 16 | (folder ? 0x10 : 0));
    put32(central, offset);
    central += e.path;
  }
  // End record: disk numbers 0, the entry count twice (this disk and total), the central directory
  // size and offset, and no comment. Each count is a 16-bit field.
  auto central_offset = static_cast<std::uint32_t>(out.size());
  out += central;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<std::uint16_t>(entries.size()));
  put16(out, static_cast<std::uint16_t>(entries.size()));
  put32(out, static_cast<std::uint32_t>(central.size()));
  put32(out, central_offset);
  put16(out, 0);
  return out;
}

// {0} puts the same version text into all three lines, and the banner goes to stderr as a JVM's
// -version output does.
std::string java_stub_script(std::string_view version_text) {
  return fmt::format(
      "#!/bin/sh\n"
      "echo 'openjdk version \"{0}\" 2024-07-16' >&2\n"
      "echo 'OpenJDK Runtime Environment (build {0}+7)' >&2\n"
      "echo 'OpenJDK 64-Bit Server VM (build {0}+7, mixed mode, sharing)' >&2\n",
      version_text);
}

// Folders are listed before their contents. Any archive_type other than "zip" gives tar.gz, the
// same choice java_archive_path makes for the extension.
std::string java_runtime_archive(std::string_view top, std::string_view version_text, std::string_view archive_type) {
  std::string root(top);
  std::vector<ArchiveEntry> entries = {
      {root + "/", "", 0755},
      {root + "/bin/", "", 0755},
      {root + "/bin/java", java_stub_script(version_text), 0755},
      {root + "/lib/modules", "not really the module image", 0644},
      {root + "/release", fmt::format("JAVA_VERSION=\"{}\"\n", version_text), 0644},
  };
  return archive_type == "zip" ? make_zip(entries) : make_tar_gz(entries);
}

// The archive is built first so that its SHA-256 and size go into the manifest before it is moved
// into the download handler.
RuntimeBackend::RuntimeBackend(World& world, RuntimeBackendOptions options) : options_(std::move(options)) {
  std::string archive = java_runtime_archive(fmt::format("jdk-{}", options_.java_version_text),
                                             options_.java_version_text, options_.archive_type);
  state_->jar = options_.client_jar;
  // The client entry's SHA-1 and size come from the jar in the options, so bytes given later to
  // set_client_jar no longer match them.
  state_->manifest = {
      {"minecraft",
       {{"version", options_.minecraft_version},
        {"clientDownloadUrl", world.url(client_jar_path())},
        {"clientSha1", core::sha1_hex(options_.client_jar)},
        {"clientSizeBytes", options_.client_jar.size()}}},
      {"java",
       {{"vendor", "Local World JDK"},
        {"majorVersion", options_.java_major},
        {"builds",
         nlohmann::json::array({{{"os", options_.os},
                                 {"arch", options_.arch},
                                 {"archiveType", options_.archive_type},
                                 {"url", world.url(java_archive_path())},
                                 {"sha256", core::sha256_hex(archive)},
                                 {"sizeBytes", archive.size()}}})},
        {"jvmArgs", options_.jvm_args}}},
      {"fabric", nullptr},
  };

  world.handle("GET", options_.manifest_path,
               [state = state_, bearer = "Bearer " + options_.token](const httplib::Request& req,
                                                                     httplib::Response& res) {
                 // Only an exact "Bearer <token>" header passes; a missing or different one gets
                 // 401 with a JSON error body.
                 if (req.get_header_value("Authorization") != bearer) {
                   res.status = 401;
                   res.set_content(R"({"code":"invalid_token","message":"token missing or expired"})",
                                   "application/json");
                   return;
                 }
                 std::lock_guard lock(state->mu);
                 res.set_content(state->manifest.dump(), "application/json");
               });
  // The archive is captured by value and cannot be swapped later. The jar handler instead reads
  // State under the lock, so a replaced jar is served.
  world.handle("GET", java_archive_path(), [archive = std::move(archive)](const httplib::Request&,
                                                                            httplib::Response& res) {
    res.set_content(archive, "application/octet-stream");
  });
  world.handle("GET", client_jar_path(), [state = state_](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(state->mu);
    res.set_content(state->jar, "application/java-archive");
  });
}

std::string RuntimeBackend::java_archive_path() const {
  // The extension follows the same choice as the archive: "zip", else tar.gz.
  return fmt::format("/runtime/java-{}.{}", options_.java_major, options_.archive_type == "zip" ? "zip" : "tar.gz");
}

std::string RuntimeBackend::client_jar_path() const {
  return fmt::format("/runtime/client-{}.jar", options_.minecraft_version);
}

nlohmann::json RuntimeBackend::manifest() const {
  std::lock_guard lock(state_->mu);
  return state_->manifest;
}

void RuntimeBackend::set_manifest(nlohmann::json manifest) {
  std::lock_guard lock(state_->mu);
  state_->manifest = std::move(manifest);
}

void RuntimeBackend::set_client_jar(std::string bytes) {
  std::lock_guard lock(state_->mu);
  state_->jar = std::move(bytes);
}

}  // namespace fakeworld
