/*
 * Gives each supported ZIP compression method an EntryDecoder. Stored and Deflate64 entries pass
 * reads straight through. Deflate, bzip2, LZMA, XZ and Zstandard share BufferedDecoder, which
 * refills an 8 KiB input buffer from the source and calls the subclass's step until output appears
 * or the stream ends. make_entry_decoder builds and starts the library state. For method 14 it
 * first reads the entry's LZMA header and places a rebuilt .lzma header ahead of the data through
 * PrefixedSource.
 */
#include "provision/zip_decoders.hpp"

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "provision/deflate64.hpp"

namespace provision {
namespace {

constexpr std::size_t kInputBuffer = 8192;
// Ceiling on what an LZMA or XZ header may ask for; real archives use 64 MiB at most.
constexpr std::uint64_t kLzmaMemoryLimit = 1ull << 30;

// Returns the source's bytes unchanged; the source's own 0 marks the end.
class StoredDecoder final : public EntryDecoder {
 public:
  explicit StoredDecoder(ByteSource& in) : in_(in) {}
  std::expected<std::size_t, std::string> read(std::uint8_t* out, std::size_t n) override {
    return in_.read(out, n);
  }

 private:
  ByteSource& in_;
};

class Deflate64EntryDecoder final : public EntryDecoder {
 public:
  explicit Deflate64EntryDecoder(ByteSource& in) : d_(in) {}
  std::expected<std::size_t, std::string> read(std::uint8_t* out, std::size_t n) override {
    return d_.read(out, n);
  }

 private:
  Deflate64Decoder d_;
};

// Shared shape of the library decoders: keep an input buffer topped up and
// call the library's step function until it produces output or ends.
class BufferedDecoder : public EntryDecoder {
 public:
  explicit BufferedDecoder(ByteSource& in) : in_(in), buf_(kInputBuffer) {}

  // ended_ latches, so every read after the end returns 0 without calling the library again.
  std::expected<std::size_t, std::string> read(std::uint8_t* out, std::size_t n) override {
    if (ended_ || n == 0) return 0;
    for (;;) {
      // Input is refilled only once the buffer is used up. At the source's end the buffer stays
      // empty, and step is still called so the library can flush or report the end.
      if (pos_ == end_ && !in_eof_) {
        auto got = in_.read(buf_.data(), buf_.size());
        if (!got) return std::unexpected(got.error());
        if (*got == 0) in_eof_ = true;
        pos_ = 0;
        end_ = *got;
      }
      std::size_t consumed = 0, produced = 0;
      auto st = step(buf_.data() + pos_, end_ - pos_, consumed, out, n, produced);
      if (!st) return std::unexpected(st.error());
      pos_ += consumed;
      if (*st) ended_ = true;
      // Returns as soon as any output exists, so a call may give fewer than n bytes.
      if (produced > 0 || ended_) return produced;
      // No output, no buffered input and an ended source means the compressed data stops early.
      if (pos_ == end_ && in_eof_) return std::unexpected("unexpected end of compressed data");
    }
  }

 protected:
  // Returns true once the stream has ended.
  virtual std::expected<bool, std::string> step(const std::uint8_t* in, std::size_t in_len,
                                                std::size_t& consumed, std::uint8_t* out,
                                                std::size_t out_len, std::size_t& produced) = 0;

 private:
  ByteSource& in_;
  std::vector<std::uint8_t> buf_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  bool in_eof_ = false;
  bool ended_ = false;
};

class DeflateDecoder final : public BufferedDecoder {
 public:
  explicit DeflateDecoder(ByteSource& in) : BufferedDecoder(in) {}
  ~DeflateDecoder() override {
    if (ready_) inflateEnd(&z_);
  }
  bool init() {
    // Negative window bits select raw deflate, without the zlib header and checksum, which is how
    // ZIP stores it.
    ready_ = inflateInit2(&z_, -MAX_WBITS) == Z_OK;
    return ready_;
  }

 protected:
  std::expected<bool, std::string> step(const std::uint8_t* in, std::size_t in_len,
                                        std::size_t& consumed, std::uint8_t* out,
                                        std::size_t out_len, std::size_t& produced) override {
    z_.next_in = const_cast<Bytef*>(in);
    z_.avail_in = static_cast<uInt>(in_len);
    z_.next_out = out;
    z_.avail_out = static_cast<uInt>(out_len);
    int rc = inflate(&z_, Z_NO_FLUSH);
    consumed = in_len - z_.avail_in;
    produced = out_len - z_.avail_out;
    if (rc == Z_STREAM_END) return true;
    // Z_BUF_ERROR only means no progress with the buffers given; read then refills the input or
    // reports truncation.
    if (rc == Z_OK || rc == Z_BUF_ERROR) return false;
    return std::unexpected(fmt::format("invalid deflate data: {}", z_.msg ? z_.msg : "corrupt stream"));
  }

