/*
 * Exercises the Reg* calls against the text files that hold their data, one registry.reg in the
 * user's folder and one in the machine's. The fixture gives a test its own temporary home and the
 * paths of both folders, so a test can go through the API and also read or replace the file behind
 * it. Many tests work in that crossed way: they write through the API and inspect the text, or
 * plant text and read it through the API. Others cover batches, threads, competing processes,
 * damaged files and folder permissions. Calls are judged by their returned status codes.
 */
#include "platform/registry/registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/lasterror.h"
#include "tests/support/temp_home.h"
#include "tests/support/unprivileged.h"

namespace fs = std::filesystem;

namespace {

// Holds the home and the folder paths that the tests share. Hives are reached as user_ +
// "/registry.reg" for HKEY_CURRENT_USER and machine_ + "/registry.reg" for HKEY_LOCAL_MACHINE, and
// either file may be absent until something writes to it.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = std::make_unique<testsupport::TempHome>("sigmora-reg");
    root_ = home_->str();
    user_ = home_->user().string();
    machine_ = home_->machine().string();
  }
  void TearDown() override {
    // One test sets the machine folder to 0500 and can leave its body early through a skip or a
    // failed assertion. Without root, entries of such a folder can't be removed, so write
    // permission comes back before the home is released.
    chmod(machine_.c_str(), 0700);
    home_.reset();
  }
  // Binary mode keeps line ends and bytes as stored, which the exact comparisons with earlier
  // contents depend on. A file that can't be opened reads as an empty string.
  static std::string Read(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  // Makes missing parent folders first, then truncates an existing file and rewrites it in place.
  // The stream is a temporary, so it is flushed and closed when the statement ends and the next
  // line already sees the whole text.
  static void Write(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  // Opens the key if it already exists, otherwise creates it; the caller closes the handle. A
  // failure is recorded with EXPECT because ASSERT can't be used in a function that returns a
  // value, so the test continues with whatever handle came back.
  HKEY Create(HKEY root, const char* path) {
    HKEY k = nullptr;
    EXPECT_EQ(RegCreateKeyExA(root, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr), 0);
    return k;
  }
  std::unique_ptr<testsupport::TempHome> home_;
  std::string root_, user_, machine_;
};

// Stores values through both the wide and the narrow calls, checks the text they produce, then
// reads everything back from a copy of that text. The odd values matter as much as the ordinary
// ones: data that doesn't fit its type must come back byte for byte, not repaired or refused.
TEST_F(RegistryTest, ValuesOfEveryTypeRoundTripThroughTheFile) {
  HKEY k = Create(HKEY_CURRENT_USER, "Software\\Policies\\Tessaviro\\TSP");
  const char16_t url[] = u"http://tsa.example/\u0442\u0441\u043f";
  DWORD nonce = 16;
  const BYTE multi[] = {'a', 0, 0, 0, 'b', 0, 0, 0, 0, 0};
  const BYTE bin[] = {1, 2, 3, 0xFF};
  const BYTE unterminated[] = {'x', 0, 'y', 0};  // REG_SZ without its zero
  const BYTE shortDword[] = {1, 2};              // REG_DWORD of the wrong size
  // The wide calls take the data as raw UTF-16 bytes, here 23 units or 46 bytes with the zero. The
  // narrow call for "Expand" passes 9 bytes of text, which are kept as UTF-16 and so come back as
  // 18.
  ASSERT_EQ(RegSetValueExW(k, u"DefaultTSPURL", 0, REG_SZ, reinterpret_cast<const BYTE*>(url), sizeof url), 0);
  ASSERT_EQ(RegSetValueExA(k, "NonceLength", 0, REG_DWORD, reinterpret_cast<BYTE*>(&nonce), 4), 0);
  ASSERT_EQ(RegSetValueExA(k, "Expand", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>("%HOME%\\x"), 9), 0);
  ASSERT_EQ(RegSetValueExW(k, u"Multi", 0, REG_MULTI_SZ, multi, sizeof multi), 0);
  ASSERT_EQ(RegSetValueExW(k, u"Bin", 0, REG_BINARY, bin, sizeof bin), 0);
  ASSERT_EQ(RegSetValueExW(k, u"Open", 0, REG_SZ, unterminated, sizeof unterminated), 0);
  ASSERT_EQ(RegSetValueExW(k, u"Short", 0, REG_DWORD, shortDword, sizeof shortDword), 0);
  ASSERT_EQ(RegSetValueExW(k, u"Quote\"d\\", 0, REG_SZ, reinterpret_cast<const BYTE*>(u"a\"b\\"), 10), 0);
  ASSERT_EQ(RegCloseKey(k), 0);

  // Another process's view: the file alone.
  struct stat st {};
  ASSERT_EQ(stat((user_ + "/registry.reg").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The file must begin with the header line, which is why rfind is limited to position 0. Numbers
  // are written as eight hex digits, so 16 appears as 00000010.
  std::string text = Read(user_ + "/registry.reg");
  EXPECT_EQ(text.rfind("Windows Registry Editor Version 5.00\n", 0), 0u) << text;
  EXPECT_NE(text.find("\"NonceLength\"=dword:00000010"), std::string::npos) << text;
  std::string copy = root_ + "/copy";
  Write(copy + "/registry.reg", text);
  // From here the calls resolve to a folder that holds nothing but the copied text, so the values
  // below can only come from what was serialised.
  setenv("SIGMORA_HOME", copy.c_str(), 1);

  // The path is spelled in a different case from the one used to create the key, so lookup has to
  // ignore case. Only KEY_QUERY_VALUE is asked for, which the refused write at the end of the test
  // relies on.
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"SOFTWARE\\policies\\Tessaviro\\TSP", 0, KEY_QUERY_VALUE, &k), 0);
  struct Row {
    const char16_t* name;
    DWORD type;
    std::vector<BYTE> data;
  };
  std::vector<BYTE> urlBytes(reinterpret_cast<const BYTE*>(url), reinterpret_cast<const BYTE*>(url) + sizeof url);
  std::vector<BYTE> expand;
  // The explicit length of 9 keeps the terminating zero in the string. Each ASCII character then
  // becomes two bytes, low byte first, giving the 18 bytes expected from a wide read.
  for (char c : std::string("%HOME%\\x", 9)) {
    expand.push_back(static_cast<BYTE>(c));
    expand.push_back(0);
  }
  const Row rows[] = {
      {u"DefaultTSPURL", REG_SZ, urlBytes},
      {u"NonceLength", REG_DWORD, {16, 0, 0, 0}},
      {u"Expand", REG_EXPAND_SZ, expand},
      {u"Multi", REG_MULTI_SZ, std::vector<BYTE>(multi, multi + sizeof multi)},
      {u"Bin", REG_BINARY, std::vector<BYTE>(bin, bin + sizeof bin)},
      {u"Open", REG_SZ, std::vector<BYTE>(unterminated, unterminated + sizeof unterminated)},
      {u"Short", REG_DWORD, {1, 2}},
      {u"Quote\"d\\", REG_SZ, {'a', 0, '"', 0, 'b', 0, '\\', 0, 0, 0}},
  };
  for (const Row& r : rows) {
    // The first call passes no buffer and asks only for the type and the size in bytes.
    DWORD type = 0, cb = 0;
    ASSERT_EQ(RegQueryValueExW(k, r.name, nullptr, &type, nullptr, &cb), 0);
    EXPECT_EQ(type, r.type);
    ASSERT_EQ(cb, r.data.size());
    // The spare byte makes the buffer larger than the data, so the later full read must report the
    // real size and not the capacity.
    std::vector<BYTE> buf(cb + 1);
    if (cb > 0) {
      // One byte too few must give ERROR_MORE_DATA and still report the size needed: for
      // "NonceLength" 3 goes in and 4 comes back.
      DWORD small = cb - 1;
      EXPECT_EQ(RegQueryValueExW(k, r.name, nullptr, nullptr, buf.data(), &small), static_cast<LSTATUS>(ERROR_MORE_DATA));
      EXPECT_EQ(small, cb);
    }
    DWORD big = static_cast<DWORD>(buf.size());
    ASSERT_EQ(RegQueryValueExW(k, r.name, nullptr, &type, buf.data(), &big), 0);
    // Cutting the buffer to the reported size lets the vector comparison check length and content
    // together.
    buf.resize(big);
    EXPECT_EQ(buf, r.data);
  }
  // The narrow form converts string data to UTF-8.
  char narrow[64];
  // The same string that takes 46 bytes in UTF-16 takes 26 here: 19 ASCII characters, three
  // Cyrillic letters of two bytes each, and the zero. The reported size includes that zero.
  DWORD cb = sizeof narrow;
  ASSERT_EQ(RegQueryValueExA(k, "DefaultTSPURL", nullptr, nullptr, reinterpret_cast<BYTE*>(narrow), &cb), 0);
  EXPECT_STREQ(narrow, "http://tsa.example/\xD1\x82\xD1\x81\xD0\xBF");
  EXPECT_EQ(cb, strlen(narrow) + 1);
  EXPECT_EQ(RegQueryValueExA(k, "Missing", nullptr, nullptr, nullptr, &cb), static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND));
  // Read-only handle.
  EXPECT_EQ(RegSetValueExA(k, "X", 0, REG_DWORD, reinterpret_cast<BYTE*>(&nonce), 4),
            static_cast<LSTATUS>(ERROR_ACCESS_DENIED));
  RegCloseKey(k);
}

