/*
 * Checks the file layer against real files: ReadInputFile on DER, Base64 and PEM in several text
 * encodings, WriteOutputFile and WriteRawFile, and StreamOutputCallback, which receives a message
 * in pieces. The openssl command line supplies inputs and reads outputs back, so the code is not
 * only measured against itself. Streamed Base64 is compared with what WriteOutputFile makes of the
 * same bytes. Several tests also list the folder or look for the output name, to show that output
 * appears complete or not at all.
 */
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/encodings.h"
#include "platform/base/errors.h"
#include "platform/base/lasterror.h"
#include "platform/csp/wincrypt_csp.h"
#include "tests/support/temp_home.h"


namespace {

using Bytes = std::vector<BYTE>;

// Gives each test its own TempHome; files are made under its path, so Names lists just what the
// running test left there.
class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = std::make_unique<testsupport::TempHome>("sigmora-files");
    dir_ = home_->str();
  }
  void TearDown() override { home_.reset(); }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  static std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static void Put(const std::string& path, const std::string& content) {
    // The stream is a temporary, so the file is flushed and closed before Put returns and can be
    // read at once.
    std::ofstream(path, std::ios::binary) << content;
  }
  static std::string Str(const std::unique_ptr<BYTE[]>& data, DWORD length) {
    // An empty read may leave data null, and a string must not be built from a null pointer.
    return length == 0 ? std::string() : std::string(reinterpret_cast<const char*>(data.get()), length);
  }
  void Run(const std::string& command) {
    // A failed ASSERT leaves only Run, not the test that called it, so the test goes on and later
    // checks may fail as a consequence. The command's own output is discarded; run it by hand to
    // see why it failed.
    ASSERT_EQ(std::system(("cd '" + dir_ + "' && " + command + " >/dev/null 2>&1").c_str()), 0) << command;
  }
  // Names in the folder (a left-over temporary file would show here).
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    DIR* d = opendir(dir_.c_str());
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
    return names;
  }

  std::unique_ptr<testsupport::TempHome> home_;
  std::string dir_;
};

Bytes Sample(size_t n) {
  Bytes b(n);
  // 131 is odd, so the pattern goes through all 256 byte values before it repeats: 7, 138, 13 and
  // so on.
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<BYTE>(i * 131 + 7);
  return b;
}

// Fits ASCII text only, as each character is merely paired with a zero byte: "M" becomes 4D 00 in
// little-endian order and 00 4D in big-endian.
std::string Utf16(const std::string& text, bool bigEndian) {
  std::string out = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
  for (char c : text) {
    if (bigEndian) out += '\0';
    out += c;
    if (!bigEndian) out += '\0';
  }
  return out;
}

}  // namespace

TEST_F(FilesTest, ReadsOpenSslFilesInEveryForm) {
  Run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout key.pem -out cert.pem"
      " -subj /CN=sigmora-test -days 2");
  Run("openssl x509 -in cert.pem -outform DER -out cert.der");
  Run("openssl base64 -in cert.der -out cert.b64");
  // msg.der is converted from msg.pem, not signed separately, because a second ECDSA signature
  // would normally have different bytes and the pair would not match.
  Run("printf 'content' > data.txt && openssl cms -sign -in data.txt -signer cert.pem -inkey key.pem"
      " -outform PEM -out msg.pem && openssl cms -cmsout -in msg.pem -inform PEM -outform DER -out msg.der");
  const std::string pairs[][2] = {{"cert.der", "cert.pem"}, {"cert.der", "cert.b64"}, {"msg.der", "msg.pem"}};
  for (const auto& pair : pairs) {
    const std::string der = Slurp(Path(pair[0]));
    const std::string text = Slurp(Path(pair[1]));
    std::string crlf;
    for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    Put(Path("bom8"), "\xEF\xBB\xBF" + text);
    Put(Path("le"), Utf16(crlf, false));
    Put(Path("be"), Utf16(text, true));
    Put(Path("crlf"), crlf);
    for (const std::string& name : {pair[0], pair[1], std::string("bom8"), std::string("le"), std::string("be"), std::string("crlf")}) {
      std::unique_ptr<BYTE[]> data;
      DWORD length = 0;
      // Neither 0 nor 1, so the check below shows that the call really set it.
      DWORD isBinary = 7;
      ASSERT_EQ(ReadInputFile(Path(name).c_str(), data, length, &isBinary), 0u) << name;
      EXPECT_EQ(Str(data, length), der) << pair[1] << " as " << name;
      EXPECT_EQ(isBinary, name == pair[0] ? 1u : 0u) << name;
    }
  }
}