 private:
  z_stream z_{};
  bool ready_ = false;
};

class Bzip2Decoder final : public BufferedDecoder {
 public:
  explicit Bzip2Decoder(ByteSource& in) : BufferedDecoder(in) {}
  ~Bzip2Decoder() override {
    if (ready_) BZ2_bzDecompressEnd(&bz_);
  }
  bool init() {
    // Verbosity 0, and small 0 chooses the faster, non-low-memory mode.
    ready_ = BZ2_bzDecompressInit(&bz_, 0, 0) == BZ_OK;
    return ready_;
  }

 protected:
  std::expected<bool, std::string> step(const std::uint8_t* in, std::size_t in_len,
                                        std::size_t& consumed, std::uint8_t* out,
                                        std::size_t out_len, std::size_t& produced) override {
    bz_.next_in = reinterpret_cast<char*>(const_cast<std::uint8_t*>(in));
    bz_.avail_in = static_cast<unsigned>(in_len);
    bz_.next_out = reinterpret_cast<char*>(out);
    bz_.avail_out = static_cast<unsigned>(out_len);
    int rc = BZ2_bzDecompress(&bz_);
    consumed = in_len - bz_.avail_in;
    produced = out_len - bz_.avail_out;
    if (rc == BZ_STREAM_END) return true;
    if (rc == BZ_OK) return false;
    return std::unexpected(fmt::format("invalid bzip2 data (error {})", rc));
  }

 private:
  bz_stream bz_{};
  bool ready_ = false;
};

std::string lzma_error_text(lzma_ret rc) {
  switch (rc) {
    case LZMA_MEM_ERROR: return "out of memory";
    case LZMA_MEMLIMIT_ERROR: return "memory limit reached";
    case LZMA_FORMAT_ERROR: return "not in the expected format";
    case LZMA_OPTIONS_ERROR: return "unsupported options";
    case LZMA_DATA_ERROR: return "corrupt data";
    case LZMA_BUF_ERROR: return "unexpected end of compressed data";
    default: return fmt::format("error {}", static_cast<int>(rc));
  }
}

// Yields a few bytes of our own ahead of another source.
class PrefixedSource final : public ByteSource {
 public:
  // While prefix bytes remain, a read returns only prefix bytes, even when n is larger, so one
  // read never mixes the prefix with the rest.
  PrefixedSource(std::vector<std::uint8_t> prefix, ByteSource& rest) : prefix_(std::move(prefix)), rest_(rest) {}
  std::expected<std::size_t, std::string> read(std::uint8_t* buf, std::size_t n) override {
    if (pos_ < prefix_.size()) {
      std::size_t take = std::min(n, prefix_.size() - pos_);
      std::copy_n(prefix_.data() + pos_, take, buf);
      pos_ += take;
      return take;
    }
    return rest_.read(buf, n);
  }

 private:
  std::vector<std::uint8_t> prefix_;
  std::size_t pos_ = 0;
  ByteSource& rest_;
};

// Drives both the ZIP LZMA method (through an .lzma header we build from the
// entry's own header) and XZ streams.
class LzmaDecoder final : public BufferedDecoder {
 public:
  // The second constructor gives the base a reference to *in before moving the pointer into
  // owned_; moving the pointer leaves the object where it is, and owned_ keeps it alive.
  LzmaDecoder(ByteSource& in, const char* what) : BufferedDecoder(in), what_(what) {}
  // Owns a source that puts the .lzma header built for method 14 ahead of the data.
  LzmaDecoder(std::unique_ptr<PrefixedSource> in, const char* what)
      : BufferedDecoder(*in), owned_(std::move(in)), what_(what) {}
  // Runs even when no decoder was started, which liblzma allows for a stream that still holds
  // LZMA_STREAM_INIT.
  ~LzmaDecoder() override { lzma_end(&s_); }
  // Exposes the stream so make_entry_decoder can start the right liblzma decoder on it before the
  // first read.
  lzma_stream& stream() { return s_; }

 protected:
  std::expected<bool, std::string> step(const std::uint8_t* in, std::size_t in_len,
                                        std::size_t& consumed, std::uint8_t* out,
                                        std::size_t out_len, std::size_t& produced) override {
    s_.next_in = in;
    s_.avail_in = in_len;
    s_.next_out = out;
    s_.avail_out = out_len;
    // Empty input only happens once the source has ended, so LZMA_FINISH tells liblzma that no
    // more input will come.
    lzma_ret rc = lzma_code(&s_, in_len == 0 ? LZMA_FINISH : LZMA_RUN);
    consumed = in_len - s_.avail_in;
    produced = out_len - s_.avail_out;
    if (rc == LZMA_STREAM_END) return true;
    if (rc == LZMA_OK) return false;
    // With no input left and nothing produced, a buffer error can only mean the data was cut
    // short.
    if (rc == LZMA_BUF_ERROR && produced == 0 && in_len == 0)
      return std::unexpected("unexpected end of compressed data");
    if (rc == LZMA_BUF_ERROR) return false;
    return std::unexpected(fmt::format("invalid {} data: {}", what_, lzma_error_text(rc)));
  }

