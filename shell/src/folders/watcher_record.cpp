// The record of the watched tree: what each notification does to it, which
// paths it touches, and what has settled to be told.
#include <algorithm>
#include <cerrno>

#include "src/folders/file_io.hpp"
#include "src/folders/watcher_record.hpp"

namespace vantor {

namespace {

constexpr const char* kOverflowText =
    "Too many file-system notifications at once; the folder was read again for what they missed.";
// Both halves of a rename are queued together by the kernel; a half left alone
// this long is a move across the watched tree's edge.
constexpr auto kMovePairing = std::chrono::milliseconds(10);
// The path text of one call of the callback at most: the paths of a deep
// tree are long, and all of them at once would not fit in memory.
constexpr size_t kDeliveredText = size_t{2} << 20;

}  // namespace

InternedPath DebouncedWatcher::Shared::path_of(Dir* d) {
  if (d->at) return d->at;
  std::vector<Dir*> unknown;
  for (; !d->at; d = d->parent) {
    if (d->parent == nullptr) return {};  // the top always knows its path
    unknown.push_back(d);
  }
  for (auto it = unknown.rbegin(); it != unknown.rend(); ++it) (*it)->set_at((*it)->parent->at.child((*it)->name));
  return unknown.front()->at;
}

auto DebouncedWatcher::Shared::touch(const InternedPath& p, bool before, bool now, Clock::time_point t) -> Touch& {
  auto [it, fresh] = touched.try_emplace(p);
  Touch& r = it->second;
  if (fresh) {
    r.seq = next_seq++;
    r.before = before;
  }
  r.now = now;
  r.last = t;
  r.renamed_to = {};
  if (!now) r.came_from = {};
  return r;
}

void DebouncedWatcher::Shared::unwatch(Dir& d) {
  each_dir(d, [&](Dir& at) {
    if (at.wd >= 0) {
      ::inotify_rm_watch(inotify.get(), at.wd);
      by_wd.erase(at.wd);
      at.wd = -1;
    }
  });
}

void DebouncedWatcher::Shared::drop(Dir& parent, const std::string& name, const InternedPath& p, Clock::time_point t) {
  if (parent.files.erase(name)) {
    touch(p, true, false, t);
  } else if (auto it = parent.dirs.find(name); it != parent.dirs.end()) {
    touch(p, true, false, t);
    each_below(*it->second, p, [&](const InternedPath& q) { touch(q, true, false, t); });
    unwatch(*it->second);
    parent.dirs.erase(it);
  }
}

void DebouncedWatcher::Shared::arrive(Dir& parent, const std::string& name, const InternedPath& p, bool directory,
            Clock::time_point t) {
  const bool was_dir = parent.dirs.count(name) != 0, was_file = parent.files.count(name) != 0;
  if ((directory && was_file) || (!directory && was_dir)) drop(parent, name, p, t);
  const bool had = directory ? was_dir : was_file;
  if (!directory) {
    touch(p, had, true, t);
    parent.files.insert(name);
    return;
  }
  if (was_dir && parent.dirs[name]->wd >= 0) {
    // The same directory (a walk found it first) keeps its watch descriptor.
    if (watch_at(parent, name) == parent.dirs[name]->wd) {
      touch(p, true, true, t);
      return;
    }
    drop(parent, name, p, t);  // another one took its place
  }
  touch(p, had, true, t);
  auto& sub = parent.dirs[name];
  if (!sub) sub = std::make_unique<Dir>(name, &parent);
  sub->set_at(p);
  (void)watch_tree(*sub, Walk{.report = true, .now = t});
}

auto DebouncedWatcher::Shared::leave(Dir& parent, const std::string& name, const InternedPath& p, Clock::time_point t) -> Move {
  Move m{p, nullptr, false, t};
  if (parent.files.erase(name)) {
    m.file = true;
    touch(p, true, false, t);
  } else if (auto it = parent.dirs.find(name); it != parent.dirs.end()) {
    m.dir = std::move(it->second);
    parent.dirs.erase(it);
    m.dir->parent = nullptr;
    touch(p, true, false, t);
    each_below(*m.dir, p, [&](const InternedPath& q) { touch(q, true, false, t); });
    each_dir(*m.dir, [](Dir& d) { d.clear_at(); });  // cut off: nowhere until it lands
  }
  return m;
}

void DebouncedWatcher::Shared::land(Dir& parent, const std::string& name, const InternedPath& p, bool directory, Move m,
          Clock::time_point t) {
  if (!m.file && !m.dir) {  // nothing was known at the old name
    arrive(parent, name, p, directory, t);
    return;
  }
  const bool had = holds(parent, name);
  if (had) drop(parent, name, p, t);  // replaced
  Touch& arrived = touch(p, had, true, t);
  arrived.came_from = arrived.paired = m.path;
  if (auto it = touched.find(m.path); it != touched.end()) {
    it->second.paired = p;
    if (!it->second.now) it->second.renamed_to = p;
  }
  if (m.file) {
    parent.files.insert(name);
    return;
  }
  Dir& sub = *m.dir;
  sub.name = name;
  sub.parent = &parent;
  sub.set_at(p);
  parent.dirs[name] = std::move(m.dir);
  each_below(sub, p, [&](const InternedPath& q) { touch(q, false, true, t); });
  watch_unreached(sub, t);
}

void DebouncedWatcher::Shared::watch_unreached(Dir& d, Clock::time_point t) {
  std::vector<Dir*> stack{&d};
  while (!stack.empty()) {
    Dir* at = stack.back();
    stack.pop_back();
    if (at->wd < 0) {
      (void)watch_tree(*at, Walk{.report = true, .reconcile = true, .now = t});
      continue;
    }
    for (auto& [name, sub] : at->dirs) stack.push_back(sub.get());
  }
}

void DebouncedWatcher::Shared::flush_moves(Clock::time_point now) {
  for (auto it = moves.begin(); it != moves.end();) {
    if (now - it->second.at >= kMovePairing) {
      if (it->second.dir) unwatch(*it->second.dir);
      it = moves.erase(it);
    } else {
      ++it;
    }
  }
}

void DebouncedWatcher::Shared::handle(const inotify_event& ev, Clock::time_point t, const timespec& emptied_before) {
  if (ev.mask & IN_Q_OVERFLOW) {
    errors.push_back(kOverflowText);
    // What was dropped happened after the queue was last empty.
    if (!rescan_due || !not_before(emptied_before, rescan_since)) rescan_since = emptied_before;
    rescan_due = true;
    return;
  }
  auto it = by_wd.find(ev.wd);
  if (it == by_wd.end()) return;
  Dir& dir = *it->second;
  if (ev.mask & IN_IGNORED) {
    by_wd.erase(it);
    if (dir.wd == ev.wd) {
      dir.wd = -1;
      // Its directory is gone: its removal follows, unless what is recorded
      // here was another's. Looked at once the notifications read so far
      // are in, by when the removal has mostly come.
      if (auto q = path_of(&dir)) resync.push_back(std::move(q));
    }
    return;
  }
  if (ev.len == 0 || ev.name[0] == '\0') return;  // about the directory itself
  const InternedPath base = path_of(&dir);
  if (!base) return;  // cut off, on its way out
  const std::string name = ev.name;
  const InternedPath path = base.child(name);
  const bool directory = (ev.mask & IN_ISDIR) != 0;
  if (ev.mask & IN_MOVED_FROM) {
    moves[ev.cookie] = leave(dir, name, path, t);
  } else if (ev.mask & IN_MOVED_TO) {
    if (auto m = moves.find(ev.cookie); m != moves.end()) {
      Move move = std::move(m->second);
      moves.erase(m);
      land(dir, name, path, directory, std::move(move), t);
    } else {
      arrive(dir, name, path, directory, t);
    }
  } else if (ev.mask & IN_CREATE) {
    arrive(dir, name, path, directory, t);
  } else if (ev.mask & IN_DELETE) {
    drop(dir, name, path, t);
  } else if (!directory && (ev.mask & (IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE))) {
    if (dir.dirs.count(name)) drop(dir, name, path, t);
    const bool had = !dir.files.insert(name).second;
    touch(path, had, true, t);
  }
}

auto DebouncedWatcher::Shared::take_settled(Clock::time_point now) -> std::vector<Settled> {
  const auto quiet = [&](const Touch& r) { return now - r.last >= timeout; };
  const auto paired_quiet = [&](const Touch& r) {
    if (!r.paired) return true;
    auto it = touched.find(r.paired);
    return it == touched.end() || quiet(it->second);
  };
  // The other end of a rename both ends of which are still what it made them.
  const auto partner = [&](const InternedPath& p, const Touch& r) -> Touch* {
    if (r.renamed_to) {
      auto it = touched.find(r.renamed_to);
      if (it != touched.end() && it->second.came_from == p) return &it->second;
    } else if (r.came_from) {
      auto it = touched.find(r.came_from);
      if (it != touched.end() && it->second.renamed_to == p) return &it->second;
    }
    return nullptr;
  };
  // Taken out once all are judged, the partners' records being needed until then.
  struct Due {
    uint64_t seq;
    std::unordered_map<InternedPath, Touch, InternedPath::Hash>::iterator at;
    FsEventKind kind;
  };
  std::vector<Due> settled;
  std::vector<std::unordered_map<InternedPath, Touch, InternedPath::Hash>::iterator> untold;
  for (auto it = touched.begin(); it != touched.end(); ++it) {
    const auto& [p, r] = *it;
    if (!quiet(r) || !paired_quiet(r)) continue;
    const Touch* other = partner(p, r);
    if (other != nullptr && !quiet(*other)) continue;  // the pair settles together
    if (other != nullptr && r.renamed_to && r.before && !r.now && other->now) {
      settled.push_back({r.seq, it, FsEventKind::Rename});
    } else if (other != nullptr && r.came_from && other->before && !other->now && r.now) {
      untold.push_back(it);  // told by the other end
    } else if (auto kind = settled_kind(r)) {
      settled.push_back({r.seq, it, *kind});
    } else {
      untold.push_back(it);
    }
  }
  std::sort(settled.begin(), settled.end(), [](const Due& a, const Due& b) { return a.seq < b.seq; });
  std::vector<Settled> out;
  out.reserve(settled.size());
  for (const Due& due : settled) {
    Settled& s = out.emplace_back(Settled{due.kind, due.at->first, {}});
    if (due.kind == FsEventKind::Rename) s.to = due.at->second.renamed_to;
  }
  for (const auto& it : untold) touched.erase(it);
  for (const Due& due : settled) touched.erase(due.at);
  return out;
}

std::vector<FsEvent> DebouncedWatcher::Shared::written_out(const std::vector<Settled>& settled, size_t& next) {
  std::vector<FsEvent> out;
  size_t text = 0;
  for (; next < settled.size() && (out.empty() || text < kDeliveredText); ++next) {
    const Settled& s = settled[next];
    FsEvent& e = out.emplace_back(FsEvent{s.kind, {}});
    e.paths.emplace_back(s.path.text());
    if (s.to) e.paths.emplace_back(s.to.text());
    for (const auto& p : e.paths) text += p.size();
  }
  return out;
}

void DebouncedWatcher::Shared::rescan(Clock::time_point t, const timespec& since) {
  auto fresh = std::make_unique<Dir>(top->name, nullptr);
  fresh->set_at(top->at);
  const auto was = std::exchange(by_wd, {});
  PathSet changed;
  (void)watch_tree(*fresh, Walk{.changed = &changed, .since = since});
  if (fresh->wd < 0) {  // the root could not be read now: the record stays as it was
    by_wd = was;
    top->set_at(fresh->at);
    return;
  }
  for (const auto& [wd, dir] : was) {
    if (by_wd.count(wd) == 0) ::inotify_rm_watch(inotify.get(), wd);
  }
  compare(*top, *fresh, top->at, changed, t);
  top = std::move(fresh);
  moves.clear();  // their watches are gone with the rest or kept by the new record
  resync.clear();
}

void DebouncedWatcher::Shared::adopt(Dir& to, Dir& from) {
  to.files = std::move(from.files);
  to.dirs = std::move(from.dirs);
  for (auto& [name, sub] : to.dirs) sub->parent = &to;
  for (auto& [name, sub] : to.dirs) each_dir(*sub, [](Dir& d) { d.wd = -1; });
}

void DebouncedWatcher::Shared::compare(Dir& was, Dir& is, const InternedPath& p, const PathSet& changed, Clock::time_point t) {
  const auto gone = [&](const InternedPath& q) { touch(q, true, false, t); };
  const auto came = [&](const InternedPath& q) { touch(q, false, true, t); };
  // Watches of two inodes: another directory took its name.
  const auto other = [](const Dir& a, const Dir& b) { return a.wd >= 0 && b.wd >= 0 && a.wd != b.wd; };
  for (const auto& name : was.files) {
    if (is.files.count(name) == 0) gone(p.child(name));
  }
  for (const auto& [name, sub] : was.dirs) {
    const auto it = is.dirs.find(name);
    if (it != is.dirs.end() && !other(*sub, *it->second)) continue;
    const InternedPath q = p.child(name);
    gone(q);
    each_below(*sub, q, gone);
  }
  for (const auto& name : is.files) {
    const InternedPath q = p.child(name);
    if (was.files.count(name) == 0) {
      came(q);
    } else if (changed.count(q) != 0) {
      touch(q, true, true, t);
    }
  }
  for (const auto& [name, sub] : is.dirs) {
    const InternedPath q = p.child(name);
    const auto it = was.dirs.find(name);
    if (it == was.dirs.end() || other(*it->second, *sub)) {
      came(q);
      each_below(*sub, q, came);
    } else if (sub->wd < 0) {
      adopt(*sub, *it->second);
    } else {
      compare(*it->second, *sub, q, changed, t);
    }
  }
}

void DebouncedWatcher::Shared::reconcile(Clock::time_point t) {
  for (int round = 0; round < 8 && !resync.empty(); ++round) {
    for (const auto& p : std::exchange(resync, {})) {
      if (auto* d = static_cast<Dir*>(p.tag())) {
        (void)watch_tree(*d, Walk{.report = true, .reconcile = true, .now = t});
      }
    }
  }
  resync.clear();
}

}  // namespace vantor
