// Power cuts, as a disk sees them. A kill keeps the page cache: everything the killed run wrote is
// still read back by the next run, so a kill cannot show a flush that is missing. Here the run
// records its file calls (the preloaded library's SIGMORA_RECORD), and the test rebuilds the state
// folders as a disk would hold them had the power gone after call n, then runs the next command
// (which recovers) and checks what the state owes: before the change or after it, never a mix; no
// journal, temporary or key left over; after it once the run has said it is done; and the state
// never wedged (a hash works beside what the cut left, and a listing recovers and works).
//
// The disk model (pessimistic; ALICE and CrashMonkey test file systems the same way):
// - a file's bytes, size and mode are on disk as they were at its last fsync or fdatasync before
//   the cut; a file made by the run and never flushed is empty;
// - a name (made, removed, renamed, linked; a folder made or removed) is on disk only when its
//   folder was flushed after it and before the cut: a folder flushed holds on disk the names it
//   held then. A rename is atomic: when either of its two folders is flushed, both of its names
//   are as the run left them;
// - syncfs and sync put everything on disk; sync_file_range promises nothing.
// The same cut is also judged with every name the run made before it on disk (a file system that
// wrote its journal of names on its own) and the files' bytes still only as far as flushed: the
// names may reach the disk at any time, the bytes only when flushed. And with the names of the
// journal folders alone gone ahead (a removed commit record on disk, the other folders' names not
// yet): what must be on disk before a record or journal goes must have been flushed first.
//
// Between two flushes the first disk does not change, and the others change only with a name: the
// cuts judged are those where a disk differs from the cut before (every flush boundary, then the
// points between, within a budget, spread evenly and always the same). Each judged cut runs the
// command again, killed after call n with the record on, so that the rebuilt folders keep the very
// files (their inode numbers) the journal names; a file that lost its last name meanwhile is kept
// alive by the library for the rebuild. The recovery of a change cut short is cut in turn.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include "tests/commands/state_snapshot.h"

namespace e2e {
namespace {

// The test's own files in the test folder: never state, never rebuilt.
bool Fixture(const std::string& topName) { return topName.rfind(".fault", 0) == 0 || topName == ".stdin"; }

// What a folder holds, the test's own files left out.
Snapshot Take(const fs::path& root) {
  return TakeSnapshot(root, [](const std::string& rel, const std::string&) { return Fixture(rel.substr(0, rel.find('/'))); });
}

std::string Unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// The files and folders of the test folder as the run's calls left them (in memory) and as the
// disk holds them (durable), by inode.
class Disk {
 public:
  enum class View {
    kFlushed,        // names and bytes as far as flushed
    kAllNames,       // every name made, bytes as far as flushed
    kJournalsFirst,  // every name made in a journal folder, the other names and all bytes as far as flushed
  };

  // Everything in the folder as it is now, taken as on disk.
  explicit Disk(const fs::path& root) {
    struct stat st {};
    lstat(root.c_str(), &st);
    top_ = Add(st, "");
    Walk(root, top_, true);
  }

  // Plays the recorded calls numbered up to `last` (all: -1).
  void Play(const std::string& record, long last = -1) {
    std::istringstream lines(record);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream in(line);
      std::string kind;
      long n = 0;
      in >> kind >> n;
      if (last >= 0 && n > last) break;
      Apply(kind, in, line);
    }
  }

  // What the view holds, by relative path: the node of each file and folder.
  std::map<std::string, int> Tree(View view) const {
    std::map<std::string, int> out;
    const std::map<int, std::map<std::string, int>> carried = CarriedByJournals(view);
    std::function<void(int, const std::string&, int, bool)> walk = [&](int folder, const std::string& prefix, int depth,
                                                                        bool allNames) {
      if (depth > 40) return;
      const Node& f = nodes_[folder];
      const auto moved = carried.find(folder);
      for (const auto& [name, id] : allNames ? f.names : moved != carried.end() ? moved->second : f.durableNames) {
        if (prefix.empty() && Fixture(name)) continue;
        const std::string path = prefix + name;
        out[path] = id;
        if (nodes_[id].folder)
          walk(id, path + "/", depth + 1, allNames || (view == View::kJournalsFirst && name == ".journal"));
      }
    };
    walk(top_, "", 0, view == View::kAllNames);
    return out;
  }