// Passing the isBinary pointer is what asks for decoding. With it an empty file is refused;
// without it the same file gives success, length 0 and a null buffer. Text that cannot be decoded
// has a different code from a file that cannot be read.
TEST_F(FilesTest, ReadRefusals) {
  std::unique_ptr<BYTE[]> data;
  DWORD length = 0;
  DWORD isBinary = 0;
  EXPECT_EQ(ReadInputFile(Path("missing").c_str(), data, length, &isBinary), 0x20000065u);
  Put(Path("empty"), "");
  EXPECT_EQ(ReadInputFile(Path("empty").c_str(), data, length, &isBinary), 0x20000065u);
  EXPECT_EQ(ReadInputFile(Path("empty").c_str(), data, length), 0u);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(ReadInputFile(dir_.c_str(), data, length, &isBinary), 0x20000065u);
  // In order: a character outside the alphabet, armour without its END line, a lone letter, data
  // after padding, and armour with nothing inside.
  const char* bad[] = {"MII*", "-----BEGIN X-----\nMIIB\n", "M", "MQ==QQ==", "-----BEGIN X-----\n-----END X-----\n"};
  for (const char* text : bad) {
    Put(Path("bad"), text);
    EXPECT_EQ(ReadInputFile(Path("bad").c_str(), data, length, &isBinary), 0x20000067u) << text;
    EXPECT_EQ(data, nullptr);
    // Without decoding, the same bytes are handed out as they are.
    EXPECT_EQ(ReadInputFile(Path("bad").c_str(), data, length), 0u);
    EXPECT_EQ(Str(data, length), text);
  }
  // The length is given because the text contains zero bytes. After the byte order mark come "M",
  // "I" and half of a third unit.
  Put(Path("odd"), std::string("\xFF\xFEM\0I\0I", 7));
  EXPECT_EQ(ReadInputFile(Path("odd").c_str(), data, length, &isBinary), 0x20000067u);
}

// A FIFO is read whole at every size around the pieces it is read in; a device is refused at once.
TEST_F(FilesTest, FifosAreReadWholeAndDevicesRefused) {
  ASSERT_EQ(mkfifo(Path("ff").c_str(), 0600), 0);
  // The sizes sit on and next to 65536, where a read loop could lose or repeat a byte, plus one
  // that needs several rounds. Size 0 is a writer that opens and closes without sending anything,
  // which must read as empty, not as an error.
  for (size_t size : {size_t{0}, size_t{1}, size_t{65535}, size_t{65536}, size_t{65537}, size_t{3 * 65536 + 5}}) {
    SCOPED_TRACE(size);
    std::string content(size, '\0');
    // i * 31 alone repeats every 256 bytes, so swapped 64 KiB pieces would look the same. The i /
    // 251 term shifts the pattern as it goes and makes such a mistake visible.
    for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>(i * 31 + i / 251);
    // Opening a FIFO for reading waits for a writer, so the writer needs a thread of its own. The
    // content may also exceed what the pipe holds, and then writing can finish only while the
    // other side reads.
    std::thread writer([&] {
      std::ofstream out(Path("ff"), std::ios::binary);
      out << content;
    });
    std::unique_ptr<BYTE[]> data;
    DWORD length = 0;
    EXPECT_EQ(ReadInputFile(Path("ff").c_str(), data, length), 0u);
    writer.join();
    EXPECT_EQ(Str(data, length), content);
  }
  std::unique_ptr<BYTE[]> data;
  DWORD length = 0;
  // /dev/zero has no end, so it has to be refused before any attempt to read it whole.
  EXPECT_EQ(ReadInputFile("/dev/zero", data, length), 0x20000065u);
  EXPECT_EQ(ReadInputFile("/dev/null", data, length), 0x20000065u);
}

TEST_F(FilesTest, TwoGigabyteFileIsRefusedWithoutReading) {
  // The first size is one more than a signed 32-bit number holds. The second has low 32 bits of
  // 16, so a size cut to 32 bits would pass for a 16-byte file.
  for (off_t size : {off_t{0x80000000}, off_t{0x100000010}}) {
    int fd = open(Path("big").c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, size), 0);  // sparse: no disk space used
    close(fd);
    std::unique_ptr<BYTE[]> data;
    DWORD length = 0;
    EXPECT_EQ(ReadInputFile(Path("big").c_str(), data, length), 0x20000069u);
    FILE* f = std::fopen(Path("big").c_str(), "rb");
    EXPECT_EQ(GetOpenFileSize(f), static_cast<int64_t>(size));
    // A result of 0 can mean an empty file or a failure, so callers tell them apart by the last
    // error, which must be 0 after success.
    EXPECT_EQ(GetLastError(), 0u);
    std::fclose(f);
  }
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  FILE* p = fdopen(fds[0], "rb");
  EXPECT_EQ(GetOpenFileSize(p), 0);
  EXPECT_EQ(GetLastError(), 132u);
  // fdopen handed fds[0] to the stream, so fclose closes it and only the write end is left to
  // close by hand.
  std::fclose(p);
  close(fds[1]);
  EXPECT_EQ(GetOpenFileSize(nullptr), 0);
  EXPECT_EQ(GetLastError(), 6u);
}