TEST_F(RegistryTest, FailuresReturnCodesAndLeaveTheLastErrorAlone) {
  // An arbitrary marker: if one of the calls below set the last error, the marker would be gone at
  // the final check. The calls report failure only through their return value.
  SetLastError(12345);
  HKEY k = nullptr;
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Policies\\Tessaviro\\TSP", 0, KEY_READ, &k),
            static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND));
  // A leading backslash, and an empty part between two backslashes as in the next case, make a
  // path malformed. That is a different answer from a well-formed path whose key doesn't exist.
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "\\Software", 0, KEY_READ, &k), static_cast<LSTATUS>(ERROR_BAD_PATHNAME));
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "a\\\\b", 0, KEY_READ, &k), static_cast<LSTATUS>(ERROR_BAD_PATHNAME));
  // A value that was not handed out as a handle has to be recognised and refused, not followed as
  // a pointer.
  EXPECT_EQ(RegCloseKey(reinterpret_cast<HKEY>(0x1234)), static_cast<LSTATUS>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(GetLastError(), 12345u);
  // Nothing was written for failed reads.
  EXPECT_FALSE(fs::exists(machine_ + "/registry.reg"));
}

TEST_F(RegistryTest, ProviderTypesHaveBuiltInDefaultsThatAHiveOverrides) {
  // Lists the subkey names in enumeration order. If the key can't be opened the list is empty,
  // which then shows up as a mismatch at the caller.
  auto types = [] {
    std::vector<std::string> names;
    HKEY k = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider Types", 0, KEY_READ,
                      &k) != 0) {
      return names;
    }
    for (DWORD i = 0;; ++i) {
      char name[257];
      // The count goes in as the buffer's capacity and comes out as the name's length without the
      // zero, so it must be set again for each index.
      DWORD cch = sizeof name;
      LSTATUS rc = RegEnumKeyExA(k, i, name, &cch, nullptr, nullptr, nullptr, nullptr);
      if (rc == static_cast<LSTATUS>(ERROR_NO_MORE_ITEMS)) break;
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(cch, strlen(name));
      names.push_back(name);
    }
    RegCloseKey(k);
    return names;
  };
  // No machine hive has been written at this point, so these five names come from the built-in
  // defaults alone.
  EXPECT_EQ(types(), (std::vector<std::string>{"Type 001", "Type 024", "Type 075", "Type 080", "Type 081"}));

  // Writing elsewhere keeps the defaults out of the file; writing inside makes them part of it.
  HKEY k = Create(HKEY_LOCAL_MACHINE, "Software\\Policies\\Tessaviro\\TSP");
  RegCloseKey(k);
  EXPECT_EQ(Read(machine_ + "/registry.reg").find("Provider Types"), std::string::npos);
  // Creating one key below the defaults must not hide the others. The file receives the whole set,
  // so the new name is listed with the five old ones, and "Type 081" can be found in the text as a
  // key heading.
  k = Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider Types\\Type 000");
  RegCloseKey(k);
  EXPECT_EQ(types(), (std::vector<std::string>{"Type 000", "Type 001", "Type 024", "Type 075", "Type 080", "Type 081"}));
  EXPECT_NE(Read(machine_ + "/registry.reg").find("Type 081]"), std::string::npos);
  // The machine's hive is readable by every user; a user's hive by its owner only.
  struct stat st {};
  ASSERT_EQ(stat((machine_ + "/registry.reg").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // A hive with its own key replaces the defaults.
  Write(machine_ + "/registry.reg",
        "Windows Registry Editor Version 5.00\r\n\r\n"
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider Types\\Type 075]\r\n"
        "\"Name\"=\"Sigmora GOST R 34.10-2001 Provider\"\r\n");
  // A file that has the key itself is taken as it stands, with no merging: one entry in the file
  // means one entry in the list. Its lines end in CRLF while the calls write plain LF, so the
  // reader must take both.
  EXPECT_EQ(types(), (std::vector<std::string>{"Type 075"}));
}