  // With the journals' names gone ahead, a rename between a journal folder and another folder goes
  // with them whole (a rename is atomic): the names of the other folders that such renames carry,
  // by folder, as the run left them and the rest as far as flushed.
  std::map<int, std::map<std::string, int>> CarriedByJournals(View view) const {
    std::map<int, std::map<std::string, int>> out;
    if (view != View::kJournalsFirst) return out;
    std::set<int> journal;
    std::function<void(int, int, bool)> mark = [&](int folder, int depth, bool in) {
      if (depth > 40) return;
      if (in) journal.insert(folder);
      for (const auto& [name, id] : nodes_[folder].names)
        if (nodes_[id].folder) mark(id, depth + 1, in || name == ".journal");
    };
    mark(top_, 0, false);
    for (const auto& [a, nameA, b, nameB] : renames_) {
      if (journal.count(a) == journal.count(b)) continue;
      const auto& [other, name] = journal.count(a) ? std::pair<int, std::string>{b, nameB} : std::pair<int, std::string>{a, nameA};
      const auto at = out.try_emplace(other, nodes_[other].durableNames).first;
      const auto now = nodes_[other].names.find(name);
      if (now == nodes_[other].names.end()) at->second.erase(name);
      else at->second[name] = now->second;
    }
    return out;
  }

  // The view, as text to compare cuts by.
  std::string Describe(View view) const {
    std::string out;
    for (const auto& [path, id] : Tree(view)) {
      const Node& n = nodes_[id];
      out += path + (n.folder ? "/" : " " + std::to_string(std::hash<std::string>()(n.durable)) + " " +
                                          std::to_string(n.durableMode)) +
             "\n";
    }
    return out;
  }

  // Empty, or what the record held that this model does not take.
  const std::string& problem() const { return problem_; }

  // Checks that the folder holds what the record says the calls made (else the record missed a
  // call): the same names, inodes, bytes and modes. Empty when it does; else the first difference.
  std::string CheckAgainst(const fs::path& root) const {
    const std::map<std::string, int> model = Tree(View::kAllNames);
    std::set<std::string> seen;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
      const std::string rel = fs::relative(it->path(), root).string();
      if (Fixture(rel.substr(0, rel.find('/')))) {
        if (it->is_directory() && rel.find('/') == std::string::npos) it.disable_recursion_pending();
        continue;
      }
      seen.insert(rel);
      auto found = model.find(rel);
      if (found == model.end()) return "the folder holds " + rel + ", which the record never made";
      const Node& n = nodes_[found->second];
      struct stat st {};
      lstat(it->path().c_str(), &st);
      if (st.st_ino != n.ino) return rel + " is another inode than the record's";
      if (S_ISDIR(st.st_mode) != n.folder) return rel + " is of another type than the record's";
      if (!n.folder && ReadFile(it->path()) != n.data) return rel + " holds other bytes than the record wrote";
      if (!n.folder && (st.st_mode & 07777) != n.mode) return rel + " has another mode than the record's";
    }
    for (const auto& [path, id] : model)
      if (!seen.count(path)) return "the record made " + path + ", which the folder does not hold";
    return "";
  }

