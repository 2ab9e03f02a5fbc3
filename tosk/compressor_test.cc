/*
 * Tests MsgCompressor against its header's promises: compression emits one best-level gzip member
 * that round-trips, gzip from other writers and multi-member input decode, only a malformed first
 * header is logged, and output beyond the limit is refused. It also checks that concurrent
 * compressions stay apart and that messages round-trip through their JSON text. Helpers build byte
 * strings, repeatable random data and fast gzip input for the large cases.
 */
#include "tosk/compressor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <thread>
#include <vector>

#include "tosk/log.h"

namespace tosk {
namespace {

std::string Bytes(std::initializer_list<unsigned char> b) {
  return std::string(b.begin(), b.end());
}

// `printf hello | gzip -9n`: written by another gzip implementation.
const std::string kHelloGzip =
    Bytes({0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x03, 0xcb, 0x48, 0xcd,
           0xc9, 0xc9, 0x07, 0x00, 0x86, 0xa6, 0x10, 0x36, 0x05, 0x00, 0x00, 0x00});
// `printf ab | gzip -n; printf cd | gzip -n`: two members back to back.
const std::string kTwoMembers =
    Bytes({0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x4b, 0x4c, 0x02, 0x00, 0x6d,
           0x48, 0x83, 0x9e, 0x02, 0x00, 0x00, 0x00, 0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00,
           0x00, 0x03, 0x4b, 0x4e, 0x01, 0x00, 0xda, 0x8f, 0xd6, 0x45, 0x02, 0x00, 0x00, 0x00});

// The seeded generator makes the data repeatable; random bytes barely compress, unlike the
// repeated-character inputs.
std::string Noise(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng() & 0xff);
  return s;
}

// gzip at the fastest level, to make large test inputs quickly.
std::string FastGzip(const std::string& in) {
  z_stream s{};
  // Level 1 keeps building the 17 MiB input quick.
  deflateInit2(&s, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&s, in.size()), '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  s.avail_in = static_cast<uInt>(in.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  deflate(&s, Z_FINISH);
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

TEST(MsgCompressorTest, CompressesToOneBestCompressionGzipMemberThatRoundTrips) {
  MsgCompressor c;
  // The inputs cover empty, highly repetitive, incompressible and non-ASCII text, where deflate's
  // output size varies most.
  const std::string inputs[] = {"", "hello", std::string(100000, 'x'), Noise(300000, 1),
                                R"({"type":"evt.x","val":"ü"})"};
  for (const std::string& in : inputs) {
    auto gz = c.CompressBinMsg(in);
    ASSERT_TRUE(gz) << gz.error().What();
    // A gzip member has at least a 10-byte header and an 8-byte trailer, hence 18.
    ASSERT_GE(gz->size(), 18u);
    // Magic, deflate method, no flags, "maximum compression" extra flag.
    EXPECT_EQ(gz->substr(0, 4), Bytes({0x1f, 0x8b, 0x08, 0x00}));
    EXPECT_EQ(static_cast<unsigned char>((*gz)[8]), 0x02);
    auto back = c.DecompressBinMsg(*gz);
    ASSERT_TRUE(back) << back.error().What();
    EXPECT_EQ(*back, in);
  }
  // The reused stream and buffer carry nothing over from a larger message.
  auto big = c.CompressBinMsg(std::string(50000, 'y'));
  auto small = c.CompressBinMsg("abc");
  ASSERT_TRUE(big && small);
  EXPECT_EQ(c.DecompressBinMsg(*small).value(), "abc");
  // Had the buffer or total_out kept the 50000-byte message's data, the small result would be far
  // larger.
  EXPECT_LT(small->size(), 40u);
}

TEST(MsgCompressorTest, ReadsOtherWritersAndEveryMember) {
  MsgCompressor c;
  EXPECT_EQ(c.DecompressBinMsg(kHelloGzip).value(), "hello");
  EXPECT_EQ(c.DecompressBinMsg(kTwoMembers).value(), "abcd");
}

TEST(MsgCompressorTest, DecompressionFailuresLogOnlyAMalformedHeader) {
  std::string corrupt_crc = kHelloGzip;
  // The last 8 bytes of a member are the CRC-32 and then the length, so this flips one bit of the
  // checksum.
  corrupt_crc[corrupt_crc.size() - 8] ^= 0x01;
  struct Case {
    const char* name;
    std::string in;
    bool header_logged;
    std::string want_error;  // empty: any text
  } cases[] = {
      {"not gzip", "{\"type\":\"evt.x\"}", true, ""},
      {"empty", "", true, "unexpected EOF"},
      {"cut inside the header", kHelloGzip.substr(0, 5), true, "unexpected EOF"},
      {"cut after the header", kHelloGzip.substr(0, 14), false, "unexpected EOF"},
      {"bad checksum", corrupt_crc, false, ""},
      {"garbage after a member", kHelloGzip + "xyz", false, ""},
  };
  MsgCompressor c;
  for (const Case& tc : cases) {
    log::ScopedCapture cap;
    auto r = c.DecompressBinMsg(tc.in);
    ASSERT_FALSE(r) << tc.name;
    if (!tc.want_error.empty()) {
      EXPECT_EQ(r.error().What(), tc.want_error) << tc.name;
    }
    // The logged text must be the returned error's own text after the fixed prefix.
    bool logged =
        cap.Captured().Has("Decompression error 1 .Err:" + r.error().What(), log::Level::kError);
    EXPECT_EQ(logged, tc.header_logged) << tc.name;
    // Counting records also shows that the unlogged cases write nothing at all.
    EXPECT_EQ(cap.Captured().Records().size(), tc.header_logged ? 1u : 0u) << tc.name;
  }
}

TEST(MsgCompressorTest, RefusesOutputBeyondTheLimit) {
  MsgCompressor c(/*max_decompressed=*/100000);
  // 100000 zeros decompress to exactly the limit, which the strict > check allows; one more byte
  // crosses it.
  auto at_limit = c.CompressBinMsg(std::string(100000, '\0'));
  auto over = c.CompressBinMsg(std::string(100001, '\0'));
  ASSERT_TRUE(at_limit && over);
  EXPECT_EQ(c.DecompressBinMsg(*at_limit).value().size(), 100000u);
  auto r = c.DecompressBinMsg(*over);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "gzip: decompressed size exceeds 100000 bytes");
  // The default limit is 16 MiB: a 17 MiB bomb (under 128 KiB compressed) is refused.
  MsgCompressor d;
  // 17 << 20 is 17825792 zero bytes, which deflate shrinks far below the 128 KiB bound asserted
  // next.
  std::string bomb = FastGzip(std::string(17u << 20, '\0'));
  EXPECT_LT(bomb.size(), 128u * 1024);
  auto refused = d.DecompressBinMsg(bomb);
  ASSERT_FALSE(refused);
  // 16777216 is 16 << 20, the default kMaxDecompressedSize.
  EXPECT_EQ(refused.error().What(), "gzip: decompressed size exceeds 16777216 bytes");
}

TEST(MsgCompressorTest, ConcurrentCompressionKeepsMessagesApart) {
  MsgCompressor c;
  std::vector<std::jthread> threads;
  std::atomic<int> bad{0};
  for (unsigned t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (unsigned i = 0; i < 50; ++i) {
        // Sizes of 1000 + 37 * i and per-thread seeds give every thread different messages, so a
        // mix-up through the shared stream or buffer would show as a mismatch.
        std::string in = Noise(1000 + 37 * i, t * 1000 + i);
        auto gz = c.CompressBinMsg(in);
        // value_or("") turns a decompression failure into a mismatch, which also counts as bad.
        if (!gz || c.DecompressBinMsg(*gz).value_or("") != in) ++bad;
      }
    });
  }
  // Clearing the vector joins every jthread, so bad is read only after all compressions have
  // ended.
  threads.clear();
  EXPECT_EQ(bad.load(), 0);
}