 private:
  std::unique_ptr<PrefixedSource> owned_;
  lzma_stream s_ = LZMA_STREAM_INIT;
  const char* what_;
};

class ZstdDecoder final : public BufferedDecoder {
 public:
  // ZSTD_createDStream may return null; init checks for that before use.
  explicit ZstdDecoder(ByteSource& in) : BufferedDecoder(in), d_(ZSTD_createDStream()) {}
  ~ZstdDecoder() override { ZSTD_freeDStream(d_); }
  bool init() { return d_ != nullptr && !ZSTD_isError(ZSTD_initDStream(d_)); }

 protected:
  std::expected<bool, std::string> step(const std::uint8_t* in, std::size_t in_len,
                                        std::size_t& consumed, std::uint8_t* out,
                                        std::size_t out_len, std::size_t& produced) override {
    // The end of input ends the stream only between frames; a zero from the
    // library says the last frame was complete and fully flushed.
    if (in_len == 0 && frame_done_) return true;
    ZSTD_inBuffer ib{in, in_len, 0};
    ZSTD_outBuffer ob{out, out_len, 0};
    std::size_t rc = ZSTD_decompressStream(d_, &ob, &ib);
    consumed = ib.pos;
    produced = ob.pos;
    if (ZSTD_isError(rc))
      return std::unexpected(fmt::format("invalid Zstandard data: {}", ZSTD_getErrorName(rc)));
    // A nonzero result means the current frame still needs input or output. If the source then
    // ends, step makes no progress and BufferedDecoder reports truncation.
    frame_done_ = rc == 0;
    return false;
  }

 private:
  ZSTD_DStream* d_;
  bool frame_done_ = false;
};

}  // namespace

// Accepts the same methods that make_entry_decoder can build.
bool zip_method_supported(std::uint16_t method) {
  switch (method) {
    case kZipStored:
    case kZipDeflate:
    case kZipDeflate64:
    case kZipBzip2:
    case kZipLzma:
    case kZipZstd:
    case kZipXz:
      return true;
    default:
      return false;
  }
}

std::expected<std::unique_ptr<EntryDecoder>, std::string> make_entry_decoder(
    std::uint16_t method, ByteSource& in, std::uint64_t uncompressed_size,
    bool lzma_has_end_marker) {
  const std::string init_failed = "failed to start the decompressor";
  switch (method) {
    case kZipStored:
      return std::make_unique<StoredDecoder>(in);
    case kZipDeflate: {
      auto d = std::make_unique<DeflateDecoder>(in);
      if (!d->init()) return std::unexpected(init_failed);
      return d;
    }
    case kZipDeflate64:
      return std::make_unique<Deflate64EntryDecoder>(in);
    case kZipBzip2: {
      auto d = std::make_unique<Bzip2Decoder>(in);
      if (!d->init()) return std::unexpected(init_failed);
      return d;
    }
    case kZipLzma: {
      // The entry starts with a version (2 bytes), the properties size
      // (2 bytes, little-endian) and the properties. Together with the size
      // they make the classic .lzma header that liblzma reads.
      std::uint8_t head[4];
      std::size_t have = 0;
      while (have < 4) {
        auto got = in.read(head + have, 4 - have);
        if (!got) return std::unexpected(got.error());
        if (*got == 0) return std::unexpected("truncated LZMA header");
        have += *got;
      }
      // The first two bytes, the version, are read but not checked.
      unsigned props_size = head[2] | (head[3] << 8);
      // The rebuilt header has room for exactly five property bytes, so any other size is refused.
      if (props_size != 5) return std::unexpected("unsupported LZMA properties");
      // The .lzma header: properties, then the size (all ones: unknown, end marker).
      std::vector<std::uint8_t> alone(13);
      have = 0;
      while (have < 5) {
        auto got = in.read(alone.data() + have, 5 - have);
        if (!got) return std::unexpected(got.error());
        if (*got == 0) return std::unexpected("truncated LZMA header");
        have += *got;
      }
      // All ones tells liblzma the size is unknown and an end marker follows; otherwise it decodes
      // exactly the entry's uncompressed size.
      std::uint64_t size = lzma_has_end_marker ? UINT64_MAX : uncompressed_size;
      // The size is stored least significant byte first.
      for (int i = 0; i < 8; ++i) alone[5 + i] = static_cast<std::uint8_t>(size >> (8 * i));
      auto d = std::make_unique<LzmaDecoder>(std::make_unique<PrefixedSource>(std::move(alone), in), "LZMA");
      if (lzma_alone_decoder(&d->stream(), kLzmaMemoryLimit) != LZMA_OK) return std::unexpected(init_failed);
      return d;
    }
    case kZipZstd: {
      auto d = std::make_unique<ZstdDecoder>(in);
      if (!d->init()) return std::unexpected(init_failed);
      return d;
    }
    case kZipXz: {
      auto d = std::make_unique<LzmaDecoder>(in, "XZ");
      // LZMA_CONCATENATED accepts several XZ streams one after another as one entry.
      if (lzma_stream_decoder(&d->stream(), kLzmaMemoryLimit, LZMA_CONCATENATED) != LZMA_OK)
        return std::unexpected(init_failed);
      return d;
    }
    default:
      return std::unexpected("Compression method not supported");
  }
}

}  // namespace provision
