// MsgCompressor: the gzip codec of "j1c1" payloads.
//
// Compression writes one gzip member (RFC 1952) at the best compression level
// (9). It reuses one deflate stream and one output buffer for every message,
// guarded by the compressor's mutex, so concurrent publishers take turns. The
// stream (about 256 KiB of zlib's tables) is set up by the first compression,
// not before: a compressor that only decompresses, or a process that has not
// yet sent a compressed message, does not hold it.
// Decompression has no shared state and takes no lock; it reads every gzip
// member of the input, one after another.
//
// Decompression is bounded: output beyond the compressor's limit (16 MiB by
// default) is refused with an error, so a small hostile payload cannot make
// the process allocate without end.
//
// Log lines (error level): "Compressor can't be initiated .Err:" when the
// deflate stream cannot be set up, "Compression error :" when compressing
// fails, "Decompression error 1 .Err:" when the first gzip header is malformed
// or cut short. Later decompression errors are returned without a log.
//
// Thread safety: every method may be called from any thread.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "tosk/error.h"
#include "tosk/message.h"
#include "tosk/utils/mutex.h"
#include "tosk/utils/thread_annotations.h"

namespace tosk {

class MsgCompressor {
 public:
  static constexpr std::size_t kMaxDecompressedSize = std::size_t{16} << 20;

  // Allocates nothing: the first CompressBinMsg sets up the deflate stream (a
  // failure is logged and retried by the next one).
  explicit MsgCompressor(std::size_t max_decompressed = kMaxDecompressedSize);
  ~MsgCompressor();
  MsgCompressor(const MsgCompressor&) = delete;
  MsgCompressor& operator=(const MsgCompressor&) = delete;

  // One gzip member holding `data`; the caller owns the returned bytes.
  // Error: zlib's (deflate stream not set up, or deflate failed), logged.
  Result<std::string> CompressBinMsg(std::string_view data);

  // The concatenated content of every gzip member in `data`. Errors: a
  // malformed or cut first header (logged), corrupt compressed data, a bad
  // checksum, input cut short ("unexpected EOF"), bytes after a member that
  // are not another member, or more than the size limit of output.
  Result<std::string> DecompressBinMsg(std::string_view data) const;

  // SerializeToJson followed by CompressBinMsg; either one's error.
  Result<std::string> CompressToskMsg(const ToskMessage& msg);

  // DecompressBinMsg followed by NewMessageFromBytes. When decompression
  // fails the DecodeError carries that error and no partial record.
  tosk::expected<ToskMessage, DecodeError> DecompressToskMsg(std::string_view data) const;

 private:
  bool InitLocked() VARDEL_REQUIRES(mu_);

  const std::size_t max_decompressed_;
  Mutex mu_;  // one compression at a time
  z_stream strm_ VARDEL_GUARDED_BY(mu_){};
  bool ready_ VARDEL_GUARDED_BY(mu_) = false;
  std::vector<unsigned char> buf_ VARDEL_GUARDED_BY(mu_);
};

}  // namespace tosk