// Fixes the order of enumeration, the units of the reported maximum lengths, and the rules for
// deleting keys. Values keep the order in which they were set, while subkeys come back sorted.
TEST_F(RegistryTest, EnumerationAndKeyInformation) {
  HKEY k = Create(HKEY_CURRENT_USER, "Software\\Policies\\Tessaviro\\TSP\\AllowedTSPs");
  const char* values[] = {"zeta", "alpha", "mid"};
  // The names are deliberately not in alphabetical order, so a sorted enumeration would fail the
  // loop further down. The extra byte stores the terminating zero.
  for (const char* v : values) {
    ASSERT_EQ(RegSetValueExA(k, v, 0, REG_SZ, reinterpret_cast<const BYTE*>(v), strlen(v) + 1), 0);
  }
  HKEY sub1 = Create(k, "b"), sub2 = Create(k, "A");
  RegCloseKey(sub1);
  RegCloseKey(sub2);
  DWORD subKeys = 0, maxSub = 0, count = 0, maxName = 0, maxData = 0;
  ASSERT_EQ(RegQueryInfoKeyW(k, nullptr, nullptr, nullptr, &subKeys, &maxSub, nullptr, &count, &maxName, &maxData,
                             nullptr, nullptr),
            0);
  EXPECT_EQ(subKeys, 2u);
  // Name lengths are counted in characters without the zero, so "A" and "b" give 1 and "alpha"
  // gives 5. Data lengths are in bytes with the zero.
  EXPECT_EQ(maxSub, 1u);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(maxName, 5u);
  EXPECT_EQ(maxData, 12u);  // "alpha" in UTF-16 with its zero
  for (DWORD i = 0; i < 3; ++i) {
    // Both buffers fit the longest entry exactly: "alpha" with its zero needs 6 units as a name
    // and 12 bytes as data. An implementation that asked for more room than needed would fail
    // here.
    char16_t name[6];
    DWORD cch = 6, type = 0;
    BYTE data[12];
    DWORD cb = sizeof data;
    ASSERT_EQ(RegEnumValueW(k, i, name, &cch, nullptr, &type, data, &cb), 0);
    EXPECT_EQ(std::u16string(name), std::u16string(values[i], values[i] + strlen(values[i])));
    EXPECT_EQ(type, REG_SZ);
    // Two units are too few even for the shortest name, "mid", which needs four.
    cch = 2;
    EXPECT_EQ(RegEnumValueW(k, i, name, &cch, nullptr, nullptr, nullptr, nullptr), static_cast<LSTATUS>(ERROR_MORE_DATA));
  }
  char16_t name[8];
  DWORD cch = 8;
  // Three values occupy indexes 0 to 2, so 3 is the first one past the end and must end the
  // enumeration with its own code.
  EXPECT_EQ(RegEnumValueW(k, 3, name, &cch, nullptr, nullptr, nullptr, nullptr), static_cast<LSTATUS>(ERROR_NO_MORE_ITEMS));
  cch = 8;
  // "b" was created before "A", yet "A" is at index 0.
  ASSERT_EQ(RegEnumKeyExW(k, 0, name, &cch, nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(std::u16string(name), u"A");
  // Keys with subkeys are not deleted; deleting a key makes its open handles stale.
  HKEY tsp = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Policies\\Tessaviro\\TSP", 0, KEY_ALL_ACCESS, &tsp), 0);
  EXPECT_EQ(RegDeleteKeyA(tsp, "AllowedTSPs"), static_cast<LSTATUS>(ERROR_ACCESS_DENIED));
  // The children go first, through the handle of their parent. Only then can "AllowedTSPs" be
  // deleted, and that works although k is still open on it.
  EXPECT_EQ(RegDeleteKeyA(k, "A"), 0);
  EXPECT_EQ(RegDeleteKeyA(k, "b"), 0);
  EXPECT_EQ(RegDeleteKeyA(tsp, "AllowedTSPs"), 0);
  // The code tells a key deleted under an open handle apart from a value that merely doesn't
  // exist, which would be ERROR_FILE_NOT_FOUND.
  EXPECT_EQ(RegQueryValueExA(k, "alpha", nullptr, nullptr, nullptr, &cch), static_cast<LSTATUS>(ERROR_KEY_DELETED));
  RegCloseKey(k);
  RegCloseKey(tsp);
}

TEST_F(RegistryTest, ReadsAnExportInUtf16WithByteOrderMark) {
  std::u16string text = u"Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\Software\\\u0422]\r\n"
                        u"\"Url\"=\"http://\u0442\"\r\n";
  // The mark FF FE announces UTF-16 with the low byte first, so the loop must emit bytes in that
  // order: U+0422 becomes 22 04.
  std::string bytes = "\xFF\xFE";
  for (char16_t c : text) {
    bytes.push_back(static_cast<char>(c & 0xFF));
    bytes.push_back(static_cast<char>(c >> 8));
  }
  Write(user_ + "/registry.reg", bytes);
  HKEY k = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\\u0422", 0, KEY_READ, &k), 0);
  char16_t url[16];
  DWORD cb = sizeof url;
  ASSERT_EQ(RegQueryValueExW(k, u"Url", nullptr, nullptr, reinterpret_cast<BYTE*>(url), &cb), 0);
  EXPECT_EQ(std::u16string(url), u"http://\u0442");
  RegCloseKey(k);
}

TEST_F(RegistryTest, ChangesByOtherWritersAreSeenAtOnce) {
  // Same size, same file, within the file system's time granularity: only the content differs.
  for (DWORD v = 1; v <= 3; ++v) {
    Write(user_ + "/registry.reg", "Windows Registry Editor Version 5.00\n[HKEY_CURRENT_USER\\Software]\n\"a\"=dword:0000000" +
                                       std::to_string(v) + "\n");
    HKEY k = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software", 0, KEY_READ, &k), 0);
    DWORD value = 0, cb = sizeof value;
    ASSERT_EQ(RegQueryValueExA(k, "a", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &cb), 0);
    EXPECT_EQ(value, v);
    RegCloseKey(k);
  }
}

// Follows one batch through changes from outside and from within, then checks what remains once it
// ends. Direct writes to the file stand for another process, and calls through the API for this
// one.
TEST_F(RegistryTest, ReadBatchSeesOneStateOfTheHiveAndItsOwnChanges) {
  const std::string file = user_ + "/registry.reg";
  // The digit is appended to seven zeros, so v must be a single digit for the number to have the
  // eight hex digits of a dword.
  auto hive = [](DWORD v) {
    return "Windows Registry Editor Version 5.00\n[HKEY_CURRENT_USER\\Software]\n\"a\"=dword:0000000" +
           std::to_string(v) + "\n";
  };
  // Opens the key anew each time, so that both the lookup of the key and the read of the value are
  // tested against the batch. Any failure yields 0xFFFFFFFF, which none of the stored values uses.
  auto read = [](const char* name) {
    HKEY k = nullptr;
    DWORD value = 0, cb = sizeof value;
    LSTATUS rc = RegOpenKeyExA(HKEY_CURRENT_USER, "Software", 0, KEY_READ, &k);
    if (rc == 0) rc = RegQueryValueExA(k, name, nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &cb);
    if (k) RegCloseKey(k);
    return rc == 0 ? value : 0xFFFFFFFFu;
  };
  Write(file, hive(1));
  {
    platform::registry::ReadBatch batch;
    EXPECT_EQ(read("a"), 1u);
    Write(file, hive(2));  // another process's change: not seen within the batch
    {
      // A nested batch shares the state of the outer one: it sees 1 although the file already says
      // 2, and its end must not release the outer batch's state.
      platform::registry::ReadBatch inner;
      EXPECT_EQ(read("a"), 1u);
    }
    EXPECT_EQ(read("a"), 1u);
    // This process's own change is seen at once, on top of the file as it is now.
    HKEY k = Create(HKEY_CURRENT_USER, "Software");
    DWORD b = 7;
    // The change is applied to the current file, not to the state the batch was holding. The batch
    // therefore moves from a=1 to a=2 with b=7; building on the old state would have written a=1
    // over the other writer's 2.
    ASSERT_EQ(RegSetValueExA(k, "b", 0, REG_DWORD, reinterpret_cast<BYTE*>(&b), 4), 0);
    RegCloseKey(k);
    EXPECT_EQ(read("b"), 7u);
    EXPECT_EQ(read("a"), 2u);
    // This replaces the whole file and drops "b". The batch still answers 2, so its own write gave
    // it a new state to hold and didn't end the holding.
    Write(file, hive(3));
    EXPECT_EQ(read("a"), 2u);
  }
  // After the batch every read looks at the file again; a new batch starts from the file.
  EXPECT_EQ(read("a"), 3u);
  // The last outside write had no "b", so the failure value shows that nothing of the batch's
  // state survives it.
  EXPECT_EQ(read("b"), 0xFFFFFFFFu);
  Write(file, hive(4));
  {
    platform::registry::ReadBatch again;
    EXPECT_EQ(read("a"), 4u);
    // Damage that arrives after the batch has read the hive doesn't disturb it; it goes on
    // answering from the state it holds.
    Write(file, "not a hive\n");
    EXPECT_EQ(read("a"), 4u);
  }
  // The damage is reported by the next read after the batch, and by every read of a new batch.
  HKEY k = nullptr;
  EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software", 0, KEY_READ, &k), static_cast<LSTATUS>(ERROR_REGISTRY_CORRUPT));
  platform::registry::ReadBatch last;
  // Asked twice on purpose: a failed load must not be remembered as an empty hive, which would
  // turn the second answer into ERROR_FILE_NOT_FOUND.
  EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software", 0, KEY_READ, &k), static_cast<LSTATUS>(ERROR_REGISTRY_CORRUPT));
  EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software", 0, KEY_READ, &k), static_cast<LSTATUS>(ERROR_REGISTRY_CORRUPT));
}

TEST_F(RegistryTest, ReadBatchesAreKeptPerThread) {
  const std::string file = user_ + "/registry.reg";
  Write(file, "Windows Registry Editor Version 5.00\n[HKEY_CURRENT_USER\\Software]\n\"a\"=dword:00000001\n");
  HKEY k = nullptr;
  // The handle is opened before the batch and used by both threads, which shows that the held
  // state belongs to the thread and not to the handle.
  ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software", 0, KEY_READ, &k), 0);
  DWORD value = 0, cb = sizeof value;
  platform::registry::ReadBatch batch;
  // This read has to come before the file is rewritten, so that the batch has a state with a=1 to
  // hold.
  ASSERT_EQ(RegQueryValueExA(k, "a", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &cb), 0);
  EXPECT_EQ(value, 1u);
  Write(file, "Windows Registry Editor Version 5.00\n[HKEY_CURRENT_USER\\Software]\n\"a\"=dword:00000002\n");
  // Another thread, outside any batch, reads the file as it is now.
  std::thread([&] {
    DWORD v = 0, n = sizeof v;
    EXPECT_EQ(RegQueryValueExA(k, "a", nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &n), 0);
    EXPECT_EQ(v, 2u);
  }).join();
  RegCloseKey(k);
}

TEST_F(RegistryTest, DamagedHiveIsReportedAndNeverOverwritten) {
  // Each text breaks one rule: no header, a value before any key, a bad hex digit, an unclosed key
  // heading, a key of the other root, an unclosed string, and a number of nine hex digits.
  const char* damaged[] = {
      "not a hive\n",
      "Windows Registry Editor Version 5.00\n\"orphan\"=\"value\"\n",
      "Windows Registry Editor Version 5.00\n[HKEY_CURRENT_USER\\Software]\n\"a\"=hex:0g\n",
      "Windows Registry Editor Version 5.00\n[HKEY_CURRENT_USER\\Software\n",
      "Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\Software]\n",
      "Windows Registry Editor Version 5.00\n[HKEY_CURRENT_USER\\Software]\n\"a\"=\"open\n",
      "Windows Registry Editor Version 5.00\n[HKEY_CURRENT_USER\\Software]\n\"a\"=dword:123456789\n",
  };
  for (const char* text : damaged) {
    SCOPED_TRACE(text);
    Write(user_ + "/registry.reg", text);
    HKEY k = nullptr;
    EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software", 0, KEY_READ, &k), static_cast<LSTATUS>(ERROR_REGISTRY_CORRUPT));
    // Creating a key is the dangerous case: treating an unreadable hive as empty would write a
    // fresh file over it. The call must fail, and the text must remain identical.
    EXPECT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\New", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
              static_cast<LSTATUS>(ERROR_REGISTRY_CORRUPT));
    EXPECT_EQ(Read(user_ + "/registry.reg"), text);
  }
  // The machine hive is unaffected by a damaged user hive.
  HKEY k = nullptr;
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider Types", 0,
                          KEY_READ, &k),
            0);
  RegCloseKey(k);
}

