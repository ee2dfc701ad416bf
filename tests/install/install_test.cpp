// The installed program as a package is made: `cmake --install` staged under DESTDIR, the staged
// tree then moved elsewhere, the program reached through an absolute symbolic link in another
// folder, as a program is put on PATH. Its modules, in the project's folder under the library
// folder the build was configured with, are found through its real file and nowhere else; a module
// that is missing, cut short, not a library or of another build is refused by name and never
// crashes the program; every installed binary is hardened and free of the build's paths; the
// program exports only what its modules bind to.
#include <elf.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <iostream>
#include <set>
#include <sstream>

#include "tests/orvell/cades_fixture.h"

namespace {

using namespace cadestest;

std::set<std::string> Words(const std::string& text) {
  std::istringstream in(text);
  std::set<std::string> out;
  for (std::string w; in >> w;) out.insert(w);
  return out;
}

class Installed : public Cades {
 protected:
  void SetUp() override {
    Cades::SetUp();
    // Staged for /opt/sigmora, then moved: nothing may depend on the prefix it was built for.
    prefix_ = dir_ / "prefix";
    const std::string install = "DESTDIR=" + Quote((dir_ / "stage").string()) + " " + Quote(CMAKE_EXE) + " --install " +
                                Quote(SIGMORA_BINARY_DIR) + " --prefix /opt/sigmora >/dev/null && echo INSTALLED";
    ASSERT_EQ(Shell(install), "INSTALLED\n");
    fs::rename(dir_ / "stage/opt/sigmora", prefix_);
    // On PATH elsewhere, by a link to the installed file.
    fs::create_directories(dir_ / "path");
    link_ = (dir_ / "path/sigmora").string();
    fs::create_symlink(prefix_ / INSTALL_BINDIR / "sigmora", link_);
  }
  // The signer's certificate and key, its chain trusted; the stamps hash with SHA-256.
  void InstallSigner() {
    Install("signer");
    std::string hive = ReadFile(dir_ / "user/registry.reg");
    if (hive.empty()) hive = "Windows Registry Editor Version 5.00\n";
    WriteFile(dir_ / "user/registry.reg", hive + "\n[HKEY_CURRENT_USER\\Software\\Policies\\Tessaviro\\TSP]\n"
                                                 "\"DefaultHashAlg\"=\"2.16.840.1.101.3.4.2.1\"\n");
  }
  std::vector<std::string> Installs() {
    std::vector<std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(prefix_))
      if (!e.is_directory()) files.push_back(fs::relative(e.path(), prefix_).string());
    std::sort(files.begin(), files.end());
    return files;
  }
  // The installed program through the link, started under the name `$PWD/sigmora` (a name in the
  // current folder, where no module may be looked for); under strace, its file calls go to trace.log.
  RunResult RunInstalled(const std::vector<std::string>& args, bool traced = false) {
    std::string line = "exec -a \"$PWD/sigmora\" " + Quote(link_);
    for (const std::string& a : args) line += " " + Quote(a);
    std::vector<std::string> command = {"/bin/bash", "-c", line};
    if (traced) command.insert(command.begin(), {"/usr/bin/strace", "-f", "-qq", "-e", "trace=%file", "-o", "trace.log"});
    const std::string exe = command.front();
    command.erase(command.begin());
    return Exec(exe, command);
  }
  // Every path of trace.log that names `file`.
  std::vector<std::string> TracedPaths(const std::string& file) {
    std::vector<std::string> paths;
    std::istringstream in(ReadFile(dir_ / "trace.log"));
    for (std::string line; std::getline(in, line);) {
      const size_t at = line.find(file + "\"");
      if (at == std::string::npos) continue;
      const size_t open = line.rfind('"', at);
      paths.push_back(line.substr(open + 1, at + file.size() - open - 1));
    }
    return paths;
  }
  std::vector<std::string> SignArgs(const std::string& out) {
    return {"-sign", "-dn", "CN=Signer", "doc.txt", out, "-der", "-nochain"};
  }
  // A signature with a time stamp over HTTP (the HTTP module), and a CAdES-X Long Type 1 one (the
  // CAdES library).
  std::vector<std::string> StampedArgs() {
    std::vector<std::string> a = SignArgs("stamped.sig");
    a.push_back("-sd" + tsa_ + "/tsa");
    return a;
  }
  std::vector<std::string> CadesArgs() {
    std::vector<std::string> a = SignArgs("cades.sig");
    a.insert(a.end(), {"-xlongtype1", "-cadesTSA", tsa_ + "/tsa"});
    return a;
  }
  // The installed module `file`, relative to the prefix.
  static std::string Module(const std::string& file) { return std::string(INSTALL_MODULEDIR) + "/" + file; }

  fs::path prefix_;
  std::string link_;
};