  // Rebuilds the folder in place as the view holds it: the files the view names, linked from where
  // they are (or from `kept`, where the library linked the files that lost their last name), with
  // the bytes and modes the disk holds; the folders made anew. False (a failure added) when it
  // could not.
  bool Rebuild(const fs::path& root, const fs::path& kept, View view) const {
    const std::map<std::string, int> target = Tree(view);
    fs::create_directories(kept);
    // Every file the run left named is kept by its inode number as well.
    for (const auto& [path, id] : Tree(View::kAllNames)) {
      if (nodes_[id].folder) continue;
      const fs::path keep = kept / std::to_string(nodes_[id].ino);
      if (::link((root / path).c_str(), keep.c_str()) != 0 && errno != EEXIST) {
        ADD_FAILURE() << "cannot keep " << path << ": " << std::strerror(errno);
        return false;
      }
    }
    const fs::path fresh = root / ".fault-rebuilt";
    fs::remove_all(fresh);
    fs::create_directory(fresh);
    std::set<int> files;
    for (const auto& [path, id] : target) {  // a folder comes before what it holds
      const Node& n = nodes_[id];
      if (n.folder) {
        fs::create_directory(fresh / path);
        continue;
      }
      const fs::path keep = kept / std::to_string(n.ino);
      if (::link(keep.c_str(), (fresh / path).c_str()) != 0) {
        ADD_FAILURE() << "the file of " << path << " (inode " << n.ino << ") is gone: " << std::strerror(errno);
        return false;
      }
      files.insert(id);
    }
    for (const int id : files) {
      const Node& n = nodes_[id];
      const fs::path keep = kept / std::to_string(n.ino);
      ::chmod(keep.c_str(), 0600);  // writable by the test whatever its mode
      const int fd = ::open(keep.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
      const bool ok = fd >= 0 && ::write(fd, n.durable.data(), n.durable.size()) == static_cast<ssize_t>(n.durable.size()) &&
                      ::fchmod(fd, n.durableMode) == 0;
      if (fd >= 0) ::close(fd);
      if (!ok) {
        ADD_FAILURE() << "cannot write the file of inode " << n.ino << ": " << std::strerror(errno);
        return false;
      }
    }
    for (auto it = target.rbegin(); it != target.rend(); ++it)
      if (nodes_[it->second].folder) ::chmod((fresh / it->first).c_str(), nodes_[it->second].mode);
    // The rebuilt folders take the place of what the run left.
    const fs::path old = root / ".fault-old";
    fs::remove_all(old);
    fs::create_directory(old);
    for (const auto& e : fs::directory_iterator(root))
      if (!Fixture(e.path().filename().string())) fs::rename(e.path(), old / e.path().filename());
    for (const auto& e : fs::directory_iterator(fresh)) fs::rename(e.path(), root / e.path().filename());
    fs::remove_all(old);
    fs::remove_all(fresh);
    fs::remove_all(kept);
    return true;
  }

 private:
  struct Node {
    bool folder = false;
    unsigned long long ino = 0;
    std::string data, durable;  // a file's bytes: in memory, on disk
    unsigned mode = 0, durableMode = 0;
    std::map<std::string, int> names, durableNames;  // a folder's names: in memory, on disk
  };

  int Add(const struct stat& st, std::string data) {
    Node n;
    n.folder = S_ISDIR(st.st_mode);
    n.ino = st.st_ino;
    n.mode = n.durableMode = st.st_mode & 07777;
    n.data = n.durable = std::move(data);
    nodes_.push_back(std::move(n));
    live_[st.st_ino] = static_cast<int>(nodes_.size() - 1);
    return static_cast<int>(nodes_.size() - 1);
  }

  void Walk(const fs::path& at, int folder, bool top) {
    for (const auto& e : fs::directory_iterator(at)) {
      const std::string name = e.path().filename().string();
      if (top && Fixture(name)) continue;
      struct stat st {};
      lstat(e.path().c_str(), &st);
      if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
        problem_ = "a link or special file in the test folder: " + e.path().string();
        continue;
      }
      auto known = live_.find(st.st_ino);
      const int id = known != live_.end() ? known->second : Add(st, S_ISREG(st.st_mode) ? ReadFile(e.path()) : "");
      nodes_[folder].names[name] = nodes_[folder].durableNames[name] = id;
      if (S_ISDIR(st.st_mode)) Walk(e.path(), id, false);
    }
  }