TEST_F(RegistryTest, UnusableLocationsFailWithCodes) {
  // The hive's name taken by a folder, and the user's folder taken by a file.
  fs::create_directories(machine_ + "/registry.reg");
  HKEY k = nullptr;
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE", 0, KEY_READ, &k), static_cast<LSTATUS>(ERROR_REGISTRY_CORRUPT));
  // This needs user_ not to exist as a folder yet. With a plain file there, the hive's folder
  // can't be made, so creating the key fails with ERROR_CANTWRITE and the file is left alone.
  Write(user_, "a file");
  EXPECT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\X", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
            static_cast<LSTATUS>(ERROR_CANTWRITE));
  EXPECT_EQ(Read(user_), "a file");
}

// Writes into a hive whose folder the writer may read but not write, run as an unprivileged user
// (root would pass the permissions): each fails with access denied, and the hive stays as it was.
TEST_F(RegistryTest, ReadOnlyFolderFailsWithoutLosingTheHive) {
  using testsupport::UnprivilegedRun;
  // The hive must exist, with a key and a value, before the folder is closed, so that there is
  // something to change, delete and compare afterwards.
  HKEY k = Create(HKEY_LOCAL_MACHINE, "Software\\A");
  DWORD one = 1;
  ASSERT_EQ(RegSetValueExA(k, "V", 0, REG_DWORD, reinterpret_cast<BYTE*>(&one), 4), 0);
  RegCloseKey(k);
  const std::string before = Read(machine_ + "/registry.reg");
  // An empty string means that the hand-over worked; otherwise it carries the reason, and the test
  // is skipped because the permissions couldn't be tested.
  if (std::string why = testsupport::GiveToUnprivilegedUser(root_, machine_); !why.empty()) GTEST_SKIP() << why;
  auto createKey = []() -> uint32_t {
    HKEY created = nullptr;
    LSTATUS s = RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\B", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &created,
                                nullptr);
    if (s == 0) RegCloseKey(created);
    return static_cast<uint32_t>(s);
  };
  const struct {
    const char* what;
    std::function<uint32_t()> call;
  } writes[] = {
      {"a new key", createKey},
      {"a value in a key there",
       [] {
         HKEY open = nullptr;
         LSTATUS s = RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\A", 0, KEY_SET_VALUE, &open);
         // Marks a failure to open so that it can't pass for the expected one: access denied is 5,
         // so a refused open returns 0x10005 and fails the comparison.
         if (s != 0) return static_cast<uint32_t>(s) | 0x10000u;   // not the write failing
         DWORD two = 2;
         s = RegSetValueExA(open, "V", 0, REG_DWORD, reinterpret_cast<BYTE*>(&two), 4);
         RegCloseKey(open);
         return static_cast<uint32_t>(s);
       }},
      {"deleting a key", [] { return static_cast<uint32_t>(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "Software\\A")); }},
  };
  // Mode 0500 leaves listing and reading possible but forbids creating, renaming or removing
  // entries in the folder.
  chmod(machine_.c_str(), 0500);
  for (const auto& w : writes) {
    UnprivilegedRun run = testsupport::RunUnprivileged(w.call);
    // Being unable to change the user is a limit of the machine and skips the test, while any
    // other outcome except a finished run is a failure.
    if (run.outcome == UnprivilegedRun::kCannotDrop) GTEST_SKIP() << run.why;
    ASSERT_EQ(run.outcome, UnprivilegedRun::kRan) << w.what << ": " << run.why;
    EXPECT_EQ(run.code, static_cast<uint32_t>(ERROR_ACCESS_DENIED)) << w.what;
    EXPECT_EQ(Read(machine_ + "/registry.reg"), before) << w.what;
  }
  // The same user writes once the folder is writable: the failures came from the folder.
  chmod(machine_.c_str(), 0700);
  UnprivilegedRun run = testsupport::RunUnprivileged(createKey);
  ASSERT_EQ(run.outcome, UnprivilegedRun::kRan) << run.why;
  EXPECT_EQ(run.code, 0u);
  const std::string after = Read(machine_ + "/registry.reg");
  EXPECT_NE(after.find("\\B]"), std::string::npos) << after;
}

