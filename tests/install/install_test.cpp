// The installed program: `cmake --install` into a temporary prefix, the program reached through an
// absolute symbolic link in another folder, as a program is put on PATH. Its modules are found
// through its real file and nowhere else; a module of another build is refused by name; every
// installed binary is hardened; the program exports only what its modules bind to.
#include <algorithm>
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
    prefix_ = dir_ / "prefix";
    const std::string install = Quote(CMAKE_EXE) + " --install " + Quote(SIGMORA_BINARY_DIR) + " --prefix " +
                                Quote(prefix_.string()) + " >/dev/null && echo INSTALLED";
    ASSERT_EQ(Shell(install), "INSTALLED\n");
    // On PATH elsewhere, by a link to the installed file.
    fs::create_directories(dir_ / "path");
    link_ = (dir_ / "path/sigmora").string();
    fs::create_symlink(prefix_ / "bin/sigmora", link_);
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

  fs::path prefix_;
  std::string link_;
};

// What is installed, and that the installed program, reached through the link, loads both modules
// (all their symbols bound at once) and reaches the servers: a time stamp over HTTP, a CAdES-X
// Long Type 1 signature through the CAdES library.
TEST_F(Installed, ThroughALinkBothModulesServe) {
  EXPECT_EQ(Installs(), (std::vector<std::string>{"bin/sigmora", "bin/sigmora-platform", "lib/liborvell.so",
                                                  "lib/libsigmora_http.so"}));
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

  fs::remove(prefix_ / "lib/libsigmora_http.so");
  r = RunInstalled(args, true);
  EXPECT_EQ(r.code, 1157u) << r.out;
  EXPECT_NE(r.out.find("\nwinhttp.dll not found!\n"), std::string::npos) << r.out;
  const std::vector<std::string> looked = TracedPaths("libsigmora_http.so");
  EXPECT_EQ(looked, (std::vector<std::string>{(prefix_ / "bin/libsigmora_http.so").string(),
                                              (prefix_ / "lib/libsigmora_http.so").string()}));

  // The CAdES library likewise: the install's, never the planted one.
  args = SignArgs("cades.sig");
  args.insert(args.end(), {"-xlongtype1", "-cadesTSA", tsa_ + "/tsa"});
  fs::rename(prefix_ / "lib/liborvell.so", dir_ / "kept.so");
  r = RunInstalled(args, true);
  EXPECT_EQ(r.code, 0x20000065u) << r.out;
  EXPECT_NE(r.out.find("Can't open file 'orvell library'."), std::string::npos) << r.out;
  EXPECT_EQ(TracedPaths("liborvell.so"), (std::vector<std::string>{(prefix_ / "bin/liborvell.so").string(),
                                                                    (prefix_ / "lib/liborvell.so").string()}));
  EXPECT_FALSE(fs::exists(dir_ / "planted-module-ran"));
}

// A module of another build in the install is refused, naming its file, before any of it is used.
TEST_F(Installed, AnotherBuildsModuleIsRefusedByName) {
  InstallSigner();
  fs::copy_file(ORVELL_STUB_OTHER_BUILD, prefix_ / "lib/liborvell.so", fs::copy_options::overwrite_existing);
  std::vector<std::string> args = SignArgs("cades.sig");
  args.insert(args.end(), {"-xlongtype1", "-cadesTSA", tsa_ + "/tsa"});
  RunResult r = RunInstalled(args);
  EXPECT_EQ(r.code, 0x20000065u) << r.out;
  const std::string refused =
      "The library '" + (prefix_ / "lib/liborvell.so").string() + "' is not of this build of the program and is not used.";
  EXPECT_NE(r.out.find(refused), std::string::npos) << r.out;
  EXPECT_FALSE(fs::exists(dir_ / "cades.sig"));

  // An HTTP module without this build's stamp (here: that library under the module's name).
  fs::copy_file(prefix_ / "lib/liborvell.so", prefix_ / "lib/libsigmora_http.so", fs::copy_options::overwrite_existing);
  args = SignArgs("stamped.sig");
  args.push_back("-sd" + tsa_ + "/tsa");
  r = RunInstalled(args);
  EXPECT_EQ(r.code, 127u) << r.out;
  EXPECT_NE(r.out.find("The library '" + (prefix_ / "lib/libsigmora_http.so").string() + "' is not of this build"),
            std::string::npos)
      << r.out;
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
    if (file.rfind("bin/", 0) == 0) {
      EXPECT_NE(dynamic.find("PIE"), std::string::npos);
    }
  }

  if (SANITIZED) GTEST_SKIP() << "the sanitizers' run-times export their interceptors from the program";
  std::set<std::string> bound;
  for (const char* module : {"lib/liborvell.so", "lib/libsigmora_http.so"})
    for (std::string s : Words(Shell("nm -D --undefined-only --format=just-symbols " +
                                     Quote((prefix_ / module).string()))))
      bound.insert(s.substr(0, s.find('@')));
  const std::set<std::string> exported =
      Words(Shell("nm -D --defined-only --format=just-symbols " + Quote((prefix_ / "bin/sigmora").string())));
  std::vector<std::string> extra;
  for (const std::string& s : exported)
    if (!bound.count(s) && s != "_IO_stdin_used") extra.push_back(s);
  EXPECT_TRUE(extra.empty()) << extra.size() << " exported that no module binds to, such as " << extra.front();
  // The platform the CAdES library shares with the program is among them.
  EXPECT_TRUE(exported.count("_Z12GetLastErrorv"));
}

}  // namespace