  // The node of a known inode number; -1 for a file or folder outside the test folder.
  int Known(unsigned long long ino) const {
    auto it = live_.find(ino);
    return it == live_.end() ? -1 : it->second;
  }

  void FlushFolder(int id) {
    Node& f = nodes_[id];
    f.durableNames = f.names;
    // A rename between two folders is on disk whole once either is flushed.
    for (auto it = renames_.begin(); it != renames_.end();) {
      const auto& [a, nameA, b, nameB] = *it;
      if (a != id && b != id) {
        ++it;
        continue;
      }
      for (const auto& [other, name] : {std::pair<int, std::string>{a, nameA}, {b, nameB}}) {
        Node& o = nodes_[other];
        auto now = o.names.find(name);
        if (now == o.names.end()) o.durableNames.erase(name);
        else o.durableNames[name] = now->second;
      }
      it = renames_.erase(it);
    }
  }

  void Flush(int id) {
    Node& n = nodes_[id];
    if (n.folder) {
      FlushFolder(id);
    } else {
      n.durable = n.data;
      n.durableMode = n.mode;
    }
  }

  void Apply(const std::string& kind, std::istringstream& in, const std::string& line) {
    unsigned long long a = 0, b = 0, ino = 0;
    std::string name, name2;
    if (kind == "C" || kind == "L") {
      in >> a >> name >> ino;
      const int parent = Known(a);
      if (parent < 0) return;  // outside the test folder
      int id = -1;
      if (kind == "C") {
        unsigned mode = 0;
        std::string type;
        in >> std::oct >> mode >> std::dec >> type;
        if (type == "l") {
          problem_ = "a link made: " + line;
          return;
        }
        struct stat st {};
        st.st_ino = ino;
        st.st_mode = mode | (type == "d" ? S_IFDIR : S_IFREG);
        id = Add(st, "");
        nodes_[id].durable.clear();
      } else {
        id = Known(ino);
        if (id < 0) {
          problem_ = "a name for a file the record never made: " + line;
          return;
        }
      }
      nodes_[parent].names[Unhex(name)] = id;
    } else if (kind == "X") {
      unsigned mode = 0;
      in >> ino >> std::oct >> mode;
      struct stat st {};
      st.st_ino = ino;
      st.st_mode = mode | S_IFREG;
      Add(st, "");
    } else if (kind == "U") {
      in >> a >> name;
      if (const int parent = Known(a); parent >= 0) nodes_[parent].names.erase(Unhex(name));
    } else if (kind == "R") {
      int exchange = 0;
      in >> a >> name >> b >> name2 >> exchange;
      const int from = Known(a), to = Known(b);
      if (from < 0 && to < 0) return;
      if (from < 0 || to < 0) {
        problem_ = "a rename into or out of the test folder: " + line;
        return;
      }
      name = Unhex(name);
      name2 = Unhex(name2);
      auto& src = nodes_[from].names;
      auto& dst = nodes_[to].names;
      if (!src.count(name) || (exchange && !dst.count(name2))) {
        problem_ = "a rename of a name the record does not hold: " + line;
        return;
      }
      const int moved = src[name];
      if (exchange) {
        src[name] = dst[name2];
      } else {
        src.erase(name);
      }
      dst[name2] = moved;
      if (from != to) renames_.push_back({from, name, to, name2});
    } else if (kind == "W") {
      long long at = 0;
      std::string hex;
      in >> ino >> at >> hex;
      if (const int id = Known(ino); id >= 0) {
        const std::string bytes = Unhex(hex);
        std::string& data = nodes_[id].data;
        if (data.size() < static_cast<size_t>(at) + bytes.size()) data.resize(static_cast<size_t>(at) + bytes.size());
        data.replace(static_cast<size_t>(at), bytes.size(), bytes);
      }
    } else if (kind == "Z") {
      long long size = 0;
      in >> ino >> size;
      if (const int id = Known(ino); id >= 0) nodes_[id].data.resize(static_cast<size_t>(size));
    } else if (kind == "M") {
      unsigned mode = 0;
      in >> ino >> std::oct >> mode;
      if (const int id = Known(ino); id >= 0) nodes_[id].mode = mode;
    } else if (kind == "S") {
      in >> ino;
      if (const int id = Known(ino); id >= 0) Flush(id);
    } else if (kind == "A") {
      for (size_t id = 0; id < nodes_.size(); ++id) Flush(static_cast<int>(id));
    } else if (kind != "P") {
      problem_ = "a line the model does not know: " + line;
    }
  }

