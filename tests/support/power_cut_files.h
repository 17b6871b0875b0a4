#pragma once
// A file store that remembers what a power cut would leave of a folder: the
// system's page cache, as the worst case of a journalling file system plays
// it. The files are written to the real folder as the program writes them
// (so that whatever reads them reads them), but what lasts is only:
// - a file's content as its last sync left it: a file made and never synced
//   is empty, a file written over in place and not synced again is empty
//   (its size reached the disk before its data), an append not synced is
//   lost;
// - a folder's names as its last sync left them: a file made, renamed or
//   removed since is gone, back under its old name, or back.
// A file or folder the program makes without this store does not last at
// all. PowerCut() turns the folder into what lasted; every step is counted
// and told to OnStep, so a test can take what would last after any of them.
// Header-only; the steps are not synced for real.
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "package/files.h"

namespace lagunor::testing {

class PowerCutFiles final : public FileStore {
 public:
  // A folder's lasting content: relative path -> file content, or nothing
  // for a folder.
  using Tree = std::map<std::string, std::optional<std::string>>;

  // Everything in `root` now has lasted (it was there before the program ran).
  explicit PowerCutFiles(std::filesystem::path root) : root_(std::move(root)) { Load(Scan()); }

  // Called after every step with its number (from 1) and what it did.
  std::function<void(int, const std::string&)> OnStep;
  int Steps() const { return steps_; }

  // What would be in the folder after a power cut now.
  Tree Lasting() const {
    Tree out;
    for (const auto& [path, node] : durable_) {
      if (!Reachable(path)) continue;
      const Node& n = nodes_[node];
      out[path] = n.Folder ? std::nullopt : std::optional<std::string>(n.Synced);
    }
    return out;
  }
  // The folder as it is now.
  Tree Scan() const {
    Tree out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      const std::string rel = it->path().lexically_relative(root_).generic_string();
      if (it->is_directory()) {
        out[rel] = std::nullopt;
      } else {
        std::ifstream in(it->path(), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        out[rel] = text.str();
      }
    }
    return out;
  }
  // The power goes: the folder keeps what lasted, and that has lasted now.
  void PowerCut() { Restore(Lasting()); }
  // Makes the folder `tree` (taken from Lasting() earlier), lasting.
  void Restore(const Tree& tree) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(root_, ec)) std::filesystem::remove_all(entry, ec);
    for (const auto& [rel, content] : tree) {
      const std::filesystem::path p = root_ / rel;
      if (!content) {
        std::filesystem::create_directories(p, ec);
      } else {
        std::filesystem::create_directories(p.parent_path(), ec);
        std::ofstream(p, std::ios::binary) << *content;
      }
    }
    Load(tree);
  }

  Done Write(const std::string& path, const std::string& text) override {
    return Step("write " + path, SystemFiles().Write(path, text), [&] {
      const std::string rel = Rel(path);
      if (auto it = live_.find(rel); it != live_.end()) {
        nodes_[it->second].Data = text;
        nodes_[it->second].Synced.clear();  // emptied at once, written later
      } else {
        live_[rel] = New(false, text);
      }
    });
  }
  Done Append(const std::string& path, const std::string& text) override {
    return Step("append to " + path, SystemFiles().Append(path, text), [&] {
      const std::string rel = Rel(path);
      if (auto it = live_.find(rel); it != live_.end()) {
        nodes_[it->second].Data += text;
      } else {
        live_[rel] = New(false, text);
      }
    });
  }
  Done Rename(const std::string& from, const std::string& to) override {
    return Step("rename " + from + " to " + to, SystemFiles().Rename(from, to), [&] {
      const auto it = live_.find(Rel(from));
      if (it == live_.end()) return;
      const std::size_t node = it->second;
      live_.erase(it);
      live_[Rel(to)] = node;
    });
  }
  Done Remove(const std::string& path) override {
    return Step("remove " + path, SystemFiles().Remove(path), [&] { live_.erase(Rel(path)); });
  }
  Done MakeFolder(const std::string& path) override {
    return Step("make folder " + path, SystemFiles().MakeFolder(path), [&] { live_[Rel(path)] = New(true, {}); });
  }
  Done SyncFile(const std::string& path) override {
    std::error_code ec;
    Done exists = std::filesystem::exists(path, ec) ? Done::Yes() : Done::No("no file " + path);
    return Step("sync " + path, std::move(exists), [&] {
      if (auto it = live_.find(Rel(path)); it != live_.end()) nodes_[it->second].Synced = nodes_[it->second].Data;
    });
  }
  Done SyncFolder(const std::string& folder) override {
    std::error_code ec;
    Done exists = std::filesystem::is_directory(folder, ec) ? Done::Yes() : Done::No("no folder " + folder);
    return Step("sync folder " + folder, std::move(exists), [&] {
      const std::string rel = Rel(folder);
      for (auto it = durable_.begin(); it != durable_.end();) {
        it = ParentOf(it->first) == rel && !live_.count(it->first) ? durable_.erase(it) : std::next(it);
      }
      for (const auto& [path, node] : live_)
        if (ParentOf(path) == rel) durable_[path] = node;
    });
  }
  FileContent Read(const std::string& path) override { return SystemFiles().Read(path); }

 private:
  struct Node {
    bool Folder = false;
    std::string Data;    // what the program sees
    std::string Synced;  // what lasts
  };

  // A path under the root, relative to it ("" for the root).
  std::string Rel(const std::string& path) const {
    const std::filesystem::path p = std::filesystem::path(path).lexically_normal();
    std::string rel = p.lexically_relative(root_.lexically_normal()).generic_string();
    if (rel == ".") rel.clear();
    while (!rel.empty() && rel.back() == '/') rel.pop_back();
    return rel;
  }
  static std::string ParentOf(const std::string& rel) {
    const std::size_t slash = rel.rfind('/');
    return slash == std::string::npos ? std::string() : rel.substr(0, slash);
  }
  // A lasting name counts only where every folder above it lasted.
  bool Reachable(const std::string& rel) const {
    for (std::string parent = ParentOf(rel); !parent.empty(); parent = ParentOf(parent)) {
      const auto it = durable_.find(parent);
      if (it == durable_.end() || !nodes_[it->second].Folder) return false;
    }
    return true;
  }
  std::size_t New(bool folder, std::string data) {
    nodes_.push_back(Node{folder, std::move(data), {}});
    return nodes_.size() - 1;
  }
  void Load(const Tree& tree) {
    nodes_.clear();
    live_.clear();
    durable_.clear();
    for (const auto& [rel, content] : tree) {
      const std::size_t node = New(!content, content.value_or(std::string()));
      nodes_[node].Synced = nodes_[node].Data;
      live_[rel] = durable_[rel] = node;
    }
  }
  template <typename F>
  Done Step(const std::string& what, Done done, F&& model) {
    if (done) model();
    ++steps_;
    if (OnStep) OnStep(steps_, what);
    return done;
  }

  std::filesystem::path root_;
  std::vector<Node> nodes_;
  std::map<std::string, std::size_t> live_;     // the folder as the program sees it
  std::map<std::string, std::size_t> durable_;  // as the folders' last syncs left it
  int steps_ = 0;
};

}  // namespace lagunor::testing