TEST(MsgCompressorTest, ToskMessagesRoundTripAsTheirJsonText) {
  MsgCompressor c;
  ToskMessage m =
      NewStringMessage("evt.test.report", "vardel", "on", Props{{"a", "1"}}, Tags{"t"}, nullptr);
  auto gz = c.CompressToskMsg(m);
  ASSERT_TRUE(gz) << gz.error().What();
  // The compressed payload is exactly the SerializeToJson text.
  EXPECT_EQ(c.DecompressBinMsg(*gz).value(), m.SerializeToJson().value());
  auto back = c.DecompressToskMsg(*gz);
  ASSERT_TRUE(back.has_value()) << back.error().error.What();
  EXPECT_EQ(back->type, "evt.test.report");
  EXPECT_EQ(back->GetStringValue().value(), "on");
  EXPECT_EQ(back->uid, m.uid);

  // Not gzip: no record, the decompression error.
  log::ScopedCapture cap;
  const std::string plain = m.SerializeToJson().value();
  auto bad = c.DecompressToskMsg(plain);
  ASSERT_FALSE(bad.has_value());
  EXPECT_FALSE(bad.error().partial.has_value());
  // The DecodeError carries the same text that DecompressBinMsg returns for this input.
  EXPECT_EQ(bad.error().error.What(), c.DecompressBinMsg(plain).error().What());

  // A value JSON cannot hold: the encoder's error, nothing compressed.
  ToskMessage nan = NewMessage({.type = "evt.x", .service = "s", .value = std::nan("")});
  auto r = c.CompressToskMsg(nan);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "json: unsupported value: NaN");
}

// A compressed message is read like a plain one, also when it is not UTF-8.
TEST(MsgCompressorTest, DecompressedMessagesWithInvalidUtf8AreRepaired) {
  MsgCompressor c;
  const std::string json = R"({"type":"evt.pd7.response","serv":"ostrel","val_t":"string",)"
                           R"("val":"K)" +
                           std::string("\xfc") + R"(che","corid":"c-1"})";
  auto gz = c.CompressBinMsg(json);
  ASSERT_TRUE(gz) << gz.error().What();
  auto d = c.DecompressToskMsg(*gz);
  ASSERT_TRUE(d.has_value()) << d.error().error.What();
  EXPECT_EQ(d->correlation_id, "c-1");
  // The invalid byte is replaced with U+FFFD, while the rest of the text and the other fields
  // survive.
  EXPECT_EQ(d->GetStringValue().value(), "K\uFFFDche");
}

}  // namespace
}  // namespace tosk