  std::vector<Node> nodes_;
  std::map<unsigned long long, int> live_;  // inode number -> its node now (numbers are reused)
  std::vector<std::tuple<int, std::string, int, std::string>> renames_;  // between two folders, not yet on disk
  int top_ = -1;
  std::string problem_;
};

struct Case {
  const char* name;
  void (*setUp)(class PowerCuts& t);
  bool platformTool;              // sigmora-platform rather than sigmora
  std::vector<std::string> args;  // "@name" is the PKI's file `name`
  bool varies;                    // new keys: a result is compared by names and modes only
  bool recovery = false;          // a power cut strikes the recovery of a change cut short as well
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// How many cuts one run is judged at, at most: the flush boundaries first, then the points between.
constexpr size_t kCutBudget = 8;
constexpr size_t kRecoveryCutBudget = 4;

using Cut = std::pair<long, Disk::View>;

// The cuts of a recorded run (`record`, `calls` calls, from the folders `start` held) where a
// disk differs from the cut before: every one where the flushed disk changes (spread evenly over
// `budget` when there are more), then a few where the journals' names alone went ahead, then the
// points between where all names did, as many as the budget leaves room for; and the cut once the
// run has ended.
std::vector<Cut> CutsOf(const Disk& start, const std::string& record, long calls, size_t budget) {
  std::vector<Cut> flushed, named, journals;
  Disk disk(start);
  std::istringstream lines(record);
  std::string pending;
  std::string shown[3] = {disk.Describe(Disk::View::kFlushed), disk.Describe(Disk::View::kAllNames),
                          disk.Describe(Disk::View::kJournalsFirst)};
  std::getline(lines, pending);
  for (long n = 1; n <= calls; ++n) {
    while (!pending.empty() && std::stol(pending.substr(2)) <= n) {
      disk.Play(pending + "\n");
      if (!std::getline(lines, pending)) pending.clear();
    }
    for (const Disk::View view : {Disk::View::kFlushed, Disk::View::kAllNames, Disk::View::kJournalsFirst}) {
      std::string now = disk.Describe(view);
      if (now == shown[static_cast<int>(view)]) continue;
      shown[static_cast<int>(view)] = std::move(now);
      (view == Disk::View::kFlushed ? flushed : view == Disk::View::kAllNames ? named : journals).emplace_back(n, view);
    }
  }
  const auto spread = [](std::vector<Cut>& all, size_t most) {
    if (all.size() <= most) return;
    std::vector<Cut> some;
    for (size_t i = 0; i < most; ++i) some.push_back(all[most == 1 ? 0 : i * (all.size() - 1) / (most - 1)]);
    all = std::move(some);
  };
  spread(flushed, budget);
  spread(journals, std::min<size_t>(3, budget - flushed.size()));
  spread(named, budget - flushed.size() - journals.size());
  std::vector<Cut> cuts = flushed;
  cuts.insert(cuts.end(), journals.begin(), journals.end());
  cuts.insert(cuts.end(), named.begin(), named.end());
  if (flushed.empty() || flushed.back().first != calls) cuts.emplace_back(calls, Disk::View::kFlushed);
  return cuts;
}

class PowerCuts : public Commands, public ::testing::WithParamInterface<Case> {
 public:
  void SetUp() override {
    SKIP_WITHOUT_PRELOAD();
    Commands::SetUp();
  }
  using Commands::Import;
  using Commands::InstallPki;
  const fs::path& dir() const { return dir_; }