// Six processes add values to the same key at once. Each value means a change to the one shared
// file, so a writer that started from an outdated copy would erase what others had just added.
TEST_F(RegistryTest, ConcurrentWritersLoseNothing) {
  constexpr int kWriters = 6, kValues = 15;
  std::vector<pid_t> pids;
  for (int w = 0; w < kWriters; ++w) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The child leaves through _exit on each path, so it neither returns into the test framework
    // nor runs the parent's exit handlers. Codes 1 and 2 tell a failed create from a failed set.
    if (pid == 0) {
      HKEY k = nullptr;
      if (RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Shared", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr))
        _exit(1);
      for (int i = 0; i < kValues; ++i) {
        // The writer's number is part of the name, from "w0v0" to "w5v14", so no two writers set
        // the same value and the final count is exact.
        std::string name = "w" + std::to_string(w) + "v" + std::to_string(i);
        DWORD v = static_cast<DWORD>(w * 100 + i);
        if (RegSetValueExA(k, name.c_str(), 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4)) _exit(2);
      }
      _exit(0);
    }
    pids.push_back(pid);
  }
  // All children must be finished before the key is read, or the count could be taken too early.
  for (pid_t pid : pids) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  HKEY k = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Shared", 0, KEY_READ, &k), 0);
  DWORD count = 0;
  ASSERT_EQ(RegQueryInfoKeyA(k, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &count, nullptr, nullptr, nullptr,
                             nullptr),
            0);
  // 6 writers with 15 values each make 90; a lower count means that an update was lost.
  EXPECT_EQ(count, static_cast<DWORD>(kWriters * kValues));
  RegCloseKey(k);
  // No temporary files are left beside the hive.
  for (const auto& e : fs::directory_iterator(user_)) {
    std::string name = e.path().filename();
    // Besides the hive, only the two lock files may stay in the folder.
    EXPECT_TRUE(name == "registry.reg" || name == "registry.reg.lock" || name == ".state.lock") << name;
  }
}

}  // namespace
