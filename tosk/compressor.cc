/*
 * Implements the gzip codec. Compression shares one deflate stream and one output buffer under
 * mu_; InitLocked sets them up lazily, and a failed deflate tears the stream down. Decompression
 * builds a fresh inflate stream on each call and takes no lock. DecompressBinMsg inflates 16 KiB
 * chunks, checks the running size against max_decompressed_, and resets the stream at each member
 * end until the input is used up. The message methods pair these with SerializeToJson and
 * NewMessageFromBytes.
 */
#include "tosk/compressor.h"

#include <limits>

#include "tosk/log.h"

namespace tosk {
namespace {

constexpr int kGzipWindowBits = 15 + 16;  // 32 KiB window, gzip wrapper
constexpr int kMemLevel = 8;
constexpr std::size_t kInflateChunk = 16 * 1024;

std::string ZlibText(const z_stream& s, int rc) {
  if (s.msg != nullptr) return fmt::format("gzip: {}", s.msg);
  return fmt::format("gzip: zlib error {}", rc);
}

}  // namespace

MsgCompressor::MsgCompressor(std::size_t max_decompressed) : max_decompressed_(max_decompressed) {}

MsgCompressor::~MsgCompressor() {
  if (ready_) deflateEnd(&strm_);
}

bool MsgCompressor::InitLocked() {
  strm_ = z_stream{};
  int rc = deflateInit2(&strm_, Z_BEST_COMPRESSION, Z_DEFLATED, kGzipWindowBits, kMemLevel,
                        Z_DEFAULT_STRATEGY);
  ready_ = rc == Z_OK;
  if (!ready_) log::Error("Compressor can't be initiated .Err:" + ZlibText(strm_, rc));
  return ready_;
}

Result<std::string> MsgCompressor::CompressBinMsg(std::string_view data) {
  MutexLock lk(mu_);
  // While the stream is not ready, each call tries InitLocked again, so a failed set-up is retried
  // rather than permanent.
  if (!ready_ && !InitLocked()) {
    Error err("gzip: compressor not initialised");
    log::Error("Compression error :" + err.What(), {log::Err(err)});
    return Fail(err);
  }
  if (data.size() > std::numeric_limits<uInt>::max()) {
    Error err("gzip: message too large");
    log::Error("Compression error :" + err.What(), {log::Err(err)});
    return Fail(err);
  }
  deflateReset(&strm_);
  buf_.resize(deflateBound(&strm_, static_cast<uLong>(data.size())));
  strm_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  strm_.avail_in = static_cast<uInt>(data.size());
  strm_.next_out = buf_.data();
  strm_.avail_out = static_cast<uInt>(buf_.size());
  int rc = deflate(&strm_, Z_FINISH);
  if (rc != Z_STREAM_END) {
    // deflateBound is an upper bound, so only a broken stream gets here.
    Error err(ZlibText(strm_, rc));
    log::Error("Compression error :" + err.What(), {log::Err(err)});
    deflateEnd(&strm_);
    // Ending the stream and clearing ready_ makes the next call build it again from a zeroed
    // z_stream.
    ready_ = false;
    return Fail(err);
  }
  // total_out counts only since deflateReset, so the copy holds just this message's bytes, not the
  // whole bound-sized buffer.
  return std::string(reinterpret_cast<const char*>(buf_.data()), strm_.total_out);
}

Result<std::string> MsgCompressor::DecompressBinMsg(std::string_view data) const {
  z_stream s{};
  gz_header head{};
  if (int rc = inflateInit2(&s, kGzipWindowBits); rc != Z_OK) return Fail(ZlibText(s, rc));
  // Registering head makes zlib fill it while parsing, so head.done shows whether the first header
  // was read completely.
  inflateGetHeader(&s, &head);
  struct End {
    z_stream* s;
    ~End() { inflateEnd(s); }
  } end{&s};

  // Reports an error; a failure before the first header is complete is the
  // malformed-header case, which is logged.
  bool first_member = true;
  auto fail = [&](std::string text) -> Result<std::string> {
    Error err(std::move(text));
    // An empty input, for example, fails with head.done still 0 and is logged; a bad checksum
    // fails after the header is done and is not logged.
    if (first_member && head.done != 1) {
      log::Error("Decompression error 1 .Err:" + err.What(), {log::Err(err)});
    }
    return Fail(err);
  };

  if (data.size() > std::numeric_limits<uInt>::max()) return fail("gzip: input too large");
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  s.avail_in = static_cast<uInt>(data.size());
  std::string out;
  unsigned char chunk[kInflateChunk];
  for (;;) {
    s.next_out = chunk;
    s.avail_out = sizeof(chunk);
    int rc = inflate(&s, Z_NO_FLUSH);
    std::size_t got = sizeof(chunk) - s.avail_out;
    // The check is strict, so output of exactly the limit passes. It runs before appending, so out
    // never grows past the limit.
    if (out.size() + got > max_decompressed_) {
      return fail(fmt::format("gzip: decompressed size exceeds {} bytes", max_decompressed_));
    }
    out.append(reinterpret_cast<const char*>(chunk), got);
    if (rc == Z_STREAM_END) {
      if (s.avail_in == 0) return out;
      // Another member follows.
      first_member = false;
      // Bytes after a member are parsed as a new header, so trailing garbage fails there, unlogged
      // because first_member is now false.
      inflateReset(&s);
      head = gz_header{};
      inflateGetHeader(&s, &head);
      continue;
    }
    if (rc == Z_OK) continue;
    // Z_BUF_ERROR with the input exhausted means inflate needed more bytes than were given.
    if (rc == Z_BUF_ERROR && s.avail_in == 0) return fail("unexpected EOF");
    return fail(ZlibText(s, rc));
  }
}

Result<std::string> MsgCompressor::CompressToskMsg(const ToskMessage& msg) {
  auto json = msg.SerializeToJson();
  if (!json) return Fail(json.error());
  return CompressBinMsg(*json);
}

tosk::expected<ToskMessage, DecodeError> MsgCompressor::DecompressToskMsg(
    std::string_view data) const {
  auto raw = DecompressBinMsg(data);
  if (!raw) return tosk::unexpected(DecodeError{raw.error(), std::nullopt});
  return NewMessageFromBytes(*raw);
}

}  // namespace tosk