 protected:
  // One run of the case with its calls recorded, killed before call `killAt` (0: none).
  RunResult RunRecorded(const Case& c, long killAt) {
    fs::remove(Record());
    fs::remove_all(Kept());
    fs::create_directories(Kept());
    extraEnv_ = {"LD_PRELOAD=" + std::string(FILE_SHIM_LIBRARY), "SHIM_AT=" + std::to_string(killAt), "SHIM_ACTION=kill",
                 "SHIM_REPORT=" + (dir_ / ".fault-report").string(), "SIGMORA_RECORD=" + Record().string(),
                 "SIGMORA_RECORD_KEEP=" + Kept().string(), MadeKeys()};
    std::vector<std::string> args;
    for (const std::string& a : c.args) args.push_back(a[0] == '@' ? P(a.substr(1)) : a);
    RunResult r = Exec(c.platformTool ? SIGMORA_PLATFORM_EXE : SIGMORA_EXE, args);
    extraEnv_.clear();
    if (c.platformTool) r.code = r.status == 0 ? 0 : 0xFFFFFFFF;
    return r;
  }
  fs::path Record() const { return dir_ / ".fault-record"; }
  fs::path Kept() const { return dir_ / ".fault-kept"; }

  // The test folder's state, copied to `to` (emptied first), or put back from it.
  void Save(const fs::path& to) {
    fs::remove_all(to);
    fs::create_directories(to);
    for (auto& e : fs::directory_iterator(dir_))
      if (!Fixture(e.path().filename().string()))
        fs::copy(e.path(), to / e.path().filename(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  }
  void Restore(const fs::path& from) {
    std::vector<fs::path> doomed;
    for (auto& e : fs::directory_iterator(dir_))
      if (!Fixture(e.path().filename().string())) doomed.push_back(e.path());
    for (const fs::path& p : doomed) fs::remove_all(p);
    for (auto& e : fs::directory_iterator(from))
      fs::copy(e.path(), dir_ / e.path().filename(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  }
  bool JournalStands() const {
    return fs::exists(dir_ / "user/.journal/record") || fs::exists(dir_ / "machine/.journal/record");
  }

  // What the cuts of one command found.
  struct Outcome {
    bool undone = false, done = false;
    Snapshot clean;  // what its run without a cut left
  };

  // Puts the folders as the disk `view` holds them had the power gone after call n (of `calls`) of
  // `c`, run from the folders `start` puts in place: the run killed after call n with its record
  // on, then the folders rebuilt from it in place (the very files, by inode). False (with failures
  // added) when it could not.
  bool CutAt(const Case& c, const std::function<void()>& start, long n, long calls, Disk::View view,
             const std::string& where) {
    // A run's count of calls may differ from the run the cuts were chosen by (a lock file taken back,
    // a wait that polls): a kill the run never reached is no cut, and the cut is made again.
    std::optional<Disk> disk;
    for (int tries = 0;; ++tries) {
      start();
      disk.emplace(dir_);
      RunRecorded(c, n < calls ? n + 1 : 0);
      if (n >= calls || tries == 4 || ReadFile(dir_ / ".fault-report").find("hit=1") != std::string::npos) break;
    }
    disk->Play(ReadFile(Record()), n);
    EXPECT_EQ(disk->problem(), "") << where;
    EXPECT_EQ(disk->CheckAgainst(dir_), "") << where << ": the record missed a call";
    return !HasFailure() && disk->Rebuild(dir_, Kept(), view);
  }

  // Runs `c` from the folders `start` puts in place, recorded, then once per cut: the folders as
  // the disk holds them (CutAt), and the next run judged. Every state it finds is `before` or
  // `after` (`varies`: by names and modes), and at the cut once the run has ended it is what the
  // run without a cut left. `rebuilt` sees each rebuilt folder (and the run's count of calls)
  // before the next run.
  Outcome CutEverywhere(const Case& c, const std::function<void()>& start, const Snapshot& before,
                        const Snapshot& after, bool varies, size_t budget,
                        const std::function<void(const Cut&, long calls)>& rebuilt = {}) {
    Outcome out;
    start();
    const Disk first(dir_);
    const RunResult clean = RunRecorded(c, 0);
    EXPECT_EQ(clean.code, 0u) << c.name << "\n" << clean.out;
    out.clean = Take(dir_);
    const std::string record = ReadFile(Record());
    {
      Disk whole(first);
      whole.Play(record);
      EXPECT_EQ(whole.problem(), "") << c.name;
      EXPECT_EQ(whole.CheckAgainst(dir_), "") << c.name << ": the record missed a call";
    }
    long calls = 0;
    EXPECT_EQ(std::sscanf(ReadFile(dir_ / ".fault-report").c_str(), "calls=%ld", &calls), 1);
    if (HasFailure()) return out;
    const auto same = [&](const Snapshot& a, const Snapshot& b) { return varies ? Shape(a) == Shape(b) : a == b; };
    int cuts = 0;

    for (const Cut& cut : CutsOf(first, record, calls, budget)) {
      const auto& [n, view] = cut;
      const std::string where = std::string(c.name) + ": cut after call " + std::to_string(n) +
                                (view == Disk::View::kFlushed    ? " (flushed names)"
                                 : view == Disk::View::kAllNames ? " (all names)"
                                                                 : " (the journals' names first)");
      if (!CutAt(c, start, n, calls, view, where)) break;
      if (rebuilt) rebuilt(cut, calls);

      // Never wedged: a hash, which needs no state, works beside what the cut left (every other
      // cut: it costs a run); then a listing of the containers and stores recovers and works.
      if (++cuts % 2 == 0) {
        const RunResult hash = Run({"-hash", P("root.pem"), "-provtype", "24", "-dir", (dir_ / ".fault-out").string()});
        EXPECT_EQ(hash.code, 0u) << where << "\n" << hash.out;
      }
      const RunResult next = Exec(SIGMORA_PLATFORM_EXE, {"list"});
      EXPECT_EQ(next.status, 0) << where << "\n" << next.out;
      // Then the state is before or after the change, with nothing left over.
      const Snapshot now = Take(dir_);
      const bool isBefore = now == before, isAfter = same(now, after);
      EXPECT_TRUE(isBefore || isAfter) << where << ": neither before nor after:" << Diff(before, now) << " /"
                                       << Diff(after, now);
      if (n == calls) {
        EXPECT_TRUE(same(now, out.clean)) << where << ": what the run left when it ended is lost:" << Diff(out.clean, now);
      }
      out.undone = out.undone || isBefore;
      out.done = out.done || isAfter;
      if (HasFailure()) break;
    }
    return out;
  }
};

// A power cut at any point of a change: the next run finds the state before or after it, and the
// state after it once the run has said it is done. With `recovery`, a power cut also strikes the
// recovery of a change cut short (at its last flush boundary that leaves a journal), at each of the
// recovery's own points.
TEST_P(PowerCuts, TheNextRunFindsTheStateBeforeOrAfterWhateverReachedTheDisk) {
  const Case& c = GetParam();
  for (const char* home : {"user", "machine"}) fs::create_directories(dir_ / home);
  if (c.setUp) c.setUp(*this);
  ASSERT_FALSE(HasFatalFailure());
  fs::create_directories(dir_ / ".fault-out");
  const Snapshot before = Take(dir_);
  const fs::path start = dir_ / ".fault-saved";
  Save(start);
  // What a clean run leaves: the state after the change.
  Restore(start);
  const RunResult clean = RunRecorded(c, 0);
  ASSERT_EQ(clean.code, 0u) << clean.out;
  const Snapshot after = Take(dir_);
  ASSERT_FALSE(before == after) << "the command changed nothing";

  // The recovery is cut short in turn from the last flush boundary whose disk holds a journal to
  // undo: that state is made anew (the run cut there) before each of the recovery's runs, so that
  // the files beside the state are the very ones its journal names.
  const auto fromStart = [&] { Restore(start); };
  Cut cutShort{0, Disk::View::kFlushed};
  long changeCalls = 0;
  const Outcome change =
      CutEverywhere(c, fromStart, before, after, c.varies, kCutBudget, [&](const Cut& cut, long calls) {
        if (cut.second == Disk::View::kFlushed && JournalStands()) {
          cutShort = cut;
          changeCalls = calls;
        }
      });
  EXPECT_TRUE(change.undone) << "no cut came before the change held";
  EXPECT_TRUE(change.done) << "no cut came after the change held";
  if (!c.recovery || HasFailure()) return;
  ASSERT_GT(cutShort.first, 0) << "no cut left a journal to recover";
  const auto fromCutShort = [&] {
    CutAt(c, fromStart, cutShort.first, changeCalls, cutShort.second, "the change cut short");
  };
  const Case recovery{"recovery", nullptr, true, {"list"}, c.varies};
  CutEverywhere(recovery, fromCutShort, before, after, c.varies, kRecoveryCutBudget);
}

const Case kCases[] = {
    {"ImportAKeyAndItsCertificate", nullptr, true,
     {"import", "--container", "alpha", "--key", "@alpha.key", "--cert", "@alpha.pem", "--store", "My"}, false, true},
    // Over an older request file, which the change replaces and an undo puts back.
    {"CreatRqstWithItsNewContainer",
     [](PowerCuts& t) {
       WriteFile(t.dir() / "r.der", "an older request");
       fs::permissions(t.dir() / "r.der", fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
     },
     false,
     {"-creatrqst", "r.der", "-der", "-rdn", "CN=Cut", "-provtype", "24", "-cont", "rq", "-keysize", "1024"}, true},
    // One change over both state folders, with the request file beside them.
    {"CreatRqstInTheMachinesFolder", nullptr, false,
     {"-creatrqst", "r.der", "-der", "-rdn", "CN=Cut", "-provtype", "24", "-cont", "rq", "-keysize", "1024", "-km"},
     true, true},
    {"DeleteAContainer", [](PowerCuts& t) { t.Import("alpha", "My"); }, true, {"delete", "--container", "alpha"}, false},
    // The store's index is brought along in the same change (a part and the head rewritten).
    {"ImportIntoAStoreWithItsIndex", [](PowerCuts& t) { t.InstallPki({"alpha"}); }, true,
     {"import", "--cert", "@gamma.pem", "--store", "My"}, false, true},
    // An index of the first layout (256 parts) laid out anew for the store's size: one part
    // written, the old ones removed, in the same change.
    {"ImportLaysOutAnIndexOfTheFirstLayoutAnew",
     [](PowerCuts& t) {
       t.InstallPki({"alpha", "old", "signer"});
       ToFirstIndexLayout(t.dir() / "user/stores/My");
     },
     true, {"import", "--cert", "@gamma.pem", "--store", "My"}, false, true},
    {"DelCert", [](PowerCuts& t) { t.InstallPki({"alpha"}); }, false,
     {"-delcert", "-dn", "O=Beta", "-uMy", "-norev", "-yes"}, false},
};

INSTANTIATE_TEST_SUITE_P(StateChanges, PowerCuts, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