// What is installed, and that the installed program, reached through the link, loads both modules
// (all their symbols bound at once) and reaches the servers: a time stamp over HTTP, a CAdES-X
// Long Type 1 signature through the CAdES library.
TEST_F(Installed, ThroughALinkBothModulesServe) {
  EXPECT_EQ(Installs(), (std::vector<std::string>{std::string(INSTALL_BINDIR) + "/sigmora",
                                                  std::string(INSTALL_BINDIR) + "/sigmora-platform",
                                                  Module("liborvell.so"), Module("libsigmora_http.so")}));
  // Opened by path, never linked against: neither module has a SONAME.
  for (const char* module : {"liborvell.so", "libsigmora_http.so"})
    EXPECT_EQ(Shell("readelf -dW " + Quote((prefix_ / Module(module)).string())).find("SONAME"), std::string::npos);
  InstallSigner();
  std::vector<std::string> args = SignArgs("stamped.sig");
  args.push_back("-sd" + tsa_ + "/tsa");
  RunResult r = RunInstalled(args);
  EXPECT_EQ(r.code, 0u) << r.out;
  EXPECT_NE(r.out.find("Getting time stamp...OK."), std::string::npos) << r.out;
  args = SignArgs("cades.sig");
  args.insert(args.end(), {"-xlongtype1", "-cadesTSA", tsa_ + "/tsa"});
  r = RunInstalled(args);
  EXPECT_EQ(r.code, 0u) << r.out;
  r = RunInstalled({"-verify", "-xlongtype1", "cades.sig"});
  EXPECT_EQ(r.code, 0u) << r.out;
}