TEST_F(FilesTest, WritesThatOpenSslReads) {
  Run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout key.pem -out cert.pem"
      " -subj /CN=sigmora-test -days 2 && openssl x509 -in cert.pem -outform DER -out cert.der");
  const std::string der = Slurp(Path("cert.der"));
  const auto* bytes = reinterpret_cast<const BYTE*>(der.data());
  ASSERT_EQ(WriteOutputFile(Path("ours.b64").c_str(), bytes, static_cast<DWORD>(der.size())), 0u);
  ASSERT_EQ(WriteRawFile(Path("ours.der").c_str(), bytes, static_cast<DWORD>(der.size())), 0u);
  Run("openssl base64 -d -in ours.b64 -out back.der && cmp back.der cert.der");
  Run("openssl x509 -inform DER -in ours.der -noout");
  // Lines of 64 characters and a line feed; the last line shorter.
  const std::string text = Slurp(Path("ours.b64"));
  // Steps over 64 characters and a line feed at a time. The step that reaches the end of the text
  // is left to the check on the last character below.
  for (size_t pos = 0; pos + 65 <= text.size(); pos += 65) {
    if (text.size() - pos > 65) {
      EXPECT_EQ(text[pos + 64], '\n');
    }
  }
  EXPECT_EQ(text.back(), '\n');
}

TEST_F(FilesTest, SmallOutputsAndOutputOverInput) {
  for (DWORD n : {0u, 1u, 2u, 3u, 4u}) {
    // One byte more than is written, so the pointer is valid even when n is 0.
    Bytes data = Sample(n + 1);
    ASSERT_EQ(WriteOutputFile(Path("small").c_str(), data.data(), n), 0u) << n;
    uint64_t size = 0;
    Base64EncodeLines(data.data(), n, nullptr, &size);
    // For n = 4 the text is two groups of four characters and a line feed, 9 bytes; for n = 0 the
    // file is empty.
    EXPECT_EQ(Slurp(Path("small")).size(), size) << n;
  }
  // Reading a file and writing its decoded form over it.
  Bytes data = Sample(1000);
  data[0] = 0x30;  // as DER starts, so the Base64 form starts with "M"
  ASSERT_EQ(WriteOutputFile(Path("same").c_str(), data.data(), 1000), 0u);
  std::unique_ptr<BYTE[]> read;
  DWORD length = 0;
  DWORD isBinary = 0;
  ASSERT_EQ(ReadInputFile(Path("same").c_str(), read, length, &isBinary), 0u);
  // The output replaces the very file the data came from, which works because the content is
  // already held in memory.
  ASSERT_EQ(WriteRawFile(Path("same").c_str(), read.get(), length), 0u);
  EXPECT_EQ(Slurp(Path("same")), std::string(data.begin(), data.end()));
  EXPECT_EQ(Names().size(), 2u);  // "small" and "same", no temporary files
  EXPECT_EQ(WriteRawFile(Path("no/such/folder/x").c_str(), data.data(), 10), 0x20000065u);
}

// Pieces of the engine's size and larger than one encoding slice, a piece ending mid-line and a
// final piece with data: the same text as the whole encoding.
TEST_F(FilesTest, LargeStreamedPiecesGiveTheWholeBase64) {
  // A Base64 line holds 48 bytes. 65536 is 1365 lines and 16 bytes over, so those 16 must be
  // carried into the next piece; 47 stops one byte short of a full line.
  const std::vector<std::vector<DWORD>> plans = {{65536, 65536, 1, 70000}, {200000}, {47, 150000, 49}};
  for (const auto& plan : plans) {
    size_t total = 0;
    for (DWORD n : plan) total += n;
    Bytes data = Sample(total);
    ASSERT_EQ(WriteOutputFile(Path("whole").c_str(), data.data(), static_cast<DWORD>(total)), 0u);
    StreamOutputContext context;
    context.file = std::make_unique<platform::AtomicFile>(Path("streamed"));
    context.base64 = 1;
    size_t offset = 0;
    for (size_t k = 0; k < plan.size(); ++k) {
      // The last piece carries data and the final flag together, so the callback has to encode it,
      // flush the short last line and complete the file in one call.
      ASSERT_TRUE(StreamOutputCallback(&context, data.data() + offset, plan[k], k + 1 == plan.size()));
      offset += plan[k];
    }
    EXPECT_EQ(Slurp(Path("streamed")), Slurp(Path("whole")));
  }
}

