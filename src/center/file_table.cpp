// The file table with its eviction orders, its handle list and its save list, and the
// budget of open data files.
#include "center/file_table.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "platform/platform.h"

namespace quorbel {

namespace {

constexpr std::size_t kMostDataHandles = 256;

std::atomic<std::size_t> g_budget_for_testing{0};

}  // namespace

std::size_t DataHandleBudget() {
  const std::size_t forced = g_budget_for_testing.load(std::memory_order_relaxed);
  if (forced != 0) return forced;
  return std::clamp<std::size_t>(platform::MaxOpenFiles() / 4, 1, kMostDataHandles);
}

void SetDataHandleBudgetForTesting(std::size_t handles) {
  g_budget_for_testing.store(handles, std::memory_order_relaxed);
}

bool CFileTable::ByTime::operator()(const IndexKey& a, const IndexKey& b) const {
  if (a.time != b.time) return a.time < b.time;
  if (a.order != b.order) return a.order < b.order;
  return FileHashLess(a.key, b.key);
}

bool CFileTable::ByOrder::operator()(const IndexKey& a, const IndexKey& b) const {
  if (a.order != b.order) return a.order < b.order;
  return FileHashLess(a.key, b.key);
}

CFileTable::~CFileTable() { Clear(); }

CFileTable::Entry* CFileTable::FindReady(const FileHash& key) const {
  auto found = entries_.find(key);
  if (found == entries_.end() || !found->second.ready()) return nullptr;
  return const_cast<Entry*>(&found->second);
}

CFileTable::Entry* CFileTable::Insert(std::unique_ptr<CCacheFile>& file) {
  if (file == nullptr) return nullptr;
  const FileHash key = file->GetKey();
  if (Holds(key)) return nullptr;
  Entry* entry = Reserve(key);
  try {
    Fill(*entry, file);
  } catch (...) {
    Unreserve(*entry);
    throw;
  }
  return entry;
}

CFileTable::Entry* CFileTable::Reserve(const FileHash& key) {
  Entry& entry = entries_.try_emplace(key).first->second;
  entry.key_ = key;
  return &entry;
}

void CFileTable::Fill(Entry& entry, std::unique_ptr<CCacheFile>& file) {
  // Nobody else can reach the file yet, so its lock is free.
  entry.last_use_ = file->GetLastUseTime();
  entry.file_size_ = file->GetFileSize();
  entry.order_ = 0;
  Index(entry);  // the only allocation; nothing has changed when it throws
  const bool holds_handle = file->HoldsDataHandle();
  entry.file_ = std::move(file);
  entry.state_ = Entry::State::kReady;
  ++ready_count_;
  if (holds_handle) handles_.PushNewest(entry);
}

void CFileTable::Unreserve(Entry& entry) { entries_.erase(entry.key_); }

void CFileTable::PinEveryReady(std::vector<Entry*>* out) {
  out->reserve(out->size() + ready_count_);
  for (auto& entry : entries_) {
    if (!entry.second.ready()) continue;
    Pin(entry.second);
    out->push_back(&entry.second);  // within the room reserved: cannot fail
  }
}

bool CFileTable::Unpin(Entry& entry, UseKind kind, std::size_t handle_budget) {
  --entry.users_;
  if (kind > entry.pending_) entry.pending_ = kind;
  if (entry.state_ == Entry::State::kLeaving) return entry.users_ == 0;
  if (entry.users_ != 0 || entry.pending_ == UseKind::kLook) return false;
  const UseKind applied = entry.pending_;
  entry.pending_ = UseKind::kLook;
  // The last user has left, so the file's lock is free.
  const std::int64_t last_use = entry.file_->GetLastUseTime();
  // A file that is the most recently used already (a reader streaming it) keeps its
  // place in the use order.
  const bool newest_use = entry.order_ != 0 && entry.order_ == last_order_;
  const std::uint64_t order = applied == UseKind::kUse && !newest_use ? ++last_order_ : entry.order_;
  Reindex(entry, last_use, order);
  const bool holds_handle = entry.file_->HoldsDataHandle();
  if (!(holds_handle && handles_.newest() == &entry)) {
    if (handles_.Holds(entry)) handles_.Unlink(entry);
    if (holds_handle) handles_.PushNewest(entry);
  }
  ApplyBudget(entry, handle_budget);
  return false;
}

void CFileTable::ApplyBudget(const Entry& keep, std::size_t handle_budget) {
  // Least recently used first; a file in use keeps its handle (its lock may be held a
  // long time), and so does the one just used.
  const std::size_t budget = std::max<std::size_t>(handle_budget, 1);
  Entry* cursor = handles_.oldest();
  while (handles_.size() > budget && cursor != nullptr) {
    Entry* const newer = handles_.NewerThan(*cursor);
    if (cursor != &keep && cursor->users_ == 0) {
      handles_.Unlink(*cursor);
      cursor->file_->ReleaseDataHandle();
    }
    cursor = newer;
  }
}

void CFileTable::NoteUnsaved(Entry& entry, std::uint64_t now_ms) {
  if (!entry.ready() || unsaved_.Holds(entry)) return;
  entry.unsaved_since_ms_ = now_ms;
  unsaved_.PushNewest(entry);
}

void CFileTable::NoteSaved(Entry& entry) {
  if (unsaved_.Holds(entry)) unsaved_.Unlink(entry);
}

CFileTable::Entry* CFileTable::OldestUnsaved(std::uint64_t* since_ms) const {
  Entry* const oldest = unsaved_.oldest();
  if (oldest != nullptr && since_ms != nullptr) *since_ms = oldest->unsaved_since_ms_;
  return oldest;
}

CFileTable::Entry* CFileTable::NextVictim(std::int64_t now) const {
  if (by_time_.empty()) return nullptr;
  const IndexKey& oldest = *by_time_.begin();
  // Older than now: nothing counts as older, and ties at its time are ordered by use.
  if (oldest.time < static_cast<std::uint64_t>(now)) return const_cast<Entry*>(oldest.entry);
  // Every file counts as used now (a clock that was ahead stamped the rest later): the
  // order of use alone decides.
  return const_cast<Entry*>(by_order_.begin()->entry);
}

void CFileTable::Detach(Entry& entry) {
  if (!entry.ready()) return;
  Unindex(entry);
  if (handles_.Holds(entry)) handles_.Unlink(entry);
  if (unsaved_.Holds(entry)) unsaved_.Unlink(entry);
  entry.state_ = Entry::State::kLeaving;
  --ready_count_;
  ++leaving_count_;
}

std::unique_ptr<CCacheFile> CFileTable::TakeFile(Entry& entry) { return std::move(entry.file_); }

void CFileTable::Erase(Entry& entry) {
  if (entry.state_ == Entry::State::kLeaving) --leaving_count_;
  entries_.erase(entry.key_);
}

CFileTable::Entry* CFileTable::NextReady(const FileHash* after) const {
  auto it = after == nullptr ? entries_.begin() : entries_.upper_bound(*after);
  while (it != entries_.end() && !it->second.ready()) ++it;
  return it == entries_.end() ? nullptr : const_cast<Entry*>(&it->second);
}

void CFileTable::Clear() {
  for (auto& entry : entries_) entry.second.file_.reset();
  entries_.clear();
  by_time_.clear();
  by_order_.clear();
  ready_count_ = 0;
  leaving_count_ = 0;
  handles_.Reset();
  unsaved_.Reset();
}

void CFileTable::Index(Entry& entry) {
  const IndexKey place{static_cast<std::uint64_t>(entry.last_use_), entry.order_, entry.key_,
                       &entry};
  // Both allocations come before anything is kept: a failure in the second takes the
  // first back.
  const auto by_time = by_time_.insert(place).first;
  try {
    entry.by_order_ = by_order_.insert(place).first;
  } catch (...) {
    by_time_.erase(by_time);
    throw;
  }
  entry.by_time_ = by_time;
}

void CFileTable::Unindex(Entry& entry) {
  by_time_.erase(entry.by_time_);
  by_order_.erase(entry.by_order_);
}

void CFileTable::Reindex(Entry& entry, std::int64_t last_use, std::uint64_t order) {
  if (entry.last_use_ == last_use && entry.order_ == order) return;
  entry.last_use_ = last_use;
  entry.order_ = order;
  // The nodes themselves move to their new places: nothing is allocated, so this
  // cannot fail.
  TimeIndex::node_type by_time = by_time_.extract(entry.by_time_);
  by_time.value().time = static_cast<std::uint64_t>(last_use);
  by_time.value().order = order;
  entry.by_time_ = by_time_.insert(std::move(by_time)).position;
  OrderIndex::node_type by_order = by_order_.extract(entry.by_order_);
  by_order.value().time = static_cast<std::uint64_t>(last_use);
  by_order.value().order = order;
  entry.by_order_ = by_order_.insert(std::move(by_order)).position;
}

void CFileTable::Chain::PushNewest(Entry& entry) {
  Links& links = entry.*links_;
  links.older = newest_;
  links.newer = nullptr;
  if (newest_ != nullptr) {
    (newest_->*links_).newer = &entry;
  } else {
    oldest_ = &entry;
  }
  newest_ = &entry;
  links.linked = true;
  ++size_;
}

void CFileTable::Chain::Unlink(Entry& entry) {
  Links& links = entry.*links_;
  if (links.older != nullptr) {
    (links.older->*links_).newer = links.newer;
  } else {
    oldest_ = links.newer;
  }
  if (links.newer != nullptr) {
    (links.newer->*links_).older = links.older;
  } else {
    newest_ = links.older;
  }
  links = Links{};
  --size_;
}

bool CFileTable::Chain::Holds(const Entry& entry) const { return (entry.*links_).linked; }

CFileTable::Entry* CFileTable::Chain::NewerThan(const Entry& entry) const {
  return (entry.*links_).newer;
}

}  // namespace quorbel