// With the HTTP module gone from the install, the program says so; no file outside the prefix
// was looked at for it, and a module planted in the current folder (the folder of the name the
// program was started under) is never loaded, with or without the installed one.
TEST_F(Installed, ModulesAreLookedForOnlyInTheInstall) {
  InstallSigner();
  fs::copy_file(PLANTED_MODULE, dir_ / "libsigmora_http.so");
  fs::copy_file(PLANTED_MODULE, dir_ / "liborvell.so");
  std::vector<std::string> args = SignArgs("stamped.sig");
  args.push_back("-sd" + tsa_ + "/tsa");

  RunResult r = RunInstalled(args);
  EXPECT_EQ(r.code, 0u) << r.out;

  fs::remove(prefix_ / Module("libsigmora_http.so"));
  r = RunInstalled(args, true);
  EXPECT_EQ(r.code, 1157u) << r.out;
  EXPECT_NE(r.out.find("\nwinhttp.dll not found!\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("The library '" + (prefix_ / Module("libsigmora_http.so")).string() + "' was not found.\n"),
            std::string::npos)
      << r.out;
  const std::vector<std::string> looked = TracedPaths("libsigmora_http.so");
  EXPECT_EQ(looked, (std::vector<std::string>{(prefix_ / INSTALL_BINDIR / "libsigmora_http.so").string(),
                                              (prefix_ / Module("libsigmora_http.so")).string()}));

  // The CAdES library likewise: the install's, never the planted one.
  args = SignArgs("cades.sig");
  args.insert(args.end(), {"-xlongtype1", "-cadesTSA", tsa_ + "/tsa"});
  fs::rename(prefix_ / Module("liborvell.so"), dir_ / "kept.so");
  r = RunInstalled(args, true);
  EXPECT_EQ(r.code, 0x20000065u) << r.out;
  EXPECT_NE(r.out.find("The library '" + (prefix_ / Module("liborvell.so")).string() + "' was not found."),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Can't open file 'orvell library'."), std::string::npos) << r.out;
  EXPECT_EQ(TracedPaths("liborvell.so"), (std::vector<std::string>{(prefix_ / INSTALL_BINDIR / "liborvell.so").string(),
                                                                   (prefix_ / Module("liborvell.so")).string()}));
  EXPECT_FALSE(fs::exists(dir_ / "planted-module-ran"));
}

// A module of another build in the install is refused, naming its file, before any of it is used.
TEST_F(Installed, AnotherBuildsModuleIsRefusedByName) {
  InstallSigner();
  fs::copy_file(ORVELL_STUB_OTHER_BUILD, prefix_ / Module("liborvell.so"), fs::copy_options::overwrite_existing);
  std::vector<std::string> args = SignArgs("cades.sig");
  args.insert(args.end(), {"-xlongtype1", "-cadesTSA", tsa_ + "/tsa"});
  RunResult r = RunInstalled(args);
  EXPECT_EQ(r.code, 0x20000065u) << r.out;
  const std::string refused = "The library '" + (prefix_ / Module("liborvell.so")).string() +
                              "' is not of this build of the program and is not used: the SHA-256 of what the dynamic loader "
                              "maps of it differs";
  EXPECT_NE(r.out.find(refused), std::string::npos) << r.out;
  EXPECT_FALSE(fs::exists(dir_ / "cades.sig"));

  // An HTTP module without this build's stamp (here: that library under the module's name).
  fs::copy_file(prefix_ / Module("liborvell.so"), prefix_ / Module("libsigmora_http.so"),
                fs::copy_options::overwrite_existing);
  args = SignArgs("stamped.sig");
  args.push_back("-sd" + tsa_ + "/tsa");
  r = RunInstalled(args);
  EXPECT_EQ(r.code, 127u) << r.out;
  EXPECT_NE(r.out.find("The library '" + (prefix_ / Module("libsigmora_http.so")).string() + "' is not of this build"),
            std::string::npos)
      << r.out;
}

// The file range [offset, offset + size) of the first segment of `bytes` (a 64-bit ELF file) of
// `type` with all of `flags`.
std::pair<size_t, size_t> SegmentRange(const std::string& bytes, uint32_t type, uint32_t flags) {
  Elf64_Ehdr h;
  std::memcpy(&h, bytes.data(), sizeof h);
  for (unsigned i = 0; i < h.e_phnum; ++i) {
    Elf64_Phdr p;
    std::memcpy(&p, bytes.data() + h.e_phoff + i * sizeof p, sizeof p);
    if (p.p_type == type && (p.p_flags & flags) == flags) return {p.p_offset, p.p_filesz};
  }
  return {0, 0};
}

// Where the last byte any segment of `bytes` (a 64-bit ELF file) takes from the file ends: what
// the dynamic loader needs of it.
size_t LoadedEnd(const std::string& bytes) {
  Elf64_Ehdr h;
  std::memcpy(&h, bytes.data(), sizeof h);
  size_t end = 0;
  for (unsigned i = 0; i < h.e_phnum; ++i) {
    Elf64_Phdr p;
    std::memcpy(&p, bytes.data() + h.e_phoff + i * sizeof p, sizeof p);
    end = std::max<size_t>(end, p.p_offset + p.p_filesz);
  }
  return end;
}

// A module cut short (a full disk during an upgrade, a broken copy) or that is no library at all is
// refused with a line naming its file and why, and the command fails as when the module cannot be
// loaded: never a signal from inside the dynamic loader.
TEST_F(Installed, BrokenModulesAreRefusedByName) {
  InstallSigner();
  const std::vector<std::string> stamped = StampedArgs(), cades = CadesArgs();
  const struct Target {
    const char* file;
    const std::vector<std::string>& args;
    unsigned code;
    const char* line;  // the program's own line for a module it cannot use
  } targets[] = {{"libsigmora_http.so", stamped, 1157, "\nwinhttp.dll not found!\n"},
                 {"liborvell.so", cades, 0x20000065, "Can't open file 'orvell library'."}};
  for (const Target& t : targets) {
    const fs::path module = prefix_ / Module(t.file);
    std::string whole = ReadFile(module);
    // Cut inside what the loader maps: past it (debug information, section headers) the file
    // may end anywhere, since nothing there is read.
    const size_t loaded = LoadedEnd(whole);
    ASSERT_GT(loaded, 8192u);
    const struct Broken {
      std::string content;
      const char* why;
    } broken[] = {{whole.substr(0, 40), "cannot be loaded: the file is cut short (40 of "},
                  {whole.substr(0, 1000), "cannot be loaded: the file is cut short (1000 of "},
                  {whole.substr(0, loaded / 4), "cannot be loaded: the file is cut short ("},
                  {whole.substr(0, loaded / 2), "cannot be loaded: the file is cut short ("},
                  {whole.substr(0, loaded - 1), "cannot be loaded: the file is cut short ("},
                  {"", "cannot be loaded: the file is empty."},
                  {"#!/bin/sh\nexit 0\n", "cannot be loaded: not an ELF file."}};
    for (const Broken& b : broken) {
      SCOPED_TRACE(std::string(t.file) + " of " + std::to_string(b.content.size()) + " bytes");
      WriteFile(module, b.content);
      const RunResult r = RunInstalled(t.args);
      EXPECT_EQ(r.code, t.code) << r.out;
      EXPECT_NE(r.out.find(t.line), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("The library '" + module.string() + "' " + b.why), std::string::npos) << r.out;
    }
    // A FIFO (no writer: opening it to read would wait for ever) and a device at the module's
    // name are refused at once.
    for (const char* special : {"fifo", "device"}) {
      SCOPED_TRACE(std::string(t.file) + " as a " + special);
      fs::remove(module);
      if (special == std::string("fifo"))
        ASSERT_EQ(mkfifo(module.c_str(), 0644), 0);
      else
        fs::create_symlink("/dev/zero", module);
      const RunResult r = RunInstalled(t.args);
      EXPECT_EQ(r.code, t.code) << r.out;
      EXPECT_NE(r.out.find("The library '" + module.string() + "' cannot be loaded: not a regular file."),
                std::string::npos)
          << r.out;
    }
    fs::remove(module);
    WriteFile(module, whole);
  }
  EXPECT_FALSE(fs::exists(dir_ / "stamped.sig"));
  EXPECT_FALSE(fs::exists(dir_ / "cades.sig"));
  EXPECT_EQ(RunInstalled(stamped).code, 0u);
}

// A module whose bytes are not those the build installed is refused before the dynamic loader reads
// any of it, by name and with the reason, and never crashes the program: its dynamic section
// overwritten (the loader would follow its pointers), 64 bytes of its code changed (it would load
// and run), a library of another build whose constructor leaves a mark (it would run before any
// stamp is read), and the two modules swapped by name.
TEST_F(Installed, AlteredModulesAreRefusedByName) {
  InstallSigner();
  const std::vector<std::string> stamped = StampedArgs(), cades = CadesArgs();
  const struct Target {
    const char* file;
    const char* other;  // the other module
    const std::vector<std::string>& args;
    unsigned code;
  } targets[] = {{"libsigmora_http.so", "liborvell.so", stamped, 127},
                 {"liborvell.so", "libsigmora_http.so", cades, 0x20000065}};
  for (const Target& t : targets) {
    const fs::path module = prefix_ / Module(t.file);
    const std::string whole = ReadFile(module);
    const std::string other = ReadFile(prefix_ / Module(t.other));
    const struct Altered {
      const char* what;
      std::function<std::string()> bytes;
    } altered[] = {
        {"dynamic section overwritten",
         [&] {
           std::string b = whole;
           const auto [at, size] = SegmentRange(b, PT_DYNAMIC, 0);
           EXPECT_GT(size, 0u);
           b.replace(at, size, std::string(size, '\xff'));
           return b;
         }},
        {"64 bytes of code changed",
         [&] {
           std::string b = whole;
           const auto [at, size] = SegmentRange(b, PT_LOAD, PF_X);
           EXPECT_GT(size, 4096u);
           for (size_t i = at + size / 2; i < at + size / 2 + 64; ++i) b[i] = static_cast<char>(b[i] ^ 0x5a);
           return b;
         }},
        {"another build's library", [&] { return ReadFile(PLANTED_MODULE); }},
        {"the other module", [&] { return other; }},
    };
    for (const Altered& a : altered) {
      SCOPED_TRACE(std::string(t.file) + ": " + a.what);
      WriteFile(module, a.bytes());
      const RunResult r = RunInstalled(t.args);
      EXPECT_GE(r.status, 0) << "ended by a signal: " << r.out;
      EXPECT_EQ(r.code, t.code) << r.out;
      EXPECT_NE(r.out.find("The library '" + module.string() +
                           "' is not of this build of the program and is not used: the SHA-256 of what the dynamic "
                           "loader maps of it differs"),
                std::string::npos)
          << r.out;
    }
    WriteFile(module, whole);
  }
  EXPECT_FALSE(fs::exists(dir_ / "planted-module-ran"));
  EXPECT_FALSE(fs::exists(dir_ / "stamped.sig"));
  EXPECT_FALSE(fs::exists(dir_ / "cades.sig"));
  EXPECT_EQ(RunInstalled(stamped).code, 0u);
  EXPECT_EQ(RunInstalled(cades).code, 0u);
}

// As a package build treats the installed modules: their debug information moved to a file of its
// own and linked back (a -dbgsym package), compressed (dwz, where the module has any and dwz reads
// its form: it refuses clang's DWARF 5 of the sanitizer build), then
// stripped as debhelper strips shared objects. What the dynamic loader maps is unchanged, so both
// modules are still accepted; a change to it is still refused (AlteredModulesAreRefusedByName).
TEST_F(Installed, ModulesStrippedAsPackagesAreStillAccepted) {
  InstallSigner();
  for (const char* file : {"liborvell.so", "libsigmora_http.so"}) {
    const std::string m = Quote((prefix_ / Module(file)).string());
    const std::string debug = Quote((dir_ / (std::string(file) + ".debug")).string());
    const std::string before = ReadFile(prefix_ / Module(file));
    EXPECT_EQ(Shell("objcopy --only-keep-debug --compress-debug-sections " + m + " " + debug +
                    " && { ! readelf -SW " + m + " | grep -q '[.]debug_info' || ! command -v dwz >/dev/null || dwz " + m +
                    " || true; } && strip --remove-section=.comment --remove-section=.note --strip-unneeded " + m +
                    " && objcopy --add-gnu-debuglink=" + debug + " " + m + " && echo PACKAGED"),
              "PACKAGED\n");
    EXPECT_TRUE(ReadFile(prefix_ / Module(file)) != before) << file << " unchanged by the strip";
    EXPECT_NE(Shell("readelf -SW " + m).find(".gnu_debuglink"), std::string::npos) << file;
  }
  RunResult r = RunInstalled(StampedArgs());
  EXPECT_EQ(r.code, 0u) << r.out;
  r = RunInstalled(CadesArgs());
  EXPECT_EQ(r.code, 0u) << r.out;
}

// A file far larger than any module of this build at a module's name (here the module itself made
// sparse to 900 MiB or 10 GiB) is refused from its size, before any of it is read or copied, with
// the size in the line; the same module padded to exactly the limit the line names is still
// accepted (what the dynamic loader maps of it is unchanged).
TEST_F(Installed, AGiantModuleIsRefusedFromItsSize) {
  InstallSigner();
  const fs::path module = prefix_ / Module("libsigmora_http.so");
  const std::string whole = ReadFile(module);
  const std::string refused = "The library '" + module.string() + "' cannot be loaded: the file is too large for a module (";
  uint64_t limit = 0;
  for (const uint64_t size : {uint64_t{900} << 20, uint64_t{10} << 30}) {
    SCOPED_TRACE(size);
    fs::resize_file(module, size);
    const RunResult r = RunInstalled(StampedArgs());
    EXPECT_EQ(r.code, 1157u) << r.out;
    const std::string line = refused + std::to_string(size) + " bytes; at most ";
    const size_t at = r.out.find(line);
    ASSERT_NE(at, std::string::npos) << r.out;
    limit = std::stoull(r.out.substr(at + line.size()));
  }
  EXPECT_GE(limit, 2 * whole.size());
  EXPECT_LT(limit, uint64_t{900} << 20);
  EXPECT_FALSE(fs::exists(dir_ / "stamped.sig"));

  WriteFile(module, whole);
  fs::resize_file(module, limit + 1);
  RunResult r = RunInstalled(StampedArgs());
  EXPECT_EQ(r.code, 1157u) << r.out;
  EXPECT_NE(r.out.find(refused + std::to_string(limit + 1) + " bytes"), std::string::npos) << r.out;
  fs::resize_file(module, limit);
  r = RunInstalled(StampedArgs());
  EXPECT_EQ(r.code, 0u) << r.out;
}

// The accounts a debugger is tried as: the one running the tests and, where that is root, an
// ordinary one (uid 65534), as a user debugs the program: root's debugger reads any process, an
// ordinary account's only one that is still dumpable. For the ordinary account the test folder
// (the installed program, the state folders) becomes its own.
struct Account {
  std::string name;
  std::vector<std::string> prefix;  // the command that runs a program as the account
};

class Debugged : public Installed {
 protected:
  std::vector<Account> Accounts() {
    std::vector<Account> accounts = {{getuid() == 0 ? "root" : "this account", {}}};
    if (getuid() != 0) return accounts;
    // Where only root may trace (kernel.yama.ptrace_scope 2 or 3), an ordinary account cannot.
    const std::string scope = Shell("cat /proc/sys/kernel/yama/ptrace_scope");
    if (!scope.empty() && std::atoi(scope.c_str()) >= 2) {
      std::cout << "note: no ordinary account is tried: kernel.yama.ptrace_scope is " << scope;
      return accounts;
    }
    accounts.push_back({"uid 65534", {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"}});
    return accounts;
  }
  // Runs `tool` (a debugger's command line ending where the program's starts) on the installed
  // program with `args`, as `account`, bounded: a debugger that cannot follow may wait for good.
  RunResult Debug(const Account& account, const std::vector<std::string>& tool, const std::vector<std::string>& args) {
    if (!account.prefix.empty() && Shell("chown -R 65534:65534 . && echo OWNED") != "OWNED\n")
      ADD_FAILURE() << "the test folder cannot be given to uid 65534";
    std::vector<std::string> command = {"-s", "KILL", "120"};
    command.insert(command.end(), account.prefix.begin(), account.prefix.end());
    command.insert(command.end(), tool.begin(), tool.end());
    command.push_back(link_);
    command.insert(command.end(), args.begin(), args.end());
    return Exec("/usr/bin/timeout", command);
  }
  // The program's name on this machine, or empty.
  std::string Tool(const std::string& name) {
    const std::string path = Shell("command -v " + name);
    return path.empty() ? path : path.substr(0, path.size() - 1);
  }
};

// A debugger follows the program into its modules, as root and as an ordinary account: gdb, started
// on the installed program, reads the HTTP module by the name the dynamic loader holds for it, from
// its own process, stops at a function inside it that no symbol table of the program names, shows
// the call stack by function names, and runs the command to its end. (A name gdb cannot open from
// its own process leaves it blocked for good: the run is bounded and then killed with the program.)
// The program stays dumpable while a tracer started it: the ordinary account's gdb reads its /proc
// files (maps, memory, mount namespace), which a non-dumpable process keeps to root.
TEST_F(Debugged, ADebuggerFollowsTheProgramIntoItsModules) {
  const std::string gdb = Tool("gdb");
  if (gdb.empty()) GTEST_SKIP() << "gdb is not installed";
  InstallSigner();
  for (const Account& account : Accounts()) {
    SCOPED_TRACE(account.name);
    std::vector<std::string> args = StampedArgs();
    args[4] = account.prefix.empty() ? "stamped.sig" : "stamped-by-user.sig";
    const RunResult r = Debug(account,
                              {gdb, "-nx", "-batch", "-iex", "set debuginfod enabled off",
                               // A sanitizer build's leak check cannot run under a tracer.
                               "-iex", "set environment ASAN_OPTIONS=detect_leaks=0", "-ex", "set breakpoint pending on",
                               "-ex", "break platform::http::engine::Transfer::Start", "-ex", "run", "-ex", "bt", "-ex",
                               "delete", "-ex", "continue", "--args"},
                              args);
    if (r.out.find("ptrace: Operation not permitted") != std::string::npos)
      GTEST_SKIP() << "this system lets no debugger start a program as " << account.name;
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find("Permission denied"), std::string::npos) << r.out;
    // Stopped in the module (its frame #0 named, with its source line where the build has debug
    // information, with an address where it has only symbols) and the stack walked back into the
    // program.
    const size_t stop = r.out.find("\nBreakpoint 1, ");
    ASSERT_NE(stop, std::string::npos) << r.out;
    const std::string frame = r.out.substr(stop, r.out.find('\n', stop + 1) - stop);
    EXPECT_NE(frame.find(" platform::http::engine::Transfer::Start"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\n#1 "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("exited normally]"), std::string::npos) << r.out;
    EXPECT_TRUE(fs::exists(dir_ / args[4]));
  }
}

// strace and ltrace follow the program as root and as an ordinary account: strace -f shows the
// paths the program opens as strings (it reads them from the program's memory), and ltrace runs the
// command to its end, showing the strings a library call takes, where a program closed to its own
// account's tracer is killed by the breakpoints ltrace can no longer lift (SIGSEGV).
TEST_F(Debugged, StraceAndLtraceFollowTheProgram) {
  const std::string strace = Tool("strace"), ltrace = Tool("ltrace");
  if (strace.empty()) GTEST_SKIP() << "strace is not installed";
  InstallSigner();
  for (const Account& account : Accounts()) {
    SCOPED_TRACE(account.name);
    std::vector<std::string> args = StampedArgs();
    RunResult r = Debug(account, {strace, "-f", "-qq", "-e", "trace=openat", "-o", "trace.log"}, args);
    if (r.out.find("Operation not permitted") != std::string::npos)
      GTEST_SKIP() << "this system lets no tracer start a program as " << account.name << ": " << r.out;
    EXPECT_EQ(r.code, 0u) << r.out;
    const std::vector<std::string> paths = TracedPaths("libsigmora_http.so");
    ASSERT_FALSE(paths.empty()) << ReadFile(dir_ / "trace.log");
    EXPECT_EQ(paths.back(), (prefix_ / Module("libsigmora_http.so")).string());
    if (ltrace.empty() || SANITIZED) {
      // The sanitizers' run-time takes the library calls in the program itself, where ltrace sees
      // none.
      std::cout << "note: ltrace is not tried: " << (SANITIZED ? "a sanitizer build" : "not installed") << "\n";
      continue;
    }
    // Signed without a stamp: ltrace stops at each traced call of the program, which is slow.
    args = SignArgs("traced.sig");
    r = Debug(account, {ltrace, "-f", "-e", "fopen", "-o", "ltrace.log"}, args);
    const std::string log = ReadFile(dir_ / "ltrace.log");
    EXPECT_EQ(r.status, 0) << r.out << log;
    EXPECT_EQ(r.code, 0u) << r.out << log;
    EXPECT_EQ(log.find("SIGSEGV"), std::string::npos) << log;
    EXPECT_NE(log.find("fopen(\"doc.txt\""), std::string::npos) << log;
    EXPECT_NE(log.find("+++ exited (status 0) +++"), std::string::npos) << log;
  }
}

// A module changed on disk between its check and its load (here by a preloaded library, just
// before the program hands it to the dynamic loader): cut to nothing, or another library's bytes
// copied over it on the same inode. The checked copy is what is loaded: the command does its work,
// the library copied over never runs, and nothing faults.
TEST_F(Installed, AModuleChangedAfterItsCheckNeverRuns) {
  if (SANITIZED) GTEST_SKIP() << "the sanitizers' run-time must be the first library loaded";
  InstallSigner();
  const fs::path module = prefix_ / Module("libsigmora_http.so");
  const std::string whole = ReadFile(module);
  for (const std::string& how : {std::string("truncate"), std::string(PLANTED_MODULE)}) {
    SCOPED_TRACE(how);
    extraEnv_ = {std::string("LD_PRELOAD=") + REWRITE_PRELOAD, "REWRITE_MODULE=" + module.string(), "REWRITE=" + how};
    const RunResult r = RunInstalled(StampedArgs());
    EXPECT_GE(r.status, 0) << "ended by a signal: " << r.out;
    EXPECT_EQ(r.code, 0u) << r.out;
    EXPECT_NE(ReadFile(module), whole) << "the module was not rewritten";
    EXPECT_FALSE(fs::exists(dir_ / "planted-module-ran"));
    WriteFile(module, whole);
    fs::remove(dir_ / "stamped.sig");
  }
  extraEnv_.clear();
}

// unshare's options for a mount namespace of the test's own: root needs no user namespace, which
// the kernel refuses inside a chroot (where the package's tests may run); another account maps
// itself to root in one.
std::string MountNamespace() { return geteuid() == 0 ? "-m" : "-rm"; }

// Without /proc (a container or chroot that does not mount it) the program can neither find its
// own folder nor hand a checked module to the dynamic loader: the line says that /proc is missing,
// not that the module is. Run in a mount namespace of its own with /proc covered by an empty
// folder; skipped where the system lets no account make one.
TEST_F(Installed, WithoutProcTheLineSaysWhatIsMissing) {
  if (Shell("unshare " + MountNamespace() + " sh -c 'mount -t tmpfs none /proc && echo COVERED' 2>/dev/null") !=
      "COVERED\n")
    GTEST_SKIP() << "no mount namespace can be made here";
  InstallSigner();
  std::string line = "mount -t tmpfs none /proc && exec " + Quote(link_);
  for (const std::string& a : StampedArgs()) line += " " + Quote(a);
  const RunResult r = Exec("/usr/bin/unshare", {MountNamespace(), "/bin/sh", "-c", line});
  EXPECT_EQ(r.code, 1157u) << r.out;
  EXPECT_NE(r.out.find("The library 'libsigmora_http.so' cannot be loaded: /proc is not mounted"), std::string::npos)
      << r.out;
  EXPECT_FALSE(fs::exists(dir_ / "stamped.sig"));
}

// A /proc that is mounted but belongs to another PID namespace (a mount namespace entered from
// another container with nsenter -m) has no entry for the program: the line says that /proc does
// not show this process, not that it is missing. Made with a mount namespace of its own whose /proc
// a process of a PID namespace of its own mounts and leaves; skipped where no account may make
// them.
TEST_F(Installed, WithAnotherNamespacesProcTheLineSaysSo) {
  const std::string make = "unshare " + MountNamespace() +
                           " sh -c 'unshare -pf mount -t proc proc /proc && test ! -e /proc/self && echo MADE'";
  if (Shell(make + " 2>/dev/null") != "MADE\n") GTEST_SKIP() << "no PID and mount namespaces can be made here";
  InstallSigner();
  std::string line = "unshare -pf mount -t proc proc /proc && exec " + Quote(link_);
  for (const std::string& a : StampedArgs()) line += " " + Quote(a);
  const RunResult r = Exec("/usr/bin/unshare", {MountNamespace(), "/bin/sh", "-c", line});
  EXPECT_EQ(r.code, 1157u) << r.out;
  EXPECT_NE(r.out.find("The library 'libsigmora_http.so' cannot be loaded: /proc does not show this process"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("not mounted"), std::string::npos) << r.out;
  EXPECT_FALSE(fs::exists(dir_ / "stamped.sig"));
}

// The user's file-size limit (ulimit -f, set here with setrlimit for the runs) never ends a run
// without a line: the copy of a module into memory, which counts against it, is refused naming the
// limit and the module's size, and an output that would grow past it fails with a line naming the
// limit, its earlier content kept (no SIGXFSZ: the process ends with a status and its last line).
TEST_F(Installed, TheFileSizeLimitEndsNoRunWithoutALine) {
  InstallSigner();
  const uint64_t module = fs::file_size(prefix_ / Module("libsigmora_http.so"));
  WriteFile(dir_ / "big.txt", std::string(256 << 10, 'x'));
  WriteFile(dir_ / "big.sig", "earlier");
  std::vector<std::string> bigArgs = SignArgs("big.sig");
  bigArgs[3] = "big.txt";
  struct Case {
    const char* what;
    uint64_t limit;
    std::vector<std::string> args;
    uint32_t code;
    std::string line;
  } cases[] = {
      {"the module's copy", module / 2, StampedArgs(), 1157,
       "The library '" + (prefix_ / Module("libsigmora_http.so")).string() +
           "' cannot be loaded: the file-size limit of this process (ulimit -f: " + std::to_string(module / 2) +
           " bytes) is below the module's size (" + std::to_string(module) + " bytes)"},
      {"an output", 64 << 10, bigArgs, 223,
       "A write was stopped by the file-size limit of this process (ulimit -f): 65536 bytes.\n"
       "Error: 'big.sig': The file size exceeds the limit allowed and cannot be saved."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    struct rlimit old {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    struct rlimit low = old;
    low.rlim_cur = c.limit;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &low), 0);
    const RunResult r = RunInstalled(c.args);
    setrlimit(RLIMIT_FSIZE, &old);
    EXPECT_GE(r.status, 0) << "ended by a signal: " << r.out;
    EXPECT_EQ(r.code, c.code) << r.out;
    EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out;
  }
  EXPECT_FALSE(fs::exists(dir_ / "stamped.sig"));
  EXPECT_EQ(ReadFile(dir_ / "big.sig"), "earlier");
}

// No installed file names the folders it was built from: the sources, the generated sources and
// the objects are named relative to them, so the same sources give the same files anywhere.
TEST_F(Installed, NoBuildPathInInstalledFiles) {
  if (SANITIZED) GTEST_SKIP() << "the sanitizers record the full source path of every check they compile in";
  for (const std::string& file : Installs()) {
    SCOPED_TRACE(file);
    const std::string bytes = ReadFile(prefix_ / file);
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(bytes.find(SIGMORA_SOURCE_DIR), std::string::npos);
    EXPECT_EQ(bytes.find(SIGMORA_BINARY_DIR), std::string::npos);
  }
}

// As a distribution's hardening check reads them: every installed binary bound fully at start
// with read-only relocations, stack canaries, fortified calls, no executable stack; the program
// position-independent, and exporting nothing but what the two modules bind to.
TEST_F(Installed, BinariesAreHardenedAndExportOnlyWhatModulesUse) {
  for (const std::string& file : Installs()) {
    SCOPED_TRACE(file);
    const std::string path = Quote((prefix_ / file).string());
    const std::string dynamic = Shell("readelf -dW " + path);
    EXPECT_NE(dynamic.find("BIND_NOW"), std::string::npos);
    const std::string segments = Shell("readelf -lW " + path);
    EXPECT_NE(segments.find("GNU_RELRO"), std::string::npos);
    const std::string stack = Shell("readelf -lW " + path + " | grep GNU_STACK");
    EXPECT_NE(stack.find(" RW "), std::string::npos) << stack;
    const std::set<std::string> imports = Words(Shell("nm -D --undefined-only --format=just-symbols " + path));
    EXPECT_TRUE(imports.count("__stack_chk_fail@GLIBC_2.4")) << "no stack protector";
    if (!SANITIZED) {
      EXPECT_TRUE(std::any_of(imports.begin(), imports.end(), [](const std::string& s) {
        return s.rfind("__", 0) == 0 && s.find("_chk@") != std::string::npos && s.rfind("__stack_chk", 0) != 0;
      })) << "no fortified call";
    }
    if (file.rfind(std::string(INSTALL_BINDIR) + "/", 0) == 0) {
      EXPECT_NE(dynamic.find("PIE"), std::string::npos);
    }
  }

  if (SANITIZED) GTEST_SKIP() << "the sanitizers' run-times export their interceptors from the program";
  std::set<std::string> bound;
  for (const char* module : {"liborvell.so", "libsigmora_http.so"})
    for (std::string s :
         Words(Shell("nm -D --undefined-only --format=just-symbols " + Quote((prefix_ / Module(module)).string()))))
      bound.insert(s.substr(0, s.find('@')));
  const std::set<std::string> exported = Words(
      Shell("nm -D --defined-only --format=just-symbols " + Quote((prefix_ / INSTALL_BINDIR / "sigmora").string())));
  std::vector<std::string> extra;
  for (const std::string& s : exported)
    if (!bound.count(s) && s != "_IO_stdin_used") extra.push_back(s);
  EXPECT_TRUE(extra.empty()) << extra.size() << " exported that no module binds to, such as " << extra.front();
  // The platform the CAdES library shares with the program is among them.
  EXPECT_TRUE(exported.count("_Z12GetLastErrorv"));
}

// The objects of the ASN.1 object sets make one control for any type, so the program carries the
// control class (virtual table, type information, methods) only of the types it names itself: none
// for an extension or an attribute it reaches only through the objects.
TEST_F(Installed, ProgramCarriesNoControlClassOfTypesOnlyObjectsReach) {
  if (SANITIZED) GTEST_SKIP() << "the sanitizer and fuzz builds keep every class";
  const std::string symbols =
      Shell("nm -C --defined-only " + Quote((prefix_ / INSTALL_BINDIR / "sigmora").string()));
  ASSERT_NE(symbols.find("vtable for asn1data::ASN1C_"), std::string::npos) << "no symbols to look at";
  for (const char* type : {"FreshestCRL", "CertificateValues"})
    EXPECT_EQ(symbols.find(std::string("vtable for asn1data::ASN1C_") + type + "\n"), std::string::npos) << type;
}

}  // namespace