// 153 bytes are three full lines and 9 bytes over. The pieces 1 and 47 fill the first line
// exactly, 100 more leave 4 bytes waiting, and 5 bring them to 9, which are written as a short
// line at the final call.
TEST_F(FilesTest, StreamedBase64EqualsWholeEncoding) {
  Bytes data = Sample(153);
  ASSERT_EQ(WriteOutputFile(Path("whole").c_str(), data.data(), 153), 0u);
  HCRYPTPROV prov = 0;
  ASSERT_TRUE(CryptAcquireContextA(&prov, nullptr, nullptr, PROV_RSA_AES, CRYPT_VERIFYCONTEXT));
  for (DWORD base64 : {1u, 0u}) {
    HCRYPTHASH hash = 0;
    ASSERT_TRUE(CryptCreateHash(prov, CALG_SHA_256, 0, 0, &hash));
    StreamOutputContext context;
    const std::string name = Path(base64 ? "streamed.b64" : "streamed.der");
    context.file = std::make_unique<platform::AtomicFile>(name);
    context.base64 = base64;
    context.hash = &hash;
    size_t offset = 0;
    for (DWORD piece : {1u, 47u, 100u, 5u}) {
      ASSERT_TRUE(StreamOutputCallback(&context, data.data() + offset, piece, FALSE));
      offset += piece;
      // Nothing is visible under the output name before the message is complete.
      EXPECT_EQ(access(name.c_str(), F_OK), -1);
    }
    ASSERT_TRUE(StreamOutputCallback(&context, nullptr, 0, TRUE));
    // The callback gives up the file once the message is complete, so a context cannot go on
    // writing to a finished output.
    EXPECT_EQ(context.file, nullptr);
    BYTE value[32];
    DWORD valueLength = sizeof(value);
    ASSERT_TRUE(CryptGetHashParam(hash, HP_HASHVAL, value, &valueLength, 0));
    CryptDestroyHash(hash);
    BYTE expected[32];
    // The hash covers the message bytes in both rounds, not the Base64 text written to the file.
    SHA256(data.data(), data.size(), expected);
    EXPECT_EQ(std::string(value, value + valueLength), std::string(expected, expected + 32));
    if (base64) {
      EXPECT_EQ(Slurp(name), Slurp(Path("whole")));
    } else {
      EXPECT_EQ(Slurp(name), std::string(data.begin(), data.end()));
    }
  }
  CryptReleaseContext(prov, 0);
  // A hash that cannot take the data fails the piece with ERROR_INVALID_DATA.
  HCRYPTHASH bogus = 0x5A5A;
  StreamOutputContext hashOnly;
  // With no file set the callback only hashes, so the failure can come from nothing but the bad
  // handle.
  hashOnly.hash = &bogus;
  EXPECT_FALSE(StreamOutputCallback(&hashOnly, data.data(), 10, FALSE));
  EXPECT_EQ(GetLastError(), 13u);
  // An empty message still completes its file at the final call.
  StreamOutputContext empty;
  empty.file = std::make_unique<platform::AtomicFile>(Path("empty"));
  empty.base64 = 1;
  ASSERT_TRUE(StreamOutputCallback(&empty, nullptr, 0, TRUE));
  EXPECT_EQ(Slurp(Path("empty")), "");
  EXPECT_EQ(access(Path("empty").c_str(), F_OK), 0);
}

TEST_F(FilesTest, FailedStreamLeavesThePreviousFile) {
  Put(Path("target"), "previous content");
  struct rlimit old {};
  getrlimit(RLIMIT_FSIZE, &old);
  // Going over the size limit raises SIGXFSZ, which ends the process by default. With the signal
  // ignored, the write fails with an error that the callback can report.
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // Only the soft limit is lowered; the hard limit stays, so the old value can be put back without
  // privileges.
  small.rlim_cur = 100;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  StreamOutputContext context;
  context.file = std::make_unique<platform::AtomicFile>(Path("target"));
  context.base64 = 0;
  Bytes data = Sample(1000);
  BOOL ok = StreamOutputCallback(&context, data.data(), 1000, FALSE);
  // Read at once, before later calls can change the last error.
  DWORD error = GetLastError();
  // Restored before the checks, because the limit holds for the whole process and for every file
  // it writes.
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, oldHandler);
  EXPECT_FALSE(ok);
  EXPECT_EQ(error, 223u);  // ERROR_FILE_TOO_LARGE
  // The failed piece also drops the file, so the old content stays under its name and no temporary
  // file is left in the folder.
  EXPECT_EQ(context.file, nullptr);
  EXPECT_EQ(Slurp(Path("target")), "previous content");
  EXPECT_EQ(Names().size(), 1u);
}
